// What recording costs an update. Built with the tests, run by hand:
// build/bin/recording_bench. Two figures, each with and without the recorder:
// a 1 MiB update beside the umockdev machine on the front ends' 100 ms tick
// (wall time, and the recording's size), and the CPU time of a 1 MiB update
// against a scripted link, where the recorder's own work is all that differs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <vector>

#include "emulator/umockdev/emulated_bus.h"
#include "image/image_buffer.h"
#include "link/usb_device_link.h"
#include "session/update_session.h"
#include "support/recording_view.h"
#include "support/scripted_link.h"

namespace {

using namespace varnholt;
namespace fs = std::filesystem;

constexpr std::size_t MIB = 1024 * 1024;

ImageBuffer RandomImage() {
  std::mt19937 random(17);
  std::vector<std::uint8_t> bytes(MIB);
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

// One update as `update` runs it, through the update session; without
// `recorded` the session has nowhere to put a recording and records nothing.
// Returns the recording's size.
template <typename Drive>
std::uintmax_t Update(DeviceLink& inner, const ImageBuffer& image, bool recorded, Drive drive) {
  const fs::path scratch = Scratch();
  test::RecordingView view;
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

}  // namespace

BENCHMARK_MAIN();
