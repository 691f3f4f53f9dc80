// POSIX side of RegularFile: open without blocking, fstat, pread; writing
// through a temporary and rename.
#include "files/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnholt::files {

namespace {

// Opens, reads and replaces regular files through POSIX calls. Open turns a path into a descriptor
// and hands it to a shared RegularFile, whose destructor closes it. ReadAt and Size work on that
// descriptor, not on the path. ReplaceRegularFile asks CheckWritableRegularFile first, then fills
// a temporary and renames it as the last step, so a failure before that leaves the old file as it
// was.
constexpr const char* NOT_REGULAR = "not a regular file";

constexpr const char* NUL_INSIDE = "a path cannot hold a NUL character";

int Fd(std::intptr_t native) { return static_cast<int>(native); }

// The system would stop at the NUL and so name another file.
bool HoldsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

RegularFile::Opened RegularFile::Open(const std::string& path) {
  if (HoldsNul(path)) return {nullptr, NUL_INSIDE, 0, false};
  int fd = -1;
  // Non-blocking for the open: a FIFO would otherwise wait for a writer.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Kept in a local so that the text and the returned code describe the same failure, whatever
    // later calls do to errno.
    const int error = errno;
    return {nullptr, std::strerror(error), error, false};
  }
  struct stat info {};
  // The type is taken from the open descriptor, so the file checked is the one read later, even if
  // the path is renamed in between.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const bool folder = S_ISDIR(info.st_mode);
    ::close(fd);
    return {nullptr, NOT_REGULAR, folder ? EISDIR : 0, true};
  }
  return {std::shared_ptr<const RegularFile>(new RegularFile(fd)), {}, 0, false};
}

RegularFile::~RegularFile() { ::close(Fd(m_native)); }

std::ptrdiff_t RegularFile::ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t size, std::string& error,
                                   int* systemError) const {
  for (;;) {
    const ssize_t n = ::pread(Fd(m_native), into, size, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (systemError != nullptr) *systemError = errno;
    error = std::strerror(errno);
    return -1;
  }
}

std::optional<std::uint64_t> RegularFile::Size(std::string& error) const {
  struct stat info {};
  if (::fstat(Fd(m_native), &info) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

std::string CheckWritableRegularFile(const std::string& path) {
  if (HoldsNul(path)) return NUL_INSIDE;
  struct stat info {};
  // ENOENT also comes for a missing folder; that passes here and fails later at mkostemp.
  if (::stat(path.c_str(), &info) != 0) return errno == ENOENT ? std::string() : std::strerror(errno);
  return S_ISREG(info.st_mode) ? std::string() : NOT_REGULAR;
}

std::string ReplaceRegularFile(const std::string& path, const std::string& bytes) {
  const std::string refused = CheckWritableRegularFile(path);
  if (!refused.empty()) return refused;
  const std::size_t slash = path.rfind('/');
  // rename cannot cross file systems, hence the same folder: "out/a.bin" gives
  // "out/.partial-XXXXXX", and "a.bin" gives "./.partial-XXXXXX".
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string temporary = folder + (slash == std::string::npos ? "/" : "") + ".partial-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  std::string error;
  // write may take less than asked: if 4 of 10 bytes go first, the next call starts at 4 with 6
  // left.
  for (std::size_t at = 0; at < bytes.size() && error.empty();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = std::strerror(errno);
    else at += static_cast<std::size_t>(n);
  }
  // mkostemp makes the file 0600; the output is for the user as any other file they write.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A umask of 022 gives 0644 here.
  if (error.empty() && ::fchmod(fd, 0666 & ~mask) != 0) error = std::strerror(errno);
  // Closed even after an earlier error, whose text is kept.
  if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
  if (error.empty() && ::rename(temporary.c_str(), path.c_str()) != 0) error = std::strerror(errno);
  if (!error.empty()) ::unlink(temporary.c_str());
  return error;
}

}  // namespace varnholt::files
