// Opening a device's `descriptors` beneath the sysfs root without following
// any link, reading it with a bound, and applying the machine rule.
#include "udev/sysfs_match.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "udev/descriptor_parser.h"

namespace varnholt::udev {

namespace {

// Deeper than any real USB device (root hubs under PCI bridges, seven hub tiers).
constexpr std::size_t MAX_PATH_NAMES = 40;
constexpr char DESCRIPTORS[] = "descriptors";

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  void reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd;
};

// The folder names below root, or false when the path is not plainly beneath it.
bool SplitBeneath(std::string_view root, std::string_view path, std::vector<std::string_view>& names,
                  std::string& why) {
  if (!path.starts_with(root) || path.size() <= root.size() || path[root.size()] != '/') {
    why = "the path is not beneath " + std::string(root);
    return false;
  }
  std::string_view rest = path.substr(root.size() + 1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name.empty() || name == "." || name == "..") {
      why = "the path has an empty, \".\" or \"..\" name";
      return false;
    }
    if (names.size() == MAX_PATH_NAMES) {
      why = "the path is deeper than any USB device";
      return false;
    }
    names.push_back(name);
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

int MatchDevice(const std::string& root, std::string_view devicePath, std::string& why) {
  std::vector<std::string_view> names;
  if (!SplitBeneath(root, devicePath, names, why)) return MATCH_REFUSED;

  // One folder at a time, none of them a link: the path cannot lead out of root.
  Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    why = Errno("cannot open the sysfs root");
    return MATCH_REFUSED;
  }
  for (const std::string_view name : names) {
    const std::string component(name);
    const int next = openat(dir.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      why = Errno("cannot open a folder of the path");
      return MATCH_REFUSED;
    }
    dir.reset(next);
  }
  const Fd file(openat(dir.get(), DESCRIPTORS, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (file.get() < 0 || fstat(file.get(), &st) != 0) {
    why = Errno("cannot open the device's descriptors");
    return MATCH_REFUSED;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "the device's descriptors are not a plain file";
    return MATCH_REFUSED;
  }

  // Large enough for the device descriptor and the longest first configuration.
  static std::array<std::uint8_t, MAX_DESCRIPTORS_READ> buffer;
  std::size_t used = 0;
  while (used < buffer.size()) {
    const ssize_t n = read(file.get(), buffer.data() + used, buffer.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      why = Errno("cannot read the device's descriptors");
      return MATCH_REFUSED;
    }
    used += static_cast<std::size_t>(n);
  }

  why = WhyNotMachine(ParseFirstInterface(std::span<const std::uint8_t>(buffer.data(), used)));
  return why.empty() ? MATCH_MACHINE : MATCH_NOT_MACHINE;
}

}  // namespace varnholt::udev
