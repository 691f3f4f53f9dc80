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

}  // namespace

std::string DefaultHistoryFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/" + HISTORY_FOLDER_NAME;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/" + HISTORY_FOLDER_NAME;
  return {};
}

std::string HistoryFile::Path() const { return m_folder + "/" + HISTORY_FILE_NAME; }

std::string HistoryFile::Append(const UpdateRecord& record) const {
  if (m_folder.empty() || m_folder[0] != '/') return "no state folder: neither XDG_STATE_HOME nor HOME is set";
  std::string why;
  if (!MakeFolders(m_folder, why)) return why;
  // Our own folder must be a folder, not a link someone put there.
  const Descriptor folder(open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return Why("cannot open", m_folder, errno);
  const Descriptor file(
      openat(folder.get(), HISTORY_FILE_NAME, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return Why("cannot open", Path(), errno);
  struct stat info {};
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return Path() + " is not a regular file";

  std::string line = EncodeRecord(record);
  // A line cut short (a crash, a full disk) must not swallow this one: start
  // on a line of our own. A line cut short is skipped when read.
  char last = '\n';
  if (info.st_size > 0 && pread(file.get(), &last, 1, info.st_size - 1) == 1 && last != '\n') line.insert(0, 1, '\n');
  ssize_t written;
  do {
    written = write(file.get(), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return Why("cannot write", Path(), errno);
  if (static_cast<std::size_t>(written) != line.size()) return "cannot write " + Path() + ": the disk is full";
  return {};
}

ReadResult HistoryFile::Read() const {
  ReadResult result;
  const Descriptor probe(open(Path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (probe.get() < 0) {
    if (errno == ENOENT) result.missing = true;
    else result.warnings.push_back(Why("cannot read", Path(), errno));
    result.unreadable = !result.missing;
    return result;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(probe.get(), buffer, sizeof buffer);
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
