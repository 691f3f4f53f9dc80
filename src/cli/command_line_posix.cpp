// The arguments on POSIX: the bytes the kernel handed over.
#include "cli/command_line.h"

namespace varnholt::cli {

std::vector<std::string> ProgramArguments(int argc, char* argv[]) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace varnholt::cli
