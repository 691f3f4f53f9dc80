// The program's arguments as UTF-8 (or, on POSIX, as the bytes given): the
// platform's in command_line_*.cpp.
#pragma once

#include <string>
#include <vector>

namespace varnholt::cli {

// Everything after the program's name. POSIX: argv as given (a file name
// need not be UTF-8). Windows: the wide command line, so that a name outside
// the ANSI code page (mäschine_Привет.KVF) arrives whole; argv is unused.
std::vector<std::string> ProgramArguments(int argc, char* argv[]);

}  // namespace varnholt::cli
