// The image's identity, with SHA-256 from libgcrypt: the only part of the
// program that uses a crypto library.
#include "image/image_identity.h"

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "image/image_buffer.h"

namespace varnholt {

namespace {

constexpr std::size_t SHA256_BYTES = 32;

// A library whose setup fails cannot say what an image is; history and
// "already done" decisions would be wrong, so the program stops, saying why.
[[noreturn]] void CryptoUnusable(const std::string& why) {
  std::fprintf(stderr, "varnholt: libgcrypt cannot be used: %s\n", why.c_str());
  std::abort();
}

// libgcrypt is set up once per process, before its first use; when the
// program around it has already done so, that setup stands.
void InitialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The library in use must be at least the one we were built against.
    if (!gcry_check_version(GCRYPT_VERSION)) {
      CryptoUnusable(std::string("version ") + gcry_check_version(nullptr) + " is older than " + GCRYPT_VERSION +
                     ", which this program was built with");
    }
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
    // Hashes of firmware and, later, public-key checks hold no secrets: no
    // locked memory, and so none of its warnings when it is not granted.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
  InitialiseOnce();
  std::array<unsigned char, SHA256_BYTES> digest{};
  gcry_buffer_t buffer{};
  buffer.data = const_cast<std::uint8_t*>(bytes.data());  // only read
  buffer.len = bytes.size();
  const gcry_error_t error = gcry_md_hash_buffers(GCRY_MD_SHA256, 0, digest.data(), &buffer, 1);
  if (error) CryptoUnusable(gcry_strerror(error));
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * SHA256_BYTES);
  for (const unsigned char byte : digest) {
    hex.push_back(DIGITS[byte >> 4]);
    hex.push_back(DIGITS[byte & 0x0F]);
  }
  return hex;
}

}  // namespace

ImageIdentity IdentifyImage(std::span<const std::uint8_t> bytes) {
  const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
  return {length, DeriveModelName(bytes.data(), bytes.size()), Sha256Hex(bytes)};
}

ImageIdentity IdentifyImage(const ImageBuffer& image) {
  return IdentifyImage(std::span<const std::uint8_t>(image.Data(), image.Length()));
}

}  // namespace varnholt
