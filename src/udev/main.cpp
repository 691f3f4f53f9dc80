// varnholt-updater-match: called by udev for each USB device that comes or
// changes; exits 0 when the device is a counting machine, so that the rule
// tags it. Reads only the device's sysfs `descriptors`, never its node and
// never its environment.
//
//   varnholt-updater-match /sys/devices/...    (udev: %S%p)
//
// Exit 0: a machine; 1: not a machine; 2: bad usage or a path it refuses.
#include <cstdio>
#include <string>

#include "udev/sysfs_match.h"

int main(int argc, char** argv) {
  using namespace varnholt::udev;
  if (argc != 2) {
    std::fputs("usage: varnholt-updater-match /sys/devices/PATH\n", stderr);
    return MATCH_REFUSED;
  }
  std::string why;
  const int result = MatchDevice(SYSFS_DEVICES_ROOT, argv[1], why);
  // udevd logs what a program prints on stderr when it debugs rules.
  if (result != MATCH_MACHINE) std::fprintf(stderr, "varnholt-updater-match: %s\n", why.c_str());
  return result;
}
