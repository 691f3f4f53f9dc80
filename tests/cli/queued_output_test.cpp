// The queued stdout and stderr of `update`: a write never waits for the
// reader, and what is written arrives whole and in order, or not at all.
#include "cli/queued_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

namespace varnholt::cli {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    for (const int fd : {read, write}) {
      if (fd >= 0) close(fd);
    }
  }
  // Everything until the write end is closed.
  std::string ReadAll() const {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
};

std::string Numbered(const char* prefix, int n) { return prefix + std::to_string(n) + "\n"; }

// A blocking write would fail here instead (the pipe is non-blocking and
// tiny), and the lines after it would be lost; nobody reads until all is written.
TEST(QueuedOutput, WritesNeverWaitForTheReaderAndEverythingArrivesInOrder) {
  Pipe out;
  Pipe err;
  ASSERT_GE(out.read, 0);
  ASSERT_GE(err.read, 0);
  fcntl(out.write, F_SETPIPE_SZ, 4096);
  ASSERT_EQ(fcntl(out.write, F_SETFL, O_NONBLOCK), 0);
  std::string expected;
  QueuedOutput queued(out.write, err.write);
  for (int i = 0; i < 5000; ++i) {
    const std::string line = Numbered("{\"event\":\"progress\",\"position\":", i);
    expected += line;
    Put(queued.Out(), line);
  }
  Put(queued.Out(), "[....] a status line without its end");
  expected += "[....] a status line without its end";

  std::string got;
  char buffer[4096];
  while (got.size() < expected.size()) {
    pollfd ready{out.read, POLLIN, 0};
    ASSERT_GT(poll(&ready, 1, 30000), 0) << "output stopped after " << got.size() << " bytes";
    const ssize_t n = read(out.read, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  queued.Finish();
  EXPECT_EQ(got, expected);
}

// A terminal, or `2>&1`: stdout and stderr lines stay in the order printed.
TEST(QueuedOutput, TwoStreamsToOneFileKeepTheOrderTheyWerePrintedIn) {
  Pipe both;
  const int second = dup(both.write);
  std::string expected;
  {
    QueuedOutput queued(both.write, second);
    for (int i = 0; i < 500; ++i) {
      const std::string outLine = Numbered("out ", i);
      const std::string errLine = Numbered("err ", i);
      Put(queued.Out(), outLine);
      Put(queued.Err(), errLine);
      expected += outLine + errLine;
    }
  }
  close(second);
  close(both.write);
  both.write = -1;
  EXPECT_EQ(both.ReadAll(), expected);
}

// stdout's reader went away (EPIPE): its output is dropped, the process
// lives on (SIGPIPE would end it) and stderr still gets every line.
TEST(QueuedOutput, AReaderThatWentAwayCostsOnlyItsOwnOutput) {
  Pipe out;
  Pipe err;
  close(out.read);
  out.read = -1;
  std::string expected;
  {
    QueuedOutput queued(out.write, err.write);
    for (int i = 0; i < 200; ++i) {
      Put(queued.Out(), Numbered("lost ", i));
      const std::string line = Numbered("kept ", i);
      Put(queued.Err(), line);
      expected += line;
    }
  }
  close(err.write);
  err.write = -1;
  EXPECT_EQ(err.ReadAll(), expected);
}

}  // namespace
}  // namespace varnholt::cli
