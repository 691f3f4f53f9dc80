// Round trips of the real link against the emulated machine. Built with the
// tests, run by hand: build/bin/link_bench.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "emulator/umockdev/emulated_bus.h"
#include "link/usb_device_link.h"
#include "protocol/command_frame.h"
#include "protocol/reply_parser.h"

namespace {

using namespace varnholt;
using emulator::EmulatedBus;
using emulator::MachineBehaviour;
using emulator::MachineConfig;

constexpr std::size_t MIB = 1024 * 1024;

// Takes a plain function pointer, so the lambdas passed in cannot capture; each sets one field and
// the rest of the config keeps its defaults.
MachineConfig With(void (*edit)(MachineBehaviour&)) {
  MachineConfig config;
  edit(config.behaviour);
  return config;
}

// A bus with one machine and a link that has taken its endpoints.
struct Bench {
  // The machine is put on the bus before the link is constructed, so the link can find it; taking
  // the endpoints here keeps that step out of the loops that build their Bench beforehand.
  explicit Bench(const MachineConfig& config = {}) : machine(bus.AddMachine(config)), link() {
    link.TakeEndpoints();
  }
  // Members are built in this order and destroyed in reverse: the bus must exist before the
  // machine reference and the link, and outlive both.
  EmulatedBus bus;
  emulator::EmulatedDevice& machine;
  UsbDeviceLink link;
  ReplyRecord reply;
};

void BM_ConnectRoundTrip(benchmark::State& state) {
  Bench b;
  const CommandFrame connect = MakeConnectFrame();
  for (auto _ : state) {
    b.link.SendCommandFrame(connect);
    ReadReply(b.reply, b.link);
    if (!b.reply.IsComplete()) state.SkipWithError("no reply");
  }
}
BENCHMARK(BM_ConnectRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_SilentReceive(benchmark::State& state) {
  // Silent from frame 0 means no reply will come, so the loop times how long a receive waits
  // before it gives up.
  Bench b(With([](MachineBehaviour& m) { m.silentFromFrame = 0; }));
  std::array<std::uint8_t, LINK_FRAME_SIZE> buffer{};
  for (auto _ : state) benchmark::DoNotOptimize(b.link.ReceiveReplyFrame(buffer));
}
BENCHMARK(BM_SilentReceive)->Unit(benchmark::kMillisecond);

void BM_SendNeverAccepted(benchmark::State& state) {
  Bench b(With([](MachineBehaviour& m) { m.outNeverAccepted = true; }));
  const CommandFrame connect = MakeConnectFrame();
  for (auto _ : state) b.link.SendCommandFrame(connect);
}
BENCHMARK(BM_SendNeverAccepted)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_UnpluggedSendAndReceive(benchmark::State& state) {
  Bench b;
  b.machine.Unplug();
  const CommandFrame end = MakeEndFrame();
  std::array<std::uint8_t, LINK_FRAME_SIZE> buffer{};
  for (auto _ : state) {
    b.link.SendCommandFrame(end);
    benchmark::DoNotOptimize(b.link.ReceiveReplyFrame(buffer));
  }
}
BENCHMARK(BM_UnpluggedSendAndReceive)->Unit(benchmark::kMicrosecond);

// Connect, 1 MiB in 496-byte packs each acknowledged, end, messages and DONE:
// the wire's share of an update, without the sequencer's ticks.
void BM_OneMebibyteUpdate(benchmark::State& state) {
  std::vector<std::uint8_t> image(MIB);
  // The factor 13 is odd, so the bytes repeat after 256; neighbouring packs of 496 start at
  // different points of the pattern and a swap shows in the comparison.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 1);
  for (auto _ : state) {
    // Built anew in each iteration so that the machine's reassembled image starts empty; the setup
    // is therefore part of the measured time.
    Bench b;
    auto exchange = [&](const CommandFrame& frame) {
      b.link.SendCommandFrame(frame);
      do ReadReply(b.reply, b.link);
      while (!b.reply.IsComplete());
    };
    exchange(MakeConnectFrame());
    for (std::size_t offset = 0; offset <= image.size(); offset += MAX_FRAME_PAYLOAD)
      exchange(MakeDataFrame(image.data() + offset, std::min(MAX_FRAME_PAYLOAD, image.size() - offset)));
    exchange(MakeEndFrame());
    // The record is still complete from the end frame's ACK, so the read has to come before the
    // test.
    do ReadReply(b.reply, b.link);
    while (!b.reply.IsComplete() || b.reply.code != REPLY_DONE);
    if (b.machine.ReassembledImage() != image) state.SkipWithError("image differs");
  }
}
BENCHMARK(BM_OneMebibyteUpdate)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
