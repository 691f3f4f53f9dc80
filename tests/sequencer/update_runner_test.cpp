// The shared tick loop: it runs the sequencer's own ticks to the end, and a
// stop asked for from another thread ends the wait for the next tick.
#include "sequencer/update_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "image/image_buffer.h"
#include "support/recording_view.h"
#include "support/scripted_link.h"

namespace varnholt {
namespace {

using namespace std::chrono_literals;
using test::AckReply;
using test::DoneReply;
using test::MessageReply;
using test::RecordingView;
using test::ScriptedLink;

// One machine and an image of `length` bytes, with the script a row chooses.
struct Bench {
  explicit Bench(std::uint32_t length) {
    const std::vector<std::uint8_t> bytes(length, 0x5A);
    EXPECT_TRUE(image.LoadBytes(bytes.data(), bytes.size()).ok());
    link.AddDevice("machine");
    sequencer.SetDeviceCount(1);
  }
  ScriptedLink link;
  RecordingView view;
  ImageBuffer image;
  UpdateSequencer sequencer{link, image, view};
};

struct ScriptRow {
  const char* name;
  std::uint32_t length;
  void (*script)(ScriptedLink& link, std::uint32_t length);
};

// Rows print by name, not as bytes.
void PrintTo(const ScriptRow& row, std::ostream* os) { *os << row.name; }

void Succeeds(ScriptedLink& link, std::uint32_t length) {
  link.Queue(AckReply());
  for (std::uint32_t offset = 0; offset <= length; offset += CHUNK_SIZE) link.Queue(AckReply());
  link.Queue(AckReply());
  link.Queue(MessageReply("Erasing"));
  link.QueueSilence(3);
  link.Queue(DoneReply());
}

// Silent after the first pack: 100 reads inside one transfer tick.
void FallsSilentInTheTransfer(ScriptedLink& link, std::uint32_t) {
  link.Queue(AckReply());
  link.Queue(AckReply());
}

// Silent from the start: 100 ticks of one read each.
void NeverAnswers(ScriptedLink&, std::uint32_t) {}

class RunnerScriptTest : public ::testing::TestWithParam<ScriptRow> {};

// Ticks back to back, the runner must do what ticking by hand does: the same
// calls on the link and the same reports, in the same order.
TEST_P(RunnerScriptTest, RunsTheSameStepsAsTickingByHand) {
  const ScriptRow& row = GetParam();
  Bench byHand(row.length);
  Bench byRunner(row.length);
  row.script(byHand.link, row.length);
  row.script(byRunner.link, row.length);

  ASSERT_TRUE(byHand.sequencer.StartUpdate());
  for (int tick = 0; tick < 100000 && byHand.sequencer.IsRunning(); ++tick) byHand.sequencer.RunUpdateTick();
  ASSERT_FALSE(byHand.sequencer.IsRunning());

  ASSERT_TRUE(byRunner.sequencer.StartUpdate());
  UpdateRunner(byRunner.sequencer, 0ms).Run();

  EXPECT_FALSE(byRunner.sequencer.IsRunning());
  EXPECT_EQ(byRunner.link.calls, byHand.link.calls);
  EXPECT_EQ(byRunner.view.calls, byHand.view.calls);
  EXPECT_EQ(byRunner.view.successCount + byRunner.view.failureCount, 1);
}

INSTANTIATE_TEST_SUITE_P(Scripts, RunnerScriptTest,
                         ::testing::Values(ScriptRow{"Succeeds", 1500, Succeeds},
                                           ScriptRow{"FallsSilentInTheTransfer", 1500, FallsSilentInTheTransfer},
                                           ScriptRow{"NeverAnswers", 100, NeverAnswers}),
                         [](const ::testing::TestParamInfo<ScriptRow>& row) { return std::string(row.param.name); });

TEST(UpdateRunner, ReturnsAtOnceWhenNoUpdateRuns) {
  Bench bench(100);
  UpdateRunner(bench.sequencer, 1h).Run();
  EXPECT_TRUE(bench.link.calls.empty());
  EXPECT_TRUE(bench.view.calls.empty());
}

// The first tick is a minute away; the stop brings it forward, and that tick
// ends the update before any step touches the machine.
TEST(UpdateRunner, StopFromAnotherThreadEndsTheWaitForTheNextTick) {
  Bench bench(100);
  ASSERT_TRUE(bench.sequencer.StartUpdate());
  UpdateRunner runner(bench.sequencer, 60s);
  std::promise<void> returned;
  std::future<void> hasReturned = returned.get_future();
  std::thread worker([&] {
    runner.Run();
    returned.set_value();
  });
  runner.Stop(FailureCause::Interrupted);
  // A bound against hanging only; a runner that misses the stop takes the whole minute.
  EXPECT_EQ(hasReturned.wait_for(30s), std::future_status::ready) << "the stop did not cut the wait short";
  worker.join();

  EXPECT_TRUE(bench.link.calls.empty());
  ASSERT_EQ(bench.view.failures.size(), 1u);
  EXPECT_EQ(bench.view.failures.front().cause, FailureCause::Interrupted);
}

}  // namespace
}  // namespace varnholt
