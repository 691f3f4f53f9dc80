// The arguments on Windows: the narrow argv went through the ANSI code page
// and lost what it cannot hold; the wide command line has everything.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "cli/command_line.h"
#include "text/utf16.h"

namespace varnholt::cli {

std::vector<std::string> ProgramArguments(int argc, char* argv[]) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    // Out of memory, as good as never: the narrow ones are better than none.
    if (argc < 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) {
    arguments.push_back(Utf8FromUtf16(reinterpret_cast<const char16_t*>(wide[i])));
  }
  LocalFree(wide);
  return arguments;
}

}  // namespace varnholt::cli
