// Files read whole or from an offset (recordings, captures, images): only a
// regular file is taken, so that a FIFO, a device or a folder is refused
// with a sentence instead of waiting forever or never ending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnholt::files {

class RegularFile {
 public:
  struct Opened {
    std::shared_ptr<const RegularFile> file;
    std::string error;     // "not a regular file", or the system's reason
    int systemError = 0;   // the code behind error (errno; GetLastError), 0 when none
    bool notRegular = false;  // it opened, or would, but is no regular file
  };
  // Never waits on the path: a FIFO with no writer is refused like a folder.
  // Shared for reading, writing and deleting, so no other program is held up.
  static Opened Open(const std::string& path);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // Up to size bytes from offset; 0 at the end; -1 with why in error (and
  // the system's code in *systemError when asked). Safe from several threads.
  std::ptrdiff_t ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t size, std::string& error,
                        int* systemError = nullptr) const;
  // The length the system reports now; nothing with why in error. Only a
  // hint: the file may change while it is read.
  std::optional<std::uint64_t> Size(std::string& error) const;

 private:
  explicit RegularFile(std::intptr_t native) : m_native(native) {}
  std::intptr_t m_native;  // descriptor (POSIX) or HANDLE (Windows)
};

struct WholeFile {
  std::vector<std::uint8_t> bytes;
  std::string error;  // without the path
};
// The whole of a regular file of at most maxBytes.
WholeFile ReadRegularFile(const std::string& path, std::size_t maxBytes);

// Empty when path is missing or a regular file; else why it cannot be
// written over ("not a regular file"): a FIFO would hold the writer forever.
std::string CheckWritableRegularFile(const std::string& path);
// Writes bytes to a temporary beside path and renames it over path, so that
// no reader sees half a file and nothing but a regular file is replaced.
// Empty on success, else why not.
std::string ReplaceRegularFile(const std::string& path, const std::string& bytes);

}  // namespace varnholt::files
