// POSIX only: a Ctrl-C never cuts a blocked call short (SA_RESTART), which
// would tear a write the same way.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "cli/stop_source.h"
#include "image/image_buffer.h"
#include "sequencer/update_sequencer.h"
#include "support/recording_view.h"
#include "support/scripted_link.h"

namespace varnholt::cli {
namespace {

// The signal lands while this thread is blocked in read(); the read must go
// on and bring the byte, not fail with EINTR.
TEST(StopSourcePosix, ACtrlCStopsTheUpdateWithoutCuttingABlockedCallShort) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  test::ScriptedLink link;
  link.devices = {{"M", "S1"}};
  ImageBuffer image;
  const std::vector<std::uint8_t> bytes(1000, 0x5A);
  image.LoadBytes(bytes.data(), bytes.size());
  test::RecordingView view;
  UpdateSequencer sequencer(link, image, view);
  sequencer.SetDeviceCount(1);
  StopSource stops(StopMode::Once);
  ASSERT_TRUE(sequencer.StartUpdate());
  stops.Attach(sequencer);

  const auto stopAsked = [&](std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!sequencer.StopRequested() && std::chrono::steady_clock::now() < deadline) poll(nullptr, 0, 5);
  };
  // The signal goes to this thread only; the writer waits until the handler
  // ran, so that it reached this thread in the read below (or before it).
  // ThreadSanitizer holds a handler back until the read returns; the
  // writer's bound lets the read return then.
  const pthread_t self = pthread_self();
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread writer([&] {
    pthread_kill(self, SIGINT);
    stopAsked(std::chrono::seconds(5));
    const char byte = 'x';
    (void)!write(fds[1], &byte, 1);
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  char got = 0;
  const ssize_t n = read(fds[0], &got, 1);
  const int error = errno;
  writer.join();
  EXPECT_EQ(n, 1) << "read failed: " << std::strerror(error);
  stopAsked(std::chrono::seconds(30));
  sequencer.RunUpdateTick();
  ASSERT_EQ(view.failures.size(), 1u);
  EXPECT_EQ(view.failures.front().cause, FailureCause::Interrupted);
  stops.Detach();
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace varnholt::cli
