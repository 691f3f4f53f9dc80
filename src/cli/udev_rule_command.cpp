// `udev-rule [--install]`: a uaccess rule for the machines now attached.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/udev_rule.h"
#include "link/usb_device_link.h"
#include "sequencer/operator_view.h"

extern char** environ;

namespace varnholt::cli {

std::string BuildUdevRule(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& ids) {
  std::string rule =
      "# Varnholt counting machines: the logged-in user may update them without root.\n"
      "# Written by varnholt-updater-cli udev-rule.\n";
  for (const auto& [vendor, product] : ids) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"%04x\", "
                  "ATTR{idProduct}==\"%04x\", TAG+=\"uaccess\"\n",
                  vendor, product);
    rule += line;
  }
  return rule;
}

namespace {

// udevadm by absolute path, so that PATH cannot choose what runs as root.
constexpr const char* UDEVADM_PATHS[] = {"/usr/bin/udevadm", "/bin/udevadm", "/sbin/udevadm"};

const char* FindUdevadm() {
  for (const char* path : UDEVADM_PATHS) {
    if (access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

// Runs a program by path with fixed arguments, no shell; returns its exit status or -1.
int RunProgram(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) {
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

// Writes beside the target and renames, so udev never reads half a rule. The
// temporary file is always new (O_EXCL): a stale one, perhaps left with
// another owner or mode, is removed first rather than written through.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
  const std::string temporary = path + ".tmp";
  if (unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    error = "cannot remove the stale " + temporary + ": " + std::strerror(errno);
    return false;
  }
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  // The umask must not narrow the rule below what udev needs to read it.
  const bool modeSet = fchmod(fd, 0644) == 0;
  const bool written = modeSet && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int savedErrno = errno;
  if (fsync(fd) != 0 || close(fd) != 0 || !written) {
    error = "cannot write " + temporary + ": " + std::strerror(written ? errno : savedErrno);
    unlink(temporary.c_str());
    return false;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  // The rename itself lives in the directory; make it as durable as the file.
  const int dir = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0) {
    error = "wrote " + path + " but cannot sync its folder: " + std::strerror(errno);
    if (dir >= 0) close(dir);
    return false;
  }
  close(dir);
  return true;
}

int RunUdevRule(const UdevRuleOptions& options) {
  const bool install = options.install;
  if (install && geteuid() != 0) {
    std::fprintf(stderr,
                 "varnholt-updater-cli: udev-rule --install writes %s and needs root: "
                 "run it with sudo\n",
                 UDEV_RULE_PATH);
    return EXIT_USAGE;
  }

  UsbLinkOptions linkOptions;
  linkOptions.openAtStart = false;
  UsbDeviceLink link(linkOptions);
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ids;
  for (const auto& d : link.ListDevices()) {
    if (!d.isMachine) continue;
    const std::pair<std::uint16_t, std::uint16_t> id{d.vendorId, d.productId};
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  if (ids.empty()) {
    std::fprintf(stderr, "varnholt-updater-cli: %s\nConnect the machine, then run udev-rule again.\n",
                 MSG_NO_DEVICE);
    return EXIT_NO_DEVICE;
  }

  const std::string rule = BuildUdevRule(ids);
  if (!install) {
    std::fputs(rule.c_str(), stdout);
    return EXIT_UPDATE_SUCCESS;
  }

  std::string error;
  if (!WriteFileAtomically(UDEV_RULE_PATH, rule, error)) {
    std::fprintf(stderr, "varnholt-updater-cli: %s\n", error.c_str());
    return EXIT_UPDATE_FAILED;
  }
  std::printf("Wrote %s\n", UDEV_RULE_PATH);
  const char* udevadm = FindUdevadm();
  if (udevadm == nullptr || RunProgram({udevadm, "control", "--reload-rules"}) != 0 ||
      RunProgram({udevadm, "trigger", "--subsystem-match=usb", "--action=change"}) != 0) {
    std::fprintf(stderr,
                 "varnholt-updater-cli: the rule is written but udev could not be reloaded; "
                 "unplug and replug the machine\n");
    return EXIT_UPDATE_FAILED;
  }
  std::printf("udev reloaded: unplug and replug the machine if it is not reachable yet.\n");
  return EXIT_UPDATE_SUCCESS;
}

}  // namespace varnholt::cli
