// Feeds arbitrary files to the usbmon importer as captures. The first byte
// picks how the machine is named; whatever the rest, the importer either
// refuses with a reason or gives a recording that the reader takes back
// whole, with the image it names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "recording/recording_reader.h"
#include "emulator/usbmon/usbmon_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnholt::recording;
  if (size == 0) return 0;
  static const char* const DEVICES[] = {"1-2", "1:5", "1-2:5", "1-1.3", "2-1:3"};
  const ParsedUsbmonDevice device = ParseUsbmonDevice(DEVICES[data[0] % (sizeof DEVICES / sizeof *DEVICES)]);
  if (!device.device) std::abort();
  const UsbmonImport imported = ImportUsbmonBytes(std::span(data + 1, size - 1), *device.device, "fuzz.pcap");
  if (!imported.recording) {
    if (imported.error.empty()) std::abort();
    return 0;
  }
  if (imported.image.size() != imported.recording->header.image.length) std::abort();
  const std::string file = PackRecording(*imported.recording);
  const ReadResult back =
      ReadRecording(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  if (!back.recording || back.recording->events.size() != imported.recording->events.size()) std::abort();
  return 0;
}
