// UTF-8 paths to std::filesystem and back, through char8_t on every platform.
#include "files/native_path.h"

namespace varnholt::files {

std::filesystem::path PathOf(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace varnholt::files
