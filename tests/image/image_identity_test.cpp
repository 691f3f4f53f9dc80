// The image's identity against known answers: the SHA-256 test vectors, a
// 1 MiB pattern hashed by sha256sum, and the model and length beside them.
#include "image/image_identity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "image/image_buffer.h"

namespace varnholt {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Byte i is (31 i + i / 256) mod 256, starting with a zero: no model.
std::vector<std::uint8_t> MebibytePattern() {
  std::vector<std::uint8_t> bytes(1u << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
  return bytes;
}

struct KnownAnswer {
  const char* name;
  std::function<std::vector<std::uint8_t>()> bytes;
  std::uint32_t length;
  std::string model;
  const char* sha256;  // from sha256sum
};

void PrintTo(const KnownAnswer& c, std::ostream* os) { *os << c.name; }

class IdentifyImageTest : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(IdentifyImageTest, MatchesTheKnownAnswer) {
  const KnownAnswer& c = GetParam();
  const std::vector<std::uint8_t> bytes = c.bytes();
  const ImageIdentity fromSpan = IdentifyImage(bytes);
  EXPECT_EQ(fromSpan.sha256, c.sha256);
  EXPECT_EQ(fromSpan.length, c.length);
  EXPECT_EQ(fromSpan.model, c.model);

  // The loaded image says the same as its bytes.
  ImageBuffer image;
  if (!bytes.empty()) {
    ASSERT_TRUE(image.LoadBytes(bytes.data(), bytes.size()).ok());
  }
  const ImageIdentity fromImage = IdentifyImage(image);
  EXPECT_EQ(fromImage.sha256, c.sha256);
  EXPECT_EQ(fromImage.length, c.length);
  EXPECT_EQ(fromImage.model, c.model);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, IdentifyImageTest,
    ::testing::Values(
        KnownAnswer{"empty", [] { return Bytes(""); }, 0, "",
                    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        KnownAnswer{"abc", [] { return Bytes("abc"); }, 3, "ABC",
                    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        KnownAnswer{"one_million_a", [] { return Bytes(std::string(1000000, 'a')); }, 1000000, "AAAAAAAA",
                    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        KnownAnswer{"tagged_image", [] { return Bytes(std::string("MQ4725\0\0xyz", 11)); }, 11, MODEL_DISPLAY_NAME,
                    "0d5f910d54563418548d5f3145ba8b41d59e74bc293164b54c2c7be35d4108da"},
        KnownAnswer{"mebibyte_pattern", MebibytePattern, 1u << 20, "",
                    "f6a34d4c79c3d12c297589206bf216b084347471a53ea5e7fe9a46bd1230f098"}),
    [](const auto& row) { return std::string(row.param.name); });

// The first use sets the library up; threads that race to it all get the answer.
TEST(IdentifyImage, SeveralThreadsAtOnce) {
  const std::vector<std::uint8_t> pattern = MebibytePattern();
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (std::string& result : results) threads.emplace_back([&] { result = IdentifyImage(pattern).sha256; });
  for (std::thread& t : threads) t.join();
  for (const std::string& result : results)
    EXPECT_EQ(result, "f6a34d4c79c3d12c297589206bf216b084347471a53ea5e7fe9a46bd1230f098");
}

}  // namespace
}  // namespace varnholt
