// The read in a forked child: the sentence comes back on a pipe, the growth
// of the peak in KiB as well.
#include "child_read.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "recording/recording_reader.h"

namespace varnholt::recording {

// Forks a child that reads the recording and reports through a pipe, so memory peaks reached
// earlier in the test process are kept apart from the measurement. The parent drains the pipe,
// waits for the child and splits the report; a failure on the way yields the default result with
// -1.
const bool CHILD_READ_MEASURES = true;

ChildRead ReadInAChild(const std::string& file) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const ReadResult read = ReadRecording(std::vector<std::uint8_t>(file.begin(), file.end()));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const std::string report = std::to_string(after.ru_maxrss - before.ru_maxrss) + "\n" + read.error;
    const ssize_t written = write(pipeFds[1], report.data(), report.size());
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  // The parent's own write end must be closed, or the loop below would not see the end of the
  // pipe. Reading comes before waitpid because a child blocked on a full pipe could not exit.
  close(pipeFds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // The first newline ends the number; what follows is the error, which may be empty or hold
  // newlines itself.
  const std::size_t newline = report.find('\n');
  if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || newline == std::string::npos) return {};
  return {report.substr(newline + 1), std::stol(report.substr(0, newline))};
}

}  // namespace varnholt::recording
