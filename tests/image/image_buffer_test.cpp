// The image buffer: model names, and what each kind of file does to the loaded image.
#include "image/image_buffer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace varnholt {
namespace {

namespace fs = std::filesystem;

// ---- model name ----

struct ModelCase {
  const char* name;
  std::string bytes;  // the image's first bytes, exactly as many as the image has
  std::string model;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class DeriveModelNameTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(DeriveModelNameTest, ShowsTheTag) {
  const ModelCase& c = GetParam();
  // A buffer of exactly the image's length, so a read past it is caught by the sanitizer.
  const std::vector<std::uint8_t> image(c.bytes.begin(), c.bytes.end());
  EXPECT_EQ(DeriveModelName(image.data(), image.size()), c.model);
}

INSTANTIATE_TEST_SUITE_P(
    Tags, DeriveModelNameTest,
    ::testing::Values(
        ModelCase{"lower_case_tag_then_zero", std::string("mq4725\0\x7f" "rest", 12),
                  MODEL_DISPLAY_NAME},
        ModelCase{"exactly_the_six_tag_bytes", "MQ4725", MODEL_DISPLAY_NAME},
        ModelCase{"mixed_case_tag", std::string("Mq4725\0\0", 8), MODEL_DISPLAY_NAME},
        ModelCase{"no_zero_in_eight_bytes", "MQ4725ABCDEF", "MQ4725AB"},
        ModelCase{"longer_than_the_tag", std::string("MQ47250\0", 8), "MQ47250"},
        ModelCase{"short_text_then_zero", std::string("abc\0defgh", 9), "ABC"},
        ModelCase{"first_byte_zero", std::string("\0ABCDEFG", 8), ""},
        ModelCase{"three_byte_image", "xyz", "XYZ"},
        ModelCase{"empty_image", "", ""},
        // Decoded like every text from outside: Latin-1 here, as it is not UTF-8.
        ModelCase{"only_a_to_z_change", std::string("\xe9t\xe9-{z}\0", 8), "\xc3\xa9T\xc3\xa9-{Z}"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(FormatLengthTextTest, UpperCaseHexWithoutLeadingZeros) {
  EXPECT_EQ(FormatLengthText(0), "0x0");
  EXPECT_EQ(FormatLengthText(100), "0x64");
  EXPECT_EQ(FormatLengthText(1000), "0x3E8");
  EXPECT_EQ(FormatLengthText(0xFFFFFFFFu), "0xFFFFFFFF");
}

// ---- loading ----

std::vector<std::uint8_t> Bytes(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

std::vector<std::uint8_t> Held(const ImageBuffer& image) {
  if (!image.HasImage()) return {};
  return {image.Data(), image.Data() + image.Length()};
}

std::string WriteFile(const std::string& dir, const std::string& name,
                      const std::vector<std::uint8_t>& bytes) {
  const std::string path = (fs::path(dir) / name).string();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good());
  return path;
}

class ImageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "image-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    m_dir = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (const auto& entry : fs::directory_iterator(m_dir, ignored))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(m_dir, ignored);
  }

  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    return WriteFile(m_dir, name, bytes);
  }

  // Loads an earlier image that a refused load must leave in place.
  void LoadEarlier() {
    ASSERT_TRUE(image.LoadFile(Write("earlier.kvf", m_earlier)).ok());
  }

  std::string m_dir;
  const std::vector<std::uint8_t> m_earlier = Bytes(1000, 3);
  ImageBuffer image;
};

TEST_F(ImageFileTest, LoadsTheWholeFile) {
  const std::vector<std::uint8_t> bytes = Bytes(1000, 1);
  const LoadResult result = image.LoadFile(Write("a.kvf", bytes));
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(result.message.empty());
  EXPECT_EQ(image.Length(), 1000u);
  EXPECT_EQ(Held(image), bytes);
}

TEST_F(ImageFileTest, SecondLoadReplacesTheFirst) {
  LoadEarlier();
  const std::vector<std::uint8_t> second = Bytes(10, 200);
  ASSERT_TRUE(image.LoadFile(Write("second.kvf", second)).ok());
  EXPECT_EQ(image.Length(), 10u);
  EXPECT_EQ(Held(image), second);
}

TEST_F(ImageFileTest, ReadsFilesThatReportNoSize) {
  // /proc files say they are empty yet have content: the read goes to the end, not to st_size.
  const LoadResult result = image.LoadFile("/proc/self/status");
  if (result.status == LoadStatus::OpenFailed) GTEST_SKIP() << result.message;
  ASSERT_TRUE(result.ok()) << result.message;
  ASSERT_GT(image.Length(), 5u);
  EXPECT_EQ(std::string(image.Data(), image.Data() + 5), "Name:");
}

// A refused load: how to make the file, and what the load must say.
struct RefusalCase {
  const char* name;
  // Returns the path to load, or an empty path with *skip set when this system cannot make it.
  std::function<std::string(const std::string& dir, std::string* skip)> make;
  LoadStatus status;
  int errorNumber;    // 0: none expected
  const char* cause;  // a part of the message
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusedLoadTest : public ImageFileTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedLoadTest, KeepsTheEarlierImageAndSaysWhy) {
  const RefusalCase& c = GetParam();
  LoadEarlier();
  std::string skip;
  const std::string path = c.make(m_dir, &skip);
  if (path.empty()) GTEST_SKIP() << skip;

  const LoadResult result = image.LoadFile(path);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.errorNumber, c.errorNumber);
  EXPECT_NE(result.message.find("\"" + path + "\""), std::string::npos) << result.message;
  EXPECT_NE(result.message.find(c.cause), std::string::npos) << result.message;
  if (c.errorNumber != 0) {
    EXPECT_NE(result.message.find(std::strerror(c.errorNumber)), std::string::npos)
        << result.message;
  }
  EXPECT_EQ(Held(image), m_earlier);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedLoadTest,
    ::testing::Values(
        RefusalCase{"empty_file",
                    [](const std::string& dir, std::string*) {
                      return WriteFile(dir, "empty.kvf", {});
                    },
                    LoadStatus::Empty, 0, "empty"},
        RefusalCase{"missing_file",
                    [](const std::string& dir, std::string*) {
                      return dir + "/missing.kvf";
                    },
                    LoadStatus::OpenFailed, ENOENT, "cannot open"},
        RefusalCase{"directory",
                    [](const std::string& dir, std::string*) {
                      const std::string path = dir + "/folder.kvf";
                      fs::create_directory(path);
                      return path;
                    },
                    LoadStatus::OpenFailed, EISDIR, "not a regular file"},
        // A FIFO must not make the load wait for a writer.
        RefusalCase{"fifo",
                    [](const std::string& dir, std::string* skip) {
                      const std::string path = dir + "/pipe.kvf";
                      if (::mkfifo(path.c_str(), 0600) != 0) {
                        *skip = std::string("mkfifo: ") + std::strerror(errno);
                        return std::string();
                      }
                      return path;
                    },
                    LoadStatus::OpenFailed, 0, "not a regular file"},
        RefusalCase{"no_read_permission",
                    [](const std::string& dir, std::string* skip) {
                      if (::geteuid() == 0) {
                        *skip = "root reads files whatever their mode";
                        return std::string();
                      }
                      const std::string path =
                          WriteFile(dir, "locked.kvf", Bytes(10, 0));
                      fs::permissions(path, fs::perms::none);
                      return path;
                    },
                    LoadStatus::OpenFailed, EACCES, "cannot open"},
        // Reading from address 0 of our own memory fails after a good open.
        RefusalCase{"read_error",
                    [](const std::string&, std::string* skip) {
                      const int fd = ::open("/proc/self/mem", O_RDONLY);
                      if (fd < 0) {
                        *skip = std::string("/proc/self/mem: ") + std::strerror(errno);
                        return std::string();
                      }
                      ::close(fd);
                      return std::string("/proc/self/mem");
                    },
                    LoadStatus::ReadFailed, EIO, "cannot read"},
        // A sparse file: 4 GiB long, no blocks on disk, and never read.
        RefusalCase{"four_gib",
                    [](const std::string& dir, std::string* skip) {
                      const std::string path = dir + "/huge.kvf";
                      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                      const bool made = fd >= 0 && ::ftruncate(fd, off_t{1} << 32) == 0;
                      if (!made) *skip = std::string("sparse file: ") + std::strerror(errno);
                      if (fd >= 0) ::close(fd);
                      return made ? path : std::string();
                    },
                    LoadStatus::TooLarge, 0, "smaller than 4 GiB"}),
    [](const auto& row) { return std::string(row.param.name); });

#if defined(__SANITIZE_ADDRESS__)
#define VARNHOLT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNHOLT_ASAN 1
#endif
#endif

// Runs in a death-test child: 0 when the load ends as out of memory with no image left.
[[maybe_unused]] int LoadWithLittleMemory(ImageBuffer& image, const std::string& path) {
  const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
  const LoadResult result = image.LoadFile(path);
  const bool right = result.status == LoadStatus::OutOfMemory && !image.HasImage() &&
                     image.Length() == 0 && result.errorNumber == ENOMEM &&
                     result.message.find(path) != std::string::npos;
  return right ? 0 : 1;
}

TEST_F(ImageFileTest, NoMemoryLeavesNoImage) {
#ifdef VARNHOLT_ASAN
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
  const std::string path = (fs::path(m_dir) / "large.kvf").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const bool sparse = ::ftruncate(fd, off_t{3} << 30) == 0;
  ::close(fd);
  if (!sparse) GTEST_SKIP() << "no sparse files here";
  LoadEarlier();

  // In a child with 1 GiB of address space, the 3 GiB buffer cannot be had.
  EXPECT_EXIT(std::_Exit(LoadWithLittleMemory(image, path)), ::testing::ExitedWithCode(0), "");
#endif
}

TEST_F(ImageFileTest, ReleaseImageLeavesNoImage) {
  LoadEarlier();
  image.ReleaseImage();
  EXPECT_FALSE(image.HasImage());
  EXPECT_EQ(image.Data(), nullptr);
  EXPECT_EQ(image.Length(), 0u);
  image.ReleaseImage();
  EXPECT_FALSE(image.HasImage());
}

TEST(ImageBytesTest, CopiesTheBytesAndRefusesNone) {
  ImageBuffer image;
  std::vector<std::uint8_t> bytes = Bytes(100, 9);
  const std::vector<std::uint8_t> original = bytes;
  ASSERT_TRUE(image.LoadBytes(bytes.data(), bytes.size()).ok());
  bytes.assign(bytes.size(), 0);
  EXPECT_EQ(Held(image), original);

  const LoadResult empty = image.LoadBytes(bytes.data(), 0);
  EXPECT_EQ(empty.status, LoadStatus::Empty);
  EXPECT_FALSE(empty.message.empty());
  EXPECT_EQ(Held(image), original);
}

}  // namespace
}  // namespace varnholt
