// The watcher's wait: a failing event handling is not retried at once, and
// its failure is told once per run of failures.
#include "link/event_wait.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <vector>

namespace varnholt {
namespace {

using namespace std::chrono_literals;

constexpr int WAITS = 20;

// Each call returns the next scripted result; wakeOnFailure ends the
// back-off that follows a failure at once, as WakeDeviceWait would.
struct ScriptedHandling {
  std::vector<int> results;
  std::size_t next = 0;
  int calls = 0;
  bool wakeOnFailure = false;
  EventWait wait{[this](EventWait::Clock::duration) {
    ++calls;
    const int r = next < results.size() ? results[next++] : 0;
    if (r != 0 && wakeOnFailure) wait.Wake();
    return r;
  }};
};

TEST(EventWaitTest, AFailingHandlingIsCalledOncePerWaitAndToldOnce) {
  ScriptedHandling h;
  h.results.assign(WAITS, LIBUSB_ERROR_NO_MEM);
  int told = 0;
  for (int i = 0; i < WAITS; ++i) {
    // Short periods, waited out: a spinning wait would make thousands of calls
    // in each. A loaded machine may let one pass before its first call.
    h.wait.Until(EventWait::Clock::now() + 20ms, [] { return false; });
    if (const int failure = h.wait.TakeNewFailure(); failure != 0) {
      EXPECT_EQ(failure, LIBUSB_ERROR_NO_MEM);
      ++told;
    }
  }
  EXPECT_GE(h.calls, 1);
  EXPECT_LE(h.calls, WAITS);
  EXPECT_EQ(told, 1);
}

TEST(EventWaitTest, AFailureAfterHandlingWorkedAgainIsToldAgain) {
  ScriptedHandling h;
  h.results = {LIBUSB_ERROR_IO, LIBUSB_ERROR_IO, 0, LIBUSB_ERROR_OTHER};
  h.wakeOnFailure = true;
  std::vector<int> told;
  // Done after one successful call: every wait makes exactly one.
  for (int i = 0; i < 4; ++i) {
    const int before = h.calls;
    h.wait.Until(EventWait::Clock::now() + 1h, [&] { return h.calls > before; });
    told.push_back(h.wait.TakeNewFailure());
  }
  EXPECT_EQ(told, (std::vector<int>{LIBUSB_ERROR_IO, 0, 0, LIBUSB_ERROR_OTHER}));
  EXPECT_EQ(h.calls, 4);
}

TEST(EventWaitTest, AnInterruptedPollIsNoFailure) {
  ScriptedHandling h;
  h.results = {LIBUSB_ERROR_INTERRUPTED, 0};
  h.wait.Until(EventWait::Clock::now() + 1h, [&] { return h.calls == 2; });
  EXPECT_EQ(h.calls, 2);
  EXPECT_EQ(h.wait.TakeNewFailure(), 0);
}

TEST(EventWaitTest, AWakeEndsTheBackOff) {
  // The wake comes while handling fails; the back-off must not wait the hour out.
  EventWait* self = nullptr;
  EventWait wait([&](EventWait::Clock::duration) {
    self->Wake();
    return LIBUSB_ERROR_IO;
  });
  self = &wait;
  wait.Until(EventWait::Clock::now() + 1h, [] { return false; });
  EXPECT_EQ(wait.TakeNewFailure(), LIBUSB_ERROR_IO);
}

TEST(EventWaitTest, AWakeBeforeTheWaitEndsItWithoutHandling) {
  ScriptedHandling h;
  h.wait.Wake();
  h.wait.Until(EventWait::Clock::now() + 1h, [] { return false; });
  EXPECT_EQ(h.calls, 0);
}

}  // namespace
}  // namespace varnholt
