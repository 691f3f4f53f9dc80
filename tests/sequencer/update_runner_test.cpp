// The shared tick loop: it runs the sequencer's own ticks to the end, keeps
// the pace after a long tick without a burst, and a stop asked for from
// another thread ends the wait for the next tick.
#include "sequencer/update_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <ostream>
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

// Time that moves only when told: a wait jumps to its deadline (or returns at
// once when cut short), and a tick's time passes at its first call on the link.
class FakeClock final : public TickClock {
 public:
  explicit FakeClock(TimePoint start, std::vector<std::chrono::milliseconds> tickLengths)
      : m_now(start), m_tickLengths(std::move(tickLengths)) {}

  TimePoint Now() override { return m_now; }
  void WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint deadline,
                 const std::function<bool()>& cut) override {
    if (!cut()) m_now = std::max(m_now, deadline);
    starts.push_back(m_now);
    m_spent = false;
  }
  void SpendTick() {
    if (m_spent || starts.empty()) return;
    m_spent = true;
    if (starts.size() <= m_tickLengths.size()) m_now += m_tickLengths[starts.size() - 1];
  }

  std::vector<TimePoint> starts;  // when each tick began

 private:
  TimePoint m_now;
  std::vector<std::chrono::milliseconds> m_tickLengths;  // the ticks' lengths, in order; later ones take no time
  bool m_spent = false;
};

// The scripted machine, with the tick's time passing at its first call.
class SlowLink final : public DeviceLink {
 public:
  SlowLink(ScriptedLink& inner, FakeClock& clock) : m_inner(inner), m_clock(clock) {}
  std::uint8_t CountDevices() override { return Spend().CountDevices(); }
  bool OpenDevice(std::uint8_t n) override { return Spend().OpenDevice(n); }
  void ResetDevice() override { Spend().ResetDevice(); }
  bool IsDeviceOpen() const override { return m_inner.IsDeviceOpen(); }
  void CloseDevice() override { Spend().CloseDevice(); }
  std::string GetFriendlyName() const override { return m_inner.GetFriendlyName(); }
  std::string ProductName(std::uint8_t n) override { return m_inner.ProductName(n); }
  void TakeEndpoints() override { Spend().TakeEndpoints(); }
  void SendCommandFrame(std::span<const std::uint8_t, LINK_FRAME_SIZE> frame) override {
    Spend().SendCommandFrame(frame);
  }
  std::size_t ReceiveReplyFrame(std::span<std::uint8_t, LINK_FRAME_SIZE> buffer) override {
    return Spend().ReceiveReplyFrame(buffer);
  }
  MachineIdentity OpenMachine() const override { return m_inner.OpenMachine(); }
  LinkError LastError() const override { return m_inner.LastError(); }

 private:
  ScriptedLink& Spend() {
    m_clock.SpendTick();
    return m_inner;
  }
  ScriptedLink& m_inner;
  FakeClock& m_clock;
};

struct PaceRow {
  const char* name;
  std::vector<int> tickLengthsMs;  // from the first tick; later ticks take no time
  std::vector<int> expectedStartsMs;  // the first ticks' starts; later ones a period apart
};

void PrintTo(const PaceRow& row, std::ostream* os) { *os << row.name; }

class RunnerPaceTest : public ::testing::TestWithParam<PaceRow> {};

// The ticks of a silent machine against a clock that starts at 200 ms, with a
// 100 ms period. The first tick only checks the count and touches no link, so
// it takes no time; every later tick reaches the machine once.
TEST_P(RunnerPaceTest, AnOverrunIsFollowedByOneTickAtOnceThenThePeriod) {
  const PaceRow& row = GetParam();
  using Ms = std::chrono::milliseconds;
  const TickClock::TimePoint origin{};
  std::vector<Ms> lengths;
  for (int ms : row.tickLengthsMs) lengths.emplace_back(ms);
  FakeClock clock(origin + Ms(200), lengths);
  ScriptedLink machine;
  machine.AddDevice("machine");
  SlowLink link(machine, clock);
  RecordingView view;
  ImageBuffer image;
  const std::vector<std::uint8_t> bytes(100, 0x5A);
  ASSERT_TRUE(image.LoadBytes(bytes.data(), bytes.size()).ok());
  UpdateSequencer sequencer(link, image, view);
  sequencer.SetDeviceCount(1);
  ASSERT_TRUE(sequencer.StartUpdate());

  UpdateRunner(sequencer, 100ms, clock).Run();

  ASSERT_FALSE(sequencer.IsRunning());
  std::vector<int> starts;
  for (const TickClock::TimePoint start : clock.starts)
    starts.push_back(static_cast<int>(std::chrono::duration_cast<Ms>(start - origin).count()));
  ASSERT_GT(starts.size(), row.expectedStartsMs.size() + 10) << "too few ticks to see the pace return";
  const auto firstEnd = starts.begin() + static_cast<std::ptrdiff_t>(row.expectedStartsMs.size());
  EXPECT_EQ(std::vector<int>(starts.begin(), firstEnd), row.expectedStartsMs);
  for (std::size_t k = row.expectedStartsMs.size(); k < starts.size(); ++k)
    EXPECT_EQ(starts[k] - starts[k - 1], 100) << "tick " << k << " of " << ::testing::PrintToString(starts);
}

INSTANTIATE_TEST_SUITE_P(
    Pace, RunnerPaceTest,
    ::testing::Values(
        PaceRow{"ShortTicks", {0, 30, 30, 30, 30}, {300, 400, 500, 600, 700, 800}},
        PaceRow{"ATickOfExactlyOnePeriod", {0, 0, 100}, {300, 400, 500, 600, 700}},
        PaceRow{"OverrunJustPastAPeriod", {0, 0, 150}, {300, 400, 500, 650, 750, 850}},
        // Measured before: 400, 500, 850, 850, 950.
        PaceRow{"OverrunOfThreeAndAHalfPeriods", {0, 0, 350}, {300, 400, 500, 850, 950, 1050}},
        PaceRow{"TheCatchUpTickOverrunsToo", {0, 0, 350, 250}, {300, 400, 500, 850, 1100, 1200, 1300}}),
    [](const ::testing::TestParamInfo<PaceRow>& row) { return std::string(row.param.name); });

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

// A machine that keeps sending messages and never its done reply, against a
// clock that moves a period per tick: past the limit, the tick under way is
// the last, and the update fails `timeout` in the result phase. Without a
// limit the same machine talks to its last message and its late done.
TEST(UpdateRunner, AnUpdatePastItsTimeLimitFailsTimedOut) {
  for (const auto limit : {0ms, 1000ms}) {
    SCOPED_TRACE(limit.count());
    Bench bench(1500);
    bench.link.Queue(AckReply());
    for (std::uint32_t offset = 0; offset <= 1500; offset += CHUNK_SIZE) bench.link.Queue(AckReply());
    bench.link.Queue(AckReply());
    for (int i = 0; i < 300; ++i) bench.link.Queue(MessageReply("Verifying"));
    bench.link.Queue(DoneReply());
    ASSERT_TRUE(bench.sequencer.StartUpdate());
    const TickClock::TimePoint origin{};
    FakeClock clock(origin, {});

    UpdateRunner(bench.sequencer, 100ms, clock, limit).Run();

    ASSERT_FALSE(bench.sequencer.IsRunning());
    if (limit == 0ms) {
      EXPECT_EQ(bench.view.successCount, 1);
      EXPECT_GT(clock.starts.back() - origin, 10s) << "it talked far past the limit the other run has";
    } else {
      ASSERT_EQ(bench.view.failures.size(), 1u);
      const FailureReason& failure = bench.view.failures.front();
      EXPECT_EQ(failure.cause, FailureCause::TimedOut);
      EXPECT_EQ(failure.phase, UpdatePhase::Result);
      // The tick at the limit is the last.
      EXPECT_EQ(clock.starts.back() - origin, limit);
    }
  }
}

}  // namespace
}  // namespace varnholt
