// What recording costs an update. Built with the tests, run by hand:
// build/bin/recording_bench. Three figures, each with and without the
// recorder: a 1 MiB update beside the umockdev machine on the front ends'
// 100 ms tick (wall time, and the recording's size), the CPU time of a 1 MiB
// update against a scripted link, where the recorder's own work is all that
// differs, and the peak resident size of a 256 MiB scripted update.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "emulator/umockdev/emulated_bus.h"
#include "image/image_buffer.h"
#include "link/usb_device_link.h"
#include "session/update_session.h"
#include "support/scripted_link.h"
#include "ack_script.h"

namespace {

using namespace varnholt;
namespace fs = std::filesystem;

constexpr std::size_t MIB = 1024 * 1024;

ImageBuffer RandomImage(std::size_t length = MIB) {
  std::mt19937 random(17);
  std::vector<std::uint8_t> bytes(length);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  ImageBuffer image;
  image.LoadBytes(bytes.data(), bytes.size());
  return image;
}

fs::path Scratch() {
  const fs::path folder = fs::temp_directory_path() / ("varnholt-recording-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  return folder;
}

// Keeps nothing, so that memory is the update's and the recorder's.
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
  void FinishUpdateSuccess() override {}
  void FinishUpdateFailure(const FailureReason&) override {}
};

// One update as `update` runs it, through the update session; without
// `recorded` the session has nowhere to put a recording and records nothing.
// Returns the recording's size.
template <typename Drive>
std::uintmax_t Update(DeviceLink& inner, const ImageBuffer& image, bool recorded, Drive drive) {
  const fs::path scratch = Scratch();
  QuietView view;
  SessionOptions options;
  options.source = "cli";
  options.historyFolder = (scratch / "state").string();
  if (recorded) options.recording.folder = (scratch / "recordings").string();
  UpdateSession session(inner, image, view, options, {});
  session.Begin({"/bench.KVF", image.Length(), "bench", "00"});
  session.CountDevices();
  session.Start();
  drive(session);
  const SessionEnd end = session.Finish();
  const std::uintmax_t size = end.recording.empty() ? 0 : fs::file_size(end.recording);
  fs::remove_all(scratch);
  return size;
}

void BM_UpdateBesideTheEmulator(benchmark::State& state) {
  const bool recorded = state.range(0) != 0;
  const ImageBuffer image = RandomImage();
  std::uintmax_t size = 0;
  for (auto _ : state) {
    emulator::EmulatedBus bus;
    bus.AddMachine();
    UsbDeviceLink usb;
    size = Update(usb, image, recorded, [](UpdateSession& s) { s.Run(); });
  }
  state.counters["recording_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_UpdateBesideTheEmulator)->ArgName("recorded")->Arg(0)->Arg(1)->Iterations(3)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScriptedUpdateCpu(benchmark::State& state) {
  const bool recorded = state.range(0) != 0;
  const ImageBuffer image = RandomImage();
  for (auto _ : state) {
    test::ScriptedLink link;
    link.AddDevice("bench");
    link.keepFrames = false;
    // The connect frame, every pack and the end frame acknowledged, then done.
    for (std::size_t i = 0; i < 2 + MIB / MAX_FRAME_PAYLOAD + 1; ++i) link.Queue(test::AckReply());
    link.Queue(test::DoneReply());
    Update(link, image, recorded, [](UpdateSession& s) {
      for (int tick = 0; tick < 10000 && s.Sequencer().IsRunning(); ++tick) s.Sequencer().RunUpdateTick();
    });
  }
}
BENCHMARK(BM_ScriptedUpdateCpu)->ArgName("recorded")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Peak resident KiB since the last reset (Linux: VmHWM, reset through clear_refs).
long PeakKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void BM_LargeImagePeakMemory(benchmark::State& state) {
  const bool recorded = state.range(0) != 0;
  const ImageBuffer image = RandomImage(256 * MIB);
  for (auto _ : state) {
    // The peak so far is the image being made; what counts is the update's own.
    std::ofstream("/proc/self/clear_refs") << "5";
    test::ScriptedLink link;
    recording::ScriptAcks(link);
    state.counters["recording_bytes"] = static_cast<double>(Update(link, image, recorded, [](UpdateSession& s) {
      while (s.Sequencer().IsRunning()) s.Sequencer().RunUpdateTick();
    }));
    state.counters["peak_rss_kib"] = static_cast<double>(PeakKib());
  }
}
BENCHMARK(BM_LargeImagePeakMemory)->ArgName("recorded")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
