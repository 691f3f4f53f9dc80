// A folder held open, and the files in it named relative to it: the
// history and the recorder never reach a file through a symbolic link or a
// junction, never meet a FIFO or a device, and tell their own file from
// another by identity. POSIX: openat and O_NOFOLLOW. Windows: handles that
// share read, write and delete (a reader never meets a sharing violation),
// reparse points refused, long paths allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnholt::files {

// Which file a handle or a name is, whatever it is called.
struct FileId {
  std::uint64_t device = 0;  // st_dev; the volume serial number
  std::uint64_t low = 0;     // st_ino; the file id's two halves
  std::uint64_t high = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// What a name is, not following a link.
enum class EntryKind { Missing, Regular, Folder, Link, Fifo, Device, Socket, Other, Unknown };

// "a symbolic link" (POSIX), "a symbolic link or junction" (Windows), "a
// FIFO (named pipe)", "a folder"...: for "PATH is ..." sentences.
const char* Describe(EntryKind kind);

// Why a call on a folder or a file failed: the kind callers act on, and the
// reason as one sentence without the path (the caller names it).
struct FileError {
  enum class Kind { None, Missing, Taken, Link, NotRegular, NotFolder, InUse, Other };
  Kind kind = Kind::None;
  std::string why;
  int code = 0;  // the system's error, 0 when the refusal is ours
  explicit operator bool() const { return kind != Kind::None; }
};

// One open file; closed when it goes. Errors come back as one sentence
// without the path (the caller names it).
class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool IsOpen() const;
  // False when the system reports a failed write only now (NFS, a full
  // disk): LastSystemError() says why. Closing a closed handle is true.
  bool Close();

  // All of bytes in one system write, so that appenders in other processes
  // never interleave with it; false with why on a short or failed write.
  bool WriteAll(std::string_view bytes, std::string& error);
  // One system write of up to size bytes: what it took, or -1 with
  // LastSystemError() set. For writers that loop on their own.
  long Write(const char* bytes, std::size_t size);
  // Up to size bytes at the current position / at offset; 0 at the end; -1 with why.
  std::ptrdiff_t Read(std::uint8_t* into, std::size_t size, std::string& error);
  std::ptrdiff_t ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t size, std::string& error) const;
  // Where the next write went to; for an append, just past the last one.
  std::optional<std::uint64_t> Position() const;

  std::optional<FileId> Id() const;
  // Exclusive and advisory in effect: on Windows the lock covers one byte
  // far past any data, so readers still read the file.
  bool TryLock();
  void Unlock();
  // The hidden attribute on Windows; nothing on POSIX, where the name says it.
  void SetHidden(bool hidden);

  // The descriptor (POSIX) or HANDLE (Windows), for the platform files.
  std::intptr_t Native() const { return m_native; }
  explicit FileHandle(std::intptr_t native) : m_native(native) {}

 private:
  std::intptr_t m_native = -1;
};

class Folder {
 public:
  struct Opened {
    std::unique_ptr<Folder> folder;
    FileError error;
  };
  // Refuses a folder that is itself a symbolic link or junction (Link),
  // unless followLink: a folder named by the user may be reached through one.
  static Opened Open(const std::string& path, bool followLink = false);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::string& Path() const { return m_path; }
  // Path joined with name, in the system's own separator, for messages.
  std::string Shown(std::string_view name) const;

  // Every name in the folder but . and ..; empty with why in error.
  std::vector<std::string> Names(std::string& error) const;
  // What name is, not following a link; Unknown with why when it cannot be told.
  EntryKind KindOf(const std::string& name, std::string& why) const;
  std::optional<FileId> IdOf(const std::string& name) const;

  // A new file only this user may read (0600; on Windows the folder's own
  // access rules); Taken when the name is. hidden: on Windows the hidden
  // attribute, as a leading dot hides it on POSIX.
  FileHandle CreateNew(const std::string& name, bool hidden, FileError& error) const;
  // For appending (and reading back), created (0600) when missing; a name
  // that is not a regular file (a link, a FIFO, a folder) is refused, never
  // followed.
  FileHandle OpenAppend(const std::string& name, FileError& error) const;
  // For reading; never waits on a FIFO; refuses what is not a regular file.
  FileHandle OpenRead(const std::string& name, FileError& error) const;

  bool Remove(const std::string& name, FileError& error) const;
  // Replaces to when it exists; the file may be open (and locked) by us.
  // InUse when another program holds to open (Windows).
  bool Rename(const std::string& from, const std::string& to, FileError& error) const;

 private:
  Folder(std::string path, std::intptr_t native) : m_path(std::move(path)), m_native(native) {}
  std::string m_path;
  std::intptr_t m_native;
};

// Makes the missing parents and the folder itself (POSIX: the last one
// 0700). Empty on success, else one sentence naming the folder.
std::string MakeFolders(const std::string& path);

// Which file path is, following links; nothing when it cannot be opened.
std::optional<FileId> IdOfPath(const std::string& path);

// What path is, not following a last link (Windows: CON, NUL, \\.\...
// are a Device wherever they are); Unknown with why when it cannot be told.
EntryKind KindOfPath(const std::string& path, std::string& why);

// For names that must differ between processes.
std::uint64_t CurrentProcessId();

}  // namespace varnholt::files
