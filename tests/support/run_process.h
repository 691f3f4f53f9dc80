// Runs a program to its end for tests, capturing its output and exit status (POSIX and Windows).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace varnholt::test {

struct ProcessResult {
  int exitCode = -1;    // the status, or 128 + signal when a signal ended it
  std::string out;
  std::string err;
  bool killed = false;  // it outlived its time limit and was killed
};

// No limit: the process runs until it ends.
inline constexpr std::chrono::milliseconds NO_TIME_LIMIT{0};

// watch is called with the output so far each time stdout grows; it may act
// on the child (its id given), e.g. interrupt it at a chosen moment.
using OutputWatch = std::function<void(const std::string&, pid_t)>;

struct ProcessOptions {
  // Set in the child's environment on top of (or in place of) ours.
  std::vector<std::pair<std::string, std::string>> environment;
  OutputWatch watch;
  // A child that outlives it is killed, so that a test of a hang fails
  // instead of hanging.
  std::chrono::milliseconds limit = NO_TIME_LIMIT;
};

// Arguments are UTF-8; args[0] is the program's path.
ProcessResult RunProcess(const std::vector<std::string>& args, const ProcessOptions& options);

inline ProcessResult RunProcess(const std::vector<std::string>& args, const OutputWatch& watch = {},
                                std::chrono::milliseconds limit = NO_TIME_LIMIT) {
  return RunProcess(args, ProcessOptions{{}, watch, limit});
}

// The test program running now, to start it again as a child, and the
// arguments it was given, in UTF-8 (narrow argv loses characters on Windows).
std::filesystem::path CurrentProgram();
std::vector<std::string> CommandLineArguments();

// The variable that puts a child's history and recordings under folder, and
// where its history then is.
std::pair<std::string, std::string> StateFolderVariable(const std::filesystem::path& folder);
std::filesystem::path HistoryFileUnder(const std::filesystem::path& folder);

}  // namespace varnholt::test
