// Folders and files on POSIX: openat relative to a folder descriptor,
// O_NOFOLLOW and O_NONBLOCK on every open, flock for the lock.
#include "files/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "files/system_error.h"

namespace varnholt::files {

namespace {

// Does the work behind FileHandle and Folder with POSIX calls on plain descriptors, which m_native
// holds widened to intptr_t. Folder::Open yields a descriptor for the folder, and the Folder
// methods pass names relative to it, so renaming the folder does not redirect them. OpenAppend and
// OpenRead go through OpenRegular, which hands back a FileHandle owning its descriptor. Failures
// are read from errno, which has to happen before another call can change it.
int Fd(std::intptr_t native) { return static_cast<int>(native); }

// Keeps the number itself in code beside the kind callers act on. ENOENT gives Missing with the
// system's text, while ELOOP gives Link with "it is a symbolic link". EISDIR is first filed under
// Other and then overridden.
FileError Failed(int code) {
  FileError error;
  error.code = code;
  error.kind = code == ENOENT   ? FileError::Kind::Missing
               : code == EEXIST ? FileError::Kind::Taken
               : code == ELOOP  ? FileError::Kind::Link
               : code == ENOTDIR ? FileError::Kind::NotFolder
                                 : FileError::Kind::Other;
  // O_NOFOLLOW's own words ("too many levels of symbolic links") hide the cause.
  error.why = code == ELOOP ? std::string("it is ") + Describe(EntryKind::Link) : SystemErrorText(code);
  // A folder opened for writing: the same refusal as a folder opened for reading.
  if (code == EISDIR) {
    error.kind = FileError::Kind::NotRegular;
    error.why = "not a regular file";
  }
  return error;
}

// Link comes out only when the mode was read without following links, as KindOf and KindOfPath
// read it.
EntryKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISLNK(mode)) return EntryKind::Link;
  if (S_ISFIFO(mode)) return EntryKind::Fifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return EntryKind::Device;
  if (S_ISSOCK(mode)) return EntryKind::Socket;
  return EntryKind::Other;
}

// An inode number is unique only within its device, so both are kept; high stays 0 and never
// decides a comparison.
FileId IdOfStat(const struct stat& info) {
  return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), 0};
}

// An open that never follows a last link and never waits on a FIFO; only
// a regular file is kept.
FileHandle OpenRegular(int folder, const std::string& name, int flags, FileError& error) {
  error = {};
  int fd = -1;
  do {
    // O_NONBLOCK lets a FIFO open at once, so that fstat can refuse it below. The 0600 counts only
    // when flags hold O_CREAT, as OpenAppend's do.
    fd = openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = Failed(errno);
    return {};
  }
  // The handle owns the descriptor from here, so the refusal below closes it on return.
  FileHandle file(fd);
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error.kind = FileError::Kind::NotRegular;
    error.why = "not a regular file";
    return {};
  }
  return file;
}

}  // namespace

// Declared in folder.cpp rather than in the header, so a new name or parameter here has to be
// matched there.
const char* LinkNoun() { return "a symbolic link"; }

bool FileHandle::IsOpen() const { return m_native >= 0; }

bool FileHandle::Close() {
  if (m_native < 0) return true;
  // m_native becomes -1 before close runs, so a failing close is not tried again on a number the
  // system may have given to another file. The destructor and move assignment drop the result; a
  // caller who wants it calls Close first.
  return close(Fd(std::exchange(m_native, -1))) == 0;
}

bool FileHandle::WriteAll(std::string_view bytes, std::string& error) {
  const long written = Write(bytes.data(), bytes.size());
  if (written < 0) {
    error = SystemErrorText(errno);
    return false;
  }
  // A short write is not continued: the rest would be a second write, and another appender could
  // land between the two.
  if (static_cast<std::size_t>(written) != bytes.size()) {
    error = "the disk is full";
    return false;
  }
  return true;
}

long FileHandle::Write(const char* bytes, std::size_t size) {
  ssize_t written = 0;
  do {
    written = write(Fd(m_native), bytes, size);
  } while (written < 0 && errno == EINTR);
  return static_cast<long>(written);
}

std::ptrdiff_t FileHandle::Read(std::uint8_t* into, std::size_t size, std::string& error) {
  ssize_t n = 0;
  do {
    n = read(Fd(m_native), into, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) error = SystemErrorText(errno);
  return n;
}

// pread leaves the handle's position alone, so ReadAt does not disturb a run of Read calls.
std::ptrdiff_t FileHandle::ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t size,
                                  std::string& error) const {
  ssize_t n = 0;
  do {
    n = pread(Fd(m_native), into, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) error = SystemErrorText(errno);
  return n;
}

std::optional<std::uint64_t> FileHandle::Position() const {
  const off_t at = lseek(Fd(m_native), 0, SEEK_CUR);
  if (at < 0) return std::nullopt;
  return static_cast<std::uint64_t>(at);
}

// Asked of the descriptor, so the answer survives a rename. Compared with Folder::IdOf, it tells
// whether a name still leads to this file.
std::optional<FileId> FileHandle::Id() const {
  struct stat info {};
  if (fstat(Fd(m_native), &info) != 0) return std::nullopt;
  return IdOfStat(info);
}

// flock ties the lock to the open file, not to the process: a second open of the same file is
// refused even in this process.
bool FileHandle::TryLock() {
  int rc = 0;
  do {
    rc = flock(Fd(m_native), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void FileHandle::Unlock() { flock(Fd(m_native), LOCK_UN); }

void FileHandle::SetHidden(bool) {}

Folder::Opened Folder::Open(const std::string& path, bool followLink) {
  Opened opened;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    // Saved first, because the lstat below can overwrite errno.
    int code = errno;
    // O_DIRECTORY says ENOTDIR before O_NOFOLLOW gets to say ELOOP.
    struct stat link {};
    if (!followLink && code == ENOTDIR && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) code = ELOOP;
    opened.error = Failed(code);
    return opened;
  }
  // The constructor is private, so make_unique could not reach it.
  opened.folder.reset(new Folder(path, fd));
  return opened;
}

Folder::~Folder() { close(Fd(m_native)); }

std::string Folder::Shown(std::string_view name) const {
  std::string shown = m_path;
  if (shown.empty() || shown.back() != '/') shown += '/';
  return shown.append(name);
}

std::vector<std::string> Folder::Names(std::string& error) const {
  std::vector<std::string> names;
  // A listing of its own: the folder's descriptor keeps no reading position for the next one.
  const int listing = openat(Fd(m_native), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // On success the stream owns listing and closedir closes it; only a failed fdopendir leaves it
  // to be closed by hand.
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (dir == nullptr) {
    error = SystemErrorText(errno);
    if (listing >= 0) close(listing);
    return names;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

EntryKind Folder::KindOf(const std::string& name, std::string& why) const {
  struct stat info {};
  // Only ENOENT counts as Missing; another failure, such as a denied search, leaves the question
  // open and fills why.
  if (fstatat(Fd(m_native), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryKind::Missing;
    why = SystemErrorText(errno);
    return EntryKind::Unknown;
  }
  return KindOfMode(info.st_mode);
}

// A link gives its own identity here, whereas IdOfPath gives that of its target.
std::optional<FileId> Folder::IdOf(const std::string& name) const {
  struct stat info {};
  if (fstatat(Fd(m_native), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return IdOfStat(info);
}

FileHandle Folder::CreateNew(const std::string& name, bool, FileError& error) const {
  error = {};
  // O_EXCL makes the check and the creation one step, and a name held by a dangling link is Taken
  // too. The file is new, so its kind needs no check.
  const int fd = openat(Fd(m_native), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = Failed(errno);
    return {};
  }
  return FileHandle(fd);
}

FileHandle Folder::OpenAppend(const std::string& name, FileError& error) const {
  return OpenRegular(Fd(m_native), name, O_RDWR | O_APPEND | O_CREAT, error);
}

FileHandle Folder::OpenRead(const std::string& name, FileError& error) const {
  return OpenRegular(Fd(m_native), name, O_RDONLY, error);
}

bool Folder::Remove(const std::string& name, FileError& error) const {
  if (unlinkat(Fd(m_native), name.c_str(), 0) == 0) return true;
  error = Failed(errno);
  return false;
}

// The switch is atomic: to names either the old file or the new one, and handles open on the old
// one keep it.
bool Folder::Rename(const std::string& from, const std::string& to, FileError& error) const {
  if (renameat(Fd(m_native), from.c_str(), Fd(m_native), to.c_str()) == 0) return true;
  error = Failed(errno);
  return false;
}

// Starting the search at 1 skips a leading slash. "/a/b" makes "/a", then "/a/b"; in "a//b" the
// part "a/" ends in a slash and is passed over. A part that exists is accepted, so repeating the
// call is harmless.
std::string MakeFolders(const std::string& path) {
  // The parents are the user's own state folders, the last one is ours: 0700 serves both.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && part.back() != '/' && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return "cannot create " + part + ": " + Failed(errno).why;
    }
    if (slash == std::string::npos) return {};
  }
}

std::optional<FileId> IdOfPath(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return IdOfStat(info);
}

EntryKind KindOfPath(const std::string& path, std::string& why) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return EntryKind::Missing;
    why = SystemErrorText(errno);
    return EntryKind::Unknown;
  }
  return KindOfMode(info.st_mode);
}

std::uint64_t CurrentProcessId() { return static_cast<std::uint64_t>(getpid()); }

}  // namespace varnholt::files
