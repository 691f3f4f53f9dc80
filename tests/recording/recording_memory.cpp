// What recording costs in memory: one scripted update of a large image, with
// or without the recorder, and the peak resident size while it ran. Built
// with the tests, run by hand:
//   build/bin/recording_memory [MiB=256] [recorded=1]
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "history/history_tee.h"
#include "image/image_buffer.h"
#include "protocol/command_frame.h"
#include "recording/recorder.h"
#include "recording/recording_link.h"
#include "sequencer/update_sequencer.h"
#include "support/scripted_link.h"

namespace {

using namespace varnholt;
namespace fs = std::filesystem;

// Peak resident KiB since the last reset (Linux: VmHWM).
long PeakKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The peak so far is the image being made; what counts is the update's own.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Keeps nothing but the result, so that the peak is the update's and the recorder's.
class QuietView final : public OperatorView {
 public:
  void ClearLog() override {}
  void AppendLogLine(const std::string&) override {}
  void ReplaceFirstLogLine(const std::string&) override {}
  void SetSendLengthText(const std::string&) override {}
  void SetProgressPos(int) override {}
  void ReportTransfer(const TransferProgress&) override {}
  void ReportOpenFailure(const OpenFailure&) override {}
  void ReportTarget(const MachineIdentity&) override {}
  void FinishUpdateSuccess() override { success = true; }
  void FinishUpdateFailure(const FailureReason&) override {}
  bool success = false;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const bool recorded = argc > 2 ? std::atoi(argv[2]) != 0 : true;
  ImageBuffer image;
  {
    std::vector<std::uint8_t> bytes(mib * 1024 * 1024);
    std::uint32_t x = 17;
    for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    if (!image.LoadBytes(bytes.data(), bytes.size()).ok()) return 1;
  }
  const fs::path scratch = fs::temp_directory_path() / ("varnholt-recording-memory-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  const long before = PeakKib();
  ResetPeak();

  test::ScriptedLink link;
  link.AddDevice("memory");
  link.keepFrames = false;
  link.defaultReply = test::AckReply();
  link.onSend = [&link](const CommandFrame& frame) {
    if (frame == MakeEndFrame()) {
      link.Queue(test::AckReply());
      link.Queue(test::DoneReply());
    }
  };
  QuietView view;
  history::HistoryTee tee(view, history::HistoryFile((scratch / "state").string()), "cli", {});
  recording::RecorderOptions options;
  options.folder = (scratch / "recordings").string();
  std::string written;
  std::uintmax_t size = 0;
  {
    recording::Recorder recorder(image, options,
                                 [](const std::string& why) { std::fprintf(stderr, "%s\n", why.c_str()); });
    if (recorded) tee.SetRecording(&recorder);
    recording::RecordingLink decorated(link, recorder);
    DeviceLink& used = recorded ? static_cast<DeviceLink&>(decorated) : link;
    tee.Begin({"/memory.KVF", image.Length(), "memory", "00"});
    UpdateSequencer sequencer(used, image, tee);
    sequencer.SetDeviceCount(used.CountDevices());
    sequencer.StartUpdate();
    while (sequencer.IsRunning()) sequencer.RunUpdateTick();
    used.CloseDevice();
    written = recorder.WrittenPath();
    if (!written.empty()) size = fs::file_size(written);
  }
  std::printf("image %zu MiB, recorded %d: peak resident %ld KiB while making the image, %ld KiB during the update; "
              "recording %ju bytes (%s)\n",
              mib, recorded ? 1 : 0, before, PeakKib(), size, view.success ? "success" : "not a success");
  fs::remove_all(scratch);
  return 0;
}
