// Runs a program on a pseudo-terminal for tests (POSIX only).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/run_process.h"

namespace varnholt::test {

// Reads out and err until both end (closing them), then reaps the child.
ProcessResult ReadToEnd(pid_t pid, int out, int err, const OutputWatch& watch = {},
                        std::chrono::milliseconds limit = NO_TIME_LIMIT);

// Runs a program with stdout on a terminal of the given size (a pseudo-
// terminal the test reads) and stderr on a pipe; `term` is its TERM.
ProcessResult RunOnTerminal(const std::vector<std::string>& args, const std::string& term, unsigned short columns,
                            unsigned short rows);

}  // namespace varnholt::test
