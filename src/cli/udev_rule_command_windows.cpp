// `udev-rule` on Windows: udev is Linux's; here the machine needs WinUSB bound.
#include <cstdio>

#include "cli/commands.h"
#include "cli/exit_codes.h"

namespace varnholt::cli {

int RunUdevRule(const UdevRuleOptions&) {
  std::fprintf(stderr,
               "varnholt-updater-cli: udev-rule is for Linux: on Windows, bind WinUSB to the machine "
               "(see the README)\n");
  return EXIT_USAGE;
}

}  // namespace varnholt::cli
