// Files read by the recording tools (recordings, captures, images): only a
// regular file is taken, so that a FIFO, a device or a folder is refused
// with a sentence instead of waiting forever or never ending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varnholt::recording {

class RegularFile {
 public:
  struct Opened {
    std::shared_ptr<const RegularFile> file;
    std::string error;  // "not a regular file", or the system's reason
  };
  // Never waits on the path: a FIFO with no writer is refused like a folder.
  static Opened Open(const std::string& path);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // Up to size bytes from offset; 0 at the end; -1 with why in error.
  std::ptrdiff_t ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t size, std::string& error) const;

 private:
  explicit RegularFile(int fd) : m_fd(fd) {}
  int m_fd;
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

}  // namespace varnholt::recording
