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
#include "history/history_tee.h"
#include "image/image_buffer.h"
#include "link/usb_device_link.h"
#include "recording/recorder.h"
#include "recording/recording_link.h"
#include "sequencer/update_runner.h"
#include "sequencer/update_sequencer.h"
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

// One update as `update` runs it: history tee, and with `recorded` the
// recorder and its decorator; returns the recording's size.
template <typename Drive>
std::uintmax_t Update(DeviceLink& inner, const ImageBuffer& image, bool recorded, Drive drive) {
  const fs::path scratch = Scratch();
  test::RecordingView view;
  history::HistoryTee tee(view, history::HistoryFile((scratch / "state").string()), "cli", {});
  recording::RecorderOptions options;
  options.folder = (scratch / "recordings").string();
  recording::Recorder recorder(image, options, {});
  if (recorded) tee.SetRecording(&recorder);
  recording::RecordingLink decorated(inner, recorder);
  DeviceLink& link = recorded ? static_cast<DeviceLink&>(decorated) : inner;
  tee.Begin({"/bench.KVF", image.Length(), "bench", "00"});
  UpdateSequencer sequencer(link, image, tee);
  sequencer.SetDeviceCount(link.CountDevices());
  sequencer.StartUpdate();
  drive(sequencer);
  link.CloseDevice();
  const std::uintmax_t size = recorder.WrittenPath().empty() ? 0 : fs::file_size(recorder.WrittenPath());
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
    size = Update(usb, image, recorded, [](UpdateSequencer& s) { UpdateRunner(s).Run(); });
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
    Update(link, image, recorded, [](UpdateSequencer& s) {
      for (int tick = 0; tick < 10000 && s.IsRunning(); ++tick) s.RunUpdateTick();
    });
  }
}
BENCHMARK(BM_ScriptedUpdateCpu)->ArgName("recorded")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
