// What RegularFile does the same way on every platform.
#include "files/regular_file.h"

namespace varnholt::files {

// Reads a file from start to end in blocks of up to 64 KiB, using the count of bytes gathered so
// far as the next offset, until a read returns 0. On failure the gathered bytes are dropped and
// the reason is returned.
WholeFile ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  const RegularFile::Opened opened = RegularFile::Open(path);
  if (!opened.file) return {{}, opened.error};
  WholeFile whole;
  std::uint8_t buffer[65536];
  for (;;) {
    const std::ptrdiff_t n = opened.file->ReadAt(whole.bytes.size(), buffer, sizeof buffer, whole.error);
    if (n < 0) return {{}, whole.error};
    if (n == 0) return whole;
    // Checked before the append, so a file of exactly maxBytes still passes.
    if (whole.bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
      return {{}, "larger than " + std::to_string(maxBytes / (1024 * 1024)) + " MiB, far beyond what it should hold"};
    }
    whole.bytes.insert(whole.bytes.end(), buffer, buffer + n);
  }
}

}  // namespace varnholt::files
