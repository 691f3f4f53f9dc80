// Reading and appending the history file with plain POSIX calls.
#include "history/history_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace varnholt::history {

namespace {

std::string Why(const std::string& what, const std::string& path, int error) {
  // O_NOFOLLOW's own words ("too many levels of symbolic links") hide the cause.
  if (error == ELOOP) return what + " " + path + ": it is a symbolic link, which the history never follows";
  return what + " " + path + ": " + std::strerror(error);
}

// Makes the missing parents (as mkdir -p does) and the last folder with 0700;
// the parents are the user's own state folders, the last one is ours.
bool MakeFolders(const std::string& folder, std::string& why) {
  for (std::size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      why = Why("cannot create", part, errno);
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// The history file, opened for reading or appending in the same guarded way:
// neither our folder nor the file may be a symbolic link, and anything but a
// regular file (a FIFO would block us forever, a device may act on being
// opened) is refused before a byte is read or written. On failure returns
// -1 with why set, and error holds errno when a call failed.
int OpenHistoryFile(const std::string& folder, const std::string& path, int flags, const char* what,
                    std::string& why, int& error) {
  error = 0;
  const Descriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    error = errno;
    // O_DIRECTORY says ENOTDIR before O_NOFOLLOW gets to say ELOOP.
    struct stat link {};
    if (error == ENOTDIR && lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) error = ELOOP;
    why = Why(what, folder, error);
    return -1;
  }
  const int fd = openat(dir.get(), HISTORY_FILE_NAME, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno;
    why = Why(what, path, error);
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    why = what + std::string(" ") + path + ": not a regular file";
    return -1;
  }
  return fd;
}

// One write(2) per line on an O_APPEND descriptor; empty on success.
std::string WriteLine(int fd, const std::string& line, const std::string& path) {
  ssize_t written;
  do {
    written = write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return Why("cannot write", path, errno);
  if (static_cast<std::size_t>(written) != line.size()) return "cannot write " + path + ": the disk is full";
  return {};
}

}  // namespace

std::string DefaultHistoryFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/" + HISTORY_FOLDER_NAME;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/" + HISTORY_FOLDER_NAME;
  return {};
}

std::string MakeStateFolders(const std::string& folder) {
  std::string why;
  MakeFolders(folder, why);
  return why;
}

std::string HistoryFile::Path() const { return m_folder + "/" + HISTORY_FILE_NAME; }

std::string HistoryFile::Append(const UpdateRecord& record) const {
  if (m_folder.empty() || m_folder[0] != '/') return "no state folder: neither XDG_STATE_HOME nor HOME is set";
  std::string why;
  if (!MakeFolders(m_folder, why)) return why;
  int error = 0;
  const Descriptor file(OpenHistoryFile(m_folder, Path(), O_RDWR | O_APPEND | O_CREAT, "cannot open", why, error));
  if (file.get() < 0) return why;

  const std::string line = EncodeRecord(record);
  why = WriteLine(file.get(), line, Path());
  if (!why.empty()) return why;
  // A line cut short (a crash, a full disk) must not swallow ours. Only once
  // ours has landed are the bytes before it settled: a look at the end
  // beforehand races with a writer cut off in between. Glued onto a
  // fragment, the line is written again on a line of its own; the glued
  // copy is skipped as damaged with the fragment.
  const off_t end = lseek(file.get(), 0, SEEK_CUR);
  const auto size = static_cast<off_t>(line.size());
  char before = '\n';
  if (end > size && pread(file.get(), &before, 1, end - size - 1) == 1 && before != '\n')
    return WriteLine(file.get(), "\n" + line, Path());
  return {};
}

ReadResult HistoryFile::Read() const {
  ReadResult result;
  std::string why;
  int error = 0;
  const Descriptor file(OpenHistoryFile(m_folder, Path(), O_RDONLY, "cannot read", why, error));
  if (file.get() < 0) {
    result.missing = error == ENOENT;
    result.unreadable = !result.missing;
    if (result.unreadable) result.warnings.push_back(why);
    return result;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.warnings.push_back(Why("cannot read", Path(), errno));
      result.unreadable = true;
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream in(text);
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    if (std::optional<UpdateRecord> record = DecodeRecord(line)) {
      result.records.push_back(std::move(*record));
    } else {
      result.warnings.push_back(Path() + " line " + std::to_string(number) + " is damaged; skipped");
    }
  }
  return result;
}

}  // namespace varnholt::history
