// Image files made for one test in a folder of their own, and an earlier
// image that a refused load must leave in place.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "files/native_path.h"
#include "image/image_buffer.h"
#include "support/temp_folder.h"

namespace varnholt {

inline std::vector<std::uint8_t> Bytes(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

inline std::vector<std::uint8_t> Held(const ImageBuffer& image) {
  if (!image.HasImage()) return {};
  return {image.Data(), image.Data() + image.Length()};
}

// name is UTF-8; the path comes back in UTF-8, as the tool takes it.
inline std::string WriteFile(const std::string& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const std::filesystem::path path = files::PathOf(dir) / files::PathOf(name);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << files::Utf8Of(path);
  return files::Utf8Of(path);
}

class ImageFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    return WriteFile(m_dir, name, bytes);
  }

  // Loads an earlier image that a refused load must leave in place.
  void LoadEarlier() { ASSERT_TRUE(image.LoadFile(Write("earlier.kvf", m_earlier)).ok()); }

  test::TempFolder m_folder{"image-test"};
  std::string m_dir = files::Utf8Of(m_folder.Path());
  const std::vector<std::uint8_t> m_earlier = Bytes(1000, 3);
  ImageBuffer image;
};

// A refused load: how to make the file, and what the load must say.
struct RefusalCase {
  const char* name;
  // Returns the path to load, or an empty path with *skip set when this system cannot make it.
  std::function<std::string(const std::string& dir, std::string* skip)> make;
  LoadStatus status;
  int errorNumber;    // 0: none expected
  const char* cause;  // a part of the message
};

inline void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusedLoadTest : public ImageFileTest, public ::testing::WithParamInterface<RefusalCase> {};

}  // namespace varnholt
