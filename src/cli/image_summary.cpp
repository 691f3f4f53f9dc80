// Loading, hashing and describing the image for the command-line tool.
#include "cli/image_summary.h"

#include <filesystem>
#include <utility>

#include "cli/json_events.h"
#include "files/native_path.h"
#include "image/image_buffer.h"
#include "image/image_identity.h"
#include "text/outside_text.h"

namespace varnholt::cli {

// The values are placed by position, so their order must follow the fields of ImageSummary. Only
// the two strings are moved out of the local identity; length stays readable for both of its uses.
ImageSummary Summarise(const ImageBuffer& image) {
  ImageIdentity identity = IdentifyImage(image);
  return {identity.length, FormatLengthText(identity.length), std::move(identity.model), std::move(identity.sha256)};
}

void PrintSummary(const ImageSummary& s, bool json, OutputStream* out) {
  if (json) {
    EmitJson(out, {{"event", "image"},
                   {"length", s.length},
                   {"length_text", s.lengthText},
                   {"model", s.model},
                   {"sha256", s.sha256}});
    return;
  }
  Print(out, "File Length: %s (%u bytes)\nDevice Model: %s\nSHA-256: %s\n", s.lengthText.c_str(), s.length,
        ForTerminal(s.model).c_str(), s.sha256.c_str());
}

bool LoadImage(ImageBuffer& image, const std::string& path, OutputStream* err) {
  const LoadResult result = image.LoadFile(path);
  if (result.ok()) return true;
  Print(err, "varnholt-updater-cli: cannot load image: %s\n",
        ForTerminal(DecodeOutsideText(result.message)).c_str());
  return false;
}

// An empty expectSha256 means no check was asked for. The comparison is of plain text, letter case
// included. The message says that nothing was sent, so a caller has to run this before any
// transfer.
bool MatchesExpectedSha256(const ImageSummary& s, const std::string& expectSha256, OutputStream* err) {
  if (expectSha256.empty() || s.sha256 == expectSha256) return true;
  Print(err, "varnholt-updater-cli: the image's SHA-256 is %s, but --expect-sha256 wants %s; nothing was sent\n",
        s.sha256.c_str(), expectSha256.c_str());
  return false;
}

history::ImageFacts FactsOf(const std::string& path, const ImageSummary& s) {
  std::error_code ignored;
  // Given an error code, absolute() returns an empty path on failure instead of throwing, and the
  // path is then recorded as given. On POSIX, fw.bin with /work as the current folder becomes
  // /work/fw.bin.
  const std::string absolutePath = files::Utf8Of(std::filesystem::absolute(files::PathOf(path), ignored));
  return {DecodeOutsideText(absolutePath.empty() ? path : absolutePath), s.length, s.model, s.sha256};
}

}  // namespace varnholt::cli
