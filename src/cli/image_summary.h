// The image as `update`, `info` and `station` show and record it.
#pragma once

#include <cstdint>
#include "cli/output_stream.h"
#include <string>

#include "history/history_record.h"

namespace varnholt {
class ImageBuffer;
}

namespace varnholt::cli {

struct ImageSummary {
  std::uint32_t length = 0;
  std::string lengthText;
  std::string model;
  std::string sha256;
};

ImageSummary Summarise(const ImageBuffer& image);
// The three lines people read, or the `image` event.
void PrintSummary(const ImageSummary& s, bool json, OutputStream* out);
// The path is opened as the bytes given; the message shows it decoded.
bool LoadImage(ImageBuffer& image, const std::string& path, OutputStream* err);
// False, with the reason on err, when expectSha256 is set and is not the image's.
bool MatchesExpectedSha256(const ImageSummary& s, const std::string& expectSha256, OutputStream* err);
// What the history keeps of the image: the path absolute, so that the history
// still names the file when read elsewhere, and decoded, as a file name is bytes.
history::ImageFacts FactsOf(const std::string& path, const ImageSummary& s);

}  // namespace varnholt::cli
