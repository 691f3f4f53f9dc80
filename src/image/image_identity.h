// What names an image wherever it is shown or recorded: its length, its model
// and its SHA-256, computed in this one place.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace varnholt {

class ImageBuffer;

struct ImageIdentity {
  std::uint32_t length = 0;
  std::string model;   // as DeriveModelName gives it
  std::string sha256;  // lower-case hex, 64 digits
};

// Reads every byte once: about a second per GiB, so front ends call it off
// their window's thread. Safe to call from several threads at once.
ImageIdentity IdentifyImage(const ImageBuffer& image);
// Bytes put together elsewhere (an imported capture). An image is below
// 4 GiB; a longer span reports UINT32_MAX as its length.
ImageIdentity IdentifyImage(std::span<const std::uint8_t> bytes);

}  // namespace varnholt
