// The firmware image buffer: the whole file in memory, and the model name
// derived from its first eight bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace varnholt {

inline constexpr std::size_t MODEL_TAG_FIELD = 8;
inline constexpr char MODEL_TAG[] = "MQ4725";
inline constexpr char MODEL_DISPLAY_NAME[] = "Varnholt 7341-QT";
inline constexpr char MODEL_NONE[] = "NULL";

enum class LoadStatus {
  Loaded,       // the file replaced the image
  Empty,        // read no bytes; the earlier image stays
  OpenFailed,   // missing, no access, a directory; the earlier image stays
  ReadFailed,   // error while reading; the earlier image stays
  TooLarge,     // 4 GiB or more; the earlier image stays
  OutOfMemory,  // no buffer for the image; no image is held afterwards
};

struct LoadResult {
  LoadStatus status = LoadStatus::OpenFailed;
  std::string message;  // for people: the cause, with the path; empty when Loaded
  int errorNumber = 0;  // the system's code where it gave one (errno; GetLastError on Windows)
  bool ok() const { return status == LoadStatus::Loaded; }
};

class ImageBuffer {
 public:
  // Reads the whole file. Only a read of at least one byte replaces the image.
  LoadResult LoadFile(const std::string& path);
  // Takes bytes already in memory (tests, generated images); same rules.
  LoadResult LoadBytes(const std::uint8_t* bytes, std::size_t length);
  void ReleaseImage();

  bool HasImage() const { return m_pImageData != nullptr; }
  const std::uint8_t* Data() const { return m_pImageData.get(); }
  std::uint32_t Length() const { return HasImage() ? m_nImageLength : 0; }

 private:
  std::unique_ptr<std::uint8_t[]> m_pImageData;
  std::uint32_t m_nImageLength = 0;
};

// The model field's text: the tag bytes up to the first zero, upper-cased,
// with the known tag replaced by its display name; decoded to UTF-8.
std::string DeriveModelName(const std::uint8_t* bytes, std::size_t length);

// "0x%X" of a length, as the length fields show it.
std::string FormatLengthText(std::uint32_t length);

}  // namespace varnholt
