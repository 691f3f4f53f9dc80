// --emulate or USB, decided once for every command that talks to machines.
#include "cli/bus_choice.h"

#include <optional>
#include <string>
#include <variant>

#include "text/outside_text.h"

namespace varnholt::cli {

std::unique_ptr<MachineBus> ChooseBus(const std::vector<emulation::EmulatedMachineSource>& emulate, OutputStream* err) {
  if (emulate.empty()) return MakeUsbBus();
  // A failed load ends in null and does not fall back to USB, so a command given recordings is
  // never handed the real machines instead.
  auto loaded = emulation::EmulatedBus::Load(emulate);
  if (auto* why = std::get_if<std::string>(&loaded)) {
    Print(err, "varnholt-updater-cli: --emulate: %s; nothing was opened\n",
          ForTerminal(DecodeOutsideText(*why)).c_str());
    return nullptr;
  }
  // std::get yields an lvalue and a unique_ptr cannot be copied, so ownership has to be moved out
  // of the variant.
  return std::move(std::get<std::unique_ptr<emulation::EmulatedBus>>(loaded));
}

std::vector<UsbDeviceInfo> DevicesSeen(MachineBus& bus, const UsbLinkOptions& options) {
  std::vector<UsbDeviceInfo> devices = bus.ListDevices();
  unsigned index = 0;
  for (UsbDeviceInfo& d : devices) {
    // The index advances only for a device the filters let through: of three devices with the
    // second filtered out, the first gets 0, the second none, the third 1.
    d.linkIndex = LinkSees(options, std::nullopt, d) ? std::optional<unsigned>(index++) : std::nullopt;
  }
  return devices;
}

}  // namespace varnholt::cli
