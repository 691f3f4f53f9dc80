// Loading a firmware image file into memory, and the model name shown for it.
#include "image/image_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "files/regular_file.h"
#include "files/system_error.h"
#include "text/outside_text.h"

namespace varnholt {

namespace {

// The length is held in 32 bits, so a file must stay below 4 GiB.
constexpr std::uint64_t MAX_IMAGE_LENGTH = 0xFFFFFFFFu;
// First buffer for files that report no size (/proc and the like).
constexpr std::size_t INITIAL_READ_CAPACITY = 64 * 1024;

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

LoadResult Refusal(LoadStatus status, std::string message, int error = 0) {
  LoadResult result;
  result.status = status;
  result.message = std::move(message);
  result.errorNumber = error;
  return result;
}

LoadResult TooLargeRefusal(const std::string& what, std::uint64_t length) {
  return Refusal(LoadStatus::TooLarge, what + " is too large (at least " + std::to_string(length) +
                                           " bytes); an image must be smaller than 4 GiB");
}

LoadResult NoMemoryRefusal(const std::string& what, std::uint64_t length) {
  return Refusal(LoadStatus::OutOfMemory,
                 "not enough memory for " + std::to_string(length) + " bytes of " + what, ENOMEM);
}

struct ReadOutcome {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::uint64_t count = 0;
  LoadResult error;  // Loaded while the read went well
};

// Reads until end of file. The size the system reports is only a first guess:
// the file may shrink or grow while we read, so we take what the reads deliver
// and stop at the length limit.
ReadOutcome ReadWhole(const files::RegularFile& file, std::uint64_t sizeHint, const std::string& what) {
  ReadOutcome out;
  out.error.status = LoadStatus::Loaded;
  // One byte more than the hint, so a file of the expected size ends in one pass.
  std::uint64_t capacity = sizeHint == 0 ? INITIAL_READ_CAPACITY : sizeHint + 1;
  out.bytes.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(capacity)]);
  if (!out.bytes) {
    out.error = NoMemoryRefusal(what, capacity);
    return out;
  }
  for (;;) {
    if (out.count == capacity) {
      if (capacity > MAX_IMAGE_LENGTH) {
        out.error = TooLargeRefusal(what, out.count);
        return out;
      }
      const std::uint64_t grown = std::min<std::uint64_t>(capacity * 2, MAX_IMAGE_LENGTH + 1);
      std::unique_ptr<std::uint8_t[]> bigger(
          new (std::nothrow) std::uint8_t[static_cast<std::size_t>(grown)]);
      if (!bigger) {
        out.error = NoMemoryRefusal(what, grown);
        return out;
      }
      std::memcpy(bigger.get(), out.bytes.get(), out.count);
      out.bytes = std::move(bigger);
      capacity = grown;
    }
    std::string why;
    int error = 0;
    const std::ptrdiff_t got =
        file.ReadAt(out.count, out.bytes.get() + out.count, static_cast<std::size_t>(capacity - out.count), why, &error);
    if (got < 0) {
      out.error = Refusal(LoadStatus::ReadFailed, "cannot read " + what + ": " + why, error);
      return out;
    }
    if (got == 0) return out;
    out.count += static_cast<std::uint64_t>(got);
  }
}

}  // namespace

LoadResult ImageBuffer::LoadFile(const std::string& path) {
  const std::string what = Quoted(path);
  // Only a regular file: a FIFO would wait for a writer, a device never end.
  const files::RegularFile::Opened opened = files::RegularFile::Open(path);
  if (!opened.file && opened.notRegular) {
    std::string message = "cannot load " + what + ": " + opened.error;
    if (opened.systemError != 0) message += " (" + files::SystemErrorText(opened.systemError) + ")";
    return Refusal(LoadStatus::OpenFailed, std::move(message), opened.systemError);
  }
  if (!opened.file) {
    return Refusal(LoadStatus::OpenFailed, "cannot open " + what + ": " + opened.error, opened.systemError);
  }
  std::string why;
  const std::optional<std::uint64_t> size = opened.file->Size(why);
  if (!size) return Refusal(LoadStatus::OpenFailed, "cannot examine " + what + ": " + why);
  const std::uint64_t reported = *size;
  if (reported > MAX_IMAGE_LENGTH) return TooLargeRefusal(what, reported);

  ReadOutcome read = ReadWhole(*opened.file, reported, what);
  if (!read.error.ok()) {
    // Without memory for the new image the earlier one goes too: a later update
    // must not send firmware other than the one the operator chose last.
    if (read.error.status == LoadStatus::OutOfMemory) ReleaseImage();
    return read.error;
  }
  if (read.count == 0) return Refusal(LoadStatus::Empty, what + " is empty");

  m_pImageData = std::move(read.bytes);
  m_nImageLength = static_cast<std::uint32_t>(read.count);
  return LoadResult{LoadStatus::Loaded, {}, 0};
}

LoadResult ImageBuffer::LoadBytes(const std::uint8_t* bytes, std::size_t length) {
  const std::string what = "the image";
  if (length == 0) return Refusal(LoadStatus::Empty, what + " is empty");
  if (length > MAX_IMAGE_LENGTH) return TooLargeRefusal(what, length);
  std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[length]);
  if (!copy) {
    ReleaseImage();  // as for a file: never keep an image the operator replaced
    return NoMemoryRefusal(what, length);
  }
  std::memcpy(copy.get(), bytes, length);
  m_pImageData = std::move(copy);
  m_nImageLength = static_cast<std::uint32_t>(length);
  return LoadResult{LoadStatus::Loaded, {}, 0};
}

void ImageBuffer::ReleaseImage() {
  m_pImageData.reset();
  m_nImageLength = 0;
}

std::string DeriveModelName(const std::uint8_t* bytes, std::size_t length) {
  const std::size_t field = length < MODEL_TAG_FIELD ? length : MODEL_TAG_FIELD;
  std::string text;
  for (std::size_t i = 0; i < field && bytes[i] != 0; ++i) {
    char c = static_cast<char>(bytes[i]);
    // Only a to z: the tag is ASCII, and other bytes are shown as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    text.push_back(c);
  }
  if (text == MODEL_TAG) return MODEL_DISPLAY_NAME;
  return DecodeOutsideText(text);
}

std::string FormatLengthText(std::uint32_t length) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(length));
  return text;
}

}  // namespace varnholt
