// `udev-rule [--install] [--id VID:PID]...`: a uaccess rule by id, for machines
// whose descriptors the packaged rule does not recognise.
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
#include "text/outside_text.h"

extern char** environ;

namespace varnholt::cli {

namespace {

// The lines BuildUdevRule writes around the ids; the second names the writer,
// and a file without it is someone else's.
constexpr std::string_view RULE_HEADER[] = {
    "# Varnholt counting machines by id: the logged-in user may update them without root.",
    "# Written by varnholt-updater-cli udev-rule; machines the packaged rule recognises need no line here.",
};
// The header of the version before, whose files are merged as well.
constexpr std::string_view OLD_RULE_HEADER[] = {
    "# Varnholt counting machines: the logged-in user may update them without root.",
    "# Written by varnholt-updater-cli udev-rule.",
};
constexpr std::string_view ID_LINE_START = R"(SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}==")";
constexpr std::string_view ID_LINE_MIDDLE = R"(", ATTR{idProduct}==")";
constexpr std::string_view ID_LINE_END = R"(", TAG+="uaccess")";
// Far more than any rule of ids; a longer file is no rule udev-rule wrote.
constexpr std::size_t MAX_RULE_SIZE = 64 * 1024;

std::optional<UsbId> ParseIdLine(std::string_view line) {
  if (!line.starts_with(ID_LINE_START) || !line.ends_with(ID_LINE_END)) return std::nullopt;
  line.remove_prefix(ID_LINE_START.size());
  line.remove_suffix(ID_LINE_END.size());
  if (line.size() != 8 + ID_LINE_MIDDLE.size() || line.substr(4, ID_LINE_MIDDLE.size()) != ID_LINE_MIDDLE) {
    return std::nullopt;
  }
  const auto vendor = ParseHex4(line.substr(0, 4), true);
  const auto product = ParseHex4(line.substr(4 + ID_LINE_MIDDLE.size()), true);
  if (!vendor || !product) return std::nullopt;
  return UsbId{*vendor, *product};
}

bool IsHeaderLine(std::string_view line) {
  return std::find(std::begin(RULE_HEADER), std::end(RULE_HEADER), line) != std::end(RULE_HEADER) ||
         std::find(std::begin(OLD_RULE_HEADER), std::end(OLD_RULE_HEADER), line) != std::end(OLD_RULE_HEADER);
}

void AddOnce(std::vector<UsbId>& ids, const UsbId& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

std::string JoinIds(const std::vector<UsbId>& ids) {
  std::string text;
  for (const UsbId& id : ids) text += (text.empty() ? "" : ", ") + FormatUsbId(id);
  return text;
}

// The file at path, read without following a link, up to MAX_RULE_SIZE.
// nullopt with error when there is none (error empty) or it cannot be read.
std::optional<std::string> ReadRuleFile(const std::string& path, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    error = errno == ELOOP ? path + " is a symbolic link, not a rule udev-rule wrote"
                           : "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + " is not a plain file";
  } else {
    char buffer[4096];
    while (error.empty()) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
      } else if (text.size() + static_cast<std::size_t>(n) > MAX_RULE_SIZE) {
        error = path + " is longer than any rule udev-rule writes";
      } else {
        text.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  close(fd);
  if (!error.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string BuildUdevRule(const std::vector<UsbId>& ids) {
  std::string rule;
  for (const std::string_view line : RULE_HEADER) (rule += line) += '\n';
  for (const auto& [vendor, product] : ids) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04x", vendor);
    ((rule += ID_LINE_START) += hex) += ID_LINE_MIDDLE;
    std::snprintf(hex, sizeof hex, "%04x", product);
    ((rule += hex) += ID_LINE_END) += '\n';
  }
  return rule;
}

std::optional<std::vector<UsbId>> ParseUdevRule(std::string_view text, std::string& error) {
  std::vector<UsbId> ids;
  bool written = false;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (line.empty()) continue;
    if (IsHeaderLine(line)) {
      written = written || line == RULE_HEADER[1] || line == OLD_RULE_HEADER[1];
      continue;
    }
    const auto id = ParseIdLine(line);
    if (!id) {
      error = "line " + std::to_string(number) + " is not one udev-rule writes";
      return std::nullopt;
    }
    AddOnce(ids, *id);
  }
  if (!written) {
    error = "it does not say that udev-rule wrote it";
    return std::nullopt;
  }
  return ids;
}

bool MergeWithRuleAt(const std::string& path, const std::vector<UsbId>& ids, RuleMerge& merge, std::string& error) {
  merge = {};
  const std::optional<std::string> text = ReadRuleFile(path, error);
  if (!error.empty()) return false;
  if (text) {
    std::string why;
    const auto kept = ParseUdevRule(*text, why);
    if (!kept) {
      error = path + " was not written by udev-rule (" + why + ")";
      return false;
    }
    merge.kept = *kept;
  }
  for (const UsbId& id : ids) {
    if (std::find(merge.kept.begin(), merge.kept.end(), id) == merge.kept.end()) AddOnce(merge.added, id);
  }
  return true;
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

namespace {

constexpr char NO_IDS_NEEDED[] =
    "varnholt-updater-cli: no ids to write: no --id given and no machine attached.\n"
    "The packaged rule (/usr/lib/udev/rules.d/60-varnholt-updater.rules) already lets the logged-in user\n"
    "reach every machine by its interface, without ids. A rule by id is only for a model whose descriptors\n"
    "differ, or a system without the packaged rule: give its id with --id VID:PID.\n";

// Reloads udev and replays the USB devices' add events through the new rules.
bool ReloadUdev() {
  const char* udevadm = FindUdevadm();
  return udevadm != nullptr && RunProgram({udevadm, "control", "--reload-rules"}) == 0 &&
         RunProgram({udevadm, "trigger", "--subsystem-match=usb", "--action=change"}) == 0;
}

}  // namespace

int InstallUdevRule(const UdevRulePaths& paths, const std::vector<UsbId>& ids, bool& changed) {
  changed = false;
  RuleMerge merge;
  std::string error;
  if (!MergeWithRuleAt(paths.rule, ids, merge, error)) {
    std::fprintf(stderr, "varnholt-updater-cli: %s; nothing written. Move it aside or edit it by hand.\n",
                 ForTerminal(error).c_str());
    return EXIT_UPDATE_FAILED;
  }
  // An earlier udev-rule's file carries the packaged rule's name and so hides
  // it from udev: its ids move here and it goes. Anyone else's stays.
  RuleMerge earlier;
  std::string earlierError;
  const bool takeOver =
      MergeWithRuleAt(paths.earlier, {}, earlier, earlierError) && access(paths.earlier.c_str(), F_OK) == 0;
  if (!earlierError.empty()) {
    std::fprintf(stderr,
                 "varnholt-updater-cli: warning: %s; left as it is, but a file of that name hides the packaged "
                 "rule from udev\n",
                 ForTerminal(earlierError).c_str());
  }
  for (const UsbId& id : earlier.kept) {
    if (std::find(merge.kept.begin(), merge.kept.end(), id) == merge.kept.end()) merge.kept.push_back(id);
    std::erase(merge.added, id);
  }

  if (merge.added.empty() && !takeOver) {
    if (merge.kept.empty()) {
      std::fputs(NO_IDS_NEEDED, stderr);
    } else {
      std::printf("%s already lists %s; nothing written.\n", paths.rule.c_str(), JoinIds(merge.kept).c_str());
    }
    return EXIT_UPDATE_SUCCESS;
  }
  std::vector<UsbId> all = merge.kept;
  all.insert(all.end(), merge.added.begin(), merge.added.end());
  if (!WriteFileAtomically(paths.rule, BuildUdevRule(all), error)) {
    std::fprintf(stderr, "varnholt-updater-cli: %s\n", error.c_str());
    return EXIT_UPDATE_FAILED;
  }
  changed = true;
  std::printf("Wrote %s:", paths.rule.c_str());
  if (!merge.added.empty()) std::printf(" added %s;", JoinIds(merge.added).c_str());
  if (!merge.kept.empty()) std::printf(" kept %s, already there;", JoinIds(merge.kept).c_str());
  std::printf(" nothing dropped.\n");
  if (takeOver) {
    if (unlink(paths.earlier.c_str()) != 0) {
      std::fprintf(stderr, "varnholt-updater-cli: cannot remove %s: %s; it hides the packaged rule from udev\n",
                   paths.earlier.c_str(), std::strerror(errno));
      return EXIT_UPDATE_FAILED;
    }
    std::printf("Removed %s, written by an earlier udev-rule: its name hid the packaged rule; "
                "its ids are kept above.\n",
                paths.earlier.c_str());
  }
  return EXIT_UPDATE_SUCCESS;
}

// Exit 0 also when there is nothing to write (no --id, no machine attached):
// the packaged rule already covers machines; it says so on stderr.
int RunUdevRule(const UdevRuleOptions& options) {
  std::vector<UsbId> ids = options.ids;
  if (options.install && geteuid() != 0) {
    std::fprintf(stderr,
                 "varnholt-updater-cli: udev-rule --install writes %s and needs root: "
                 "run it with sudo\n",
                 UDEV_RULE_PATH);
    return EXIT_USAGE;
  }

  // The attached machines' ids too, so that the rule also holds where the packaged one is missing.
  UsbLinkOptions linkOptions;
  linkOptions.openAtStart = false;
  UsbDeviceLink link(linkOptions);
  for (const auto& d : link.ListDevices()) {
    if (d.isMachine) AddOnce(ids, {d.vendorId, d.productId});
  }

  if (options.install) {
    bool changed = false;
    const int status = InstallUdevRule(UdevRulePaths{}, ids, changed);
    if (status != EXIT_UPDATE_SUCCESS || !changed) return status;
    if (!ReloadUdev()) {
      std::fprintf(stderr,
                   "varnholt-updater-cli: the rule is written but udev could not be reloaded; "
                   "unplug and replug the machine\n");
      return EXIT_UPDATE_FAILED;
    }
    std::printf("udev reloaded: unplug and replug the machine if it is not reachable yet.\n");
    return EXIT_UPDATE_SUCCESS;
  }
  if (ids.empty()) {
    std::fputs(NO_IDS_NEEDED, stderr);
    return EXIT_UPDATE_SUCCESS;
  }
  std::fputs(BuildUdevRule(ids).c_str(), stdout);
  return EXIT_UPDATE_SUCCESS;
}

}  // namespace varnholt::cli
