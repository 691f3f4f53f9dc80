// The image buffer: model names, and what each kind of file does to the loaded image.
#include "image/image_buffer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "files/regular_file.h"
#include "files/system_error.h"
#include "image/image_file_fixture.h"
#include "support/system_codes.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;

// ---- model name ----

struct ModelCase {
  // Also the end of the generated test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string bytes;  // the image's first bytes, exactly as many as the image has
  std::string model;
};

// GoogleTest finds this by argument-dependent lookup, so a failing row is reported by its name and
// not as a dump of the struct's raw bytes.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class DeriveModelNameTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(DeriveModelNameTest, ShowsTheTag) {
  const ModelCase& c = GetParam();
  // A buffer of exactly the image's length, so a read past it is caught by the sanitizer.
  const std::vector<std::uint8_t> image(c.bytes.begin(), c.bytes.end());
  // For the empty row, data() may be null, so a length of 0 has to be enough to keep the bytes
  // from being read.
  EXPECT_EQ(DeriveModelName(image.data(), image.size()), c.model);
}

// Rows with a zero byte pass their length to std::string, because building one from a bare literal
// stops at the first zero: "abc\0defgh" needs the 9 to keep what follows the zero. The name ends
// at a zero or after eight bytes, so "MQ4725ABCDEF" gives "MQ4725AB". The tag matches in any case
// but only as the whole name: "MQ47250" stays as it is. In the last row { directly follows z in
// ASCII, so it catches an upper-casing range that is one too wide.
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

// 1000 is 3 * 256 + 14 * 16 + 8, hence 0x3E8; the last value is the largest that fits in 32 bits.
TEST(FormatLengthTextTest, UpperCaseHexWithoutLeadingZeros) {
  EXPECT_EQ(FormatLengthText(0), "0x0");
  EXPECT_EQ(FormatLengthText(100), "0x64");
  EXPECT_EQ(FormatLengthText(1000), "0x3E8");
  EXPECT_EQ(FormatLengthText(0xFFFFFFFFu), "0xFFFFFFFF");
}

// ---- loading ----

TEST_F(ImageFileTest, LoadsTheWholeFile) {
  // Byte i is (1 + 7 * i) mod 256, so neighbours differ and a shifted or repeated block would show
  // in the comparison.
  const std::vector<std::uint8_t> bytes = Bytes(1000, 1);
  const LoadResult result = image.LoadFile(Write("a.kvf", bytes));
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(result.message.empty());
  EXPECT_EQ(image.Length(), 1000u);
  EXPECT_EQ(Held(image), bytes);
}

TEST_F(ImageFileTest, SecondLoadReplacesTheFirst) {
  // The earlier image has 1000 bytes and the second only 10, so a length or tail left over from
  // the first load would show.
  LoadEarlier();
  const std::vector<std::uint8_t> second = Bytes(10, 200);
  ASSERT_TRUE(image.LoadFile(Write("second.kvf", second)).ok());
  EXPECT_EQ(image.Length(), 10u);
  EXPECT_EQ(Held(image), second);
}

// Runs once for each RefusalCase row, including those that other test files instantiate for this
// suite.
TEST_P(RefusedLoadTest, KeepsTheEarlierImageAndSaysWhy) {
  const RefusalCase& c = GetParam();
  LoadEarlier();
  std::string skip;
  // The file is made only after the earlier image is loaded; an empty path means this system
  // cannot provide the case, and skip then holds the reason.
  const std::string path = c.make(m_dir, &skip);
  if (path.empty()) GTEST_SKIP() << skip;

  const LoadResult result = image.LoadFile(path);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.errorNumber, c.errorNumber);
  EXPECT_NE(result.message.find("\"" + path + "\""), std::string::npos) << result.message;
  EXPECT_NE(result.message.find(c.cause), std::string::npos) << result.message;
  if (c.errorNumber != 0) {
    // The expected text comes from the same code through SystemErrorText, since its wording
    // differs between systems.
    EXPECT_NE(result.message.find(files::SystemErrorText(c.errorNumber)), std::string::npos)
        << result.message;
  }
  // Compares content as well as presence: a load that cleared or partly overwrote the buffer
  // before refusing would fail here.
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
                    LoadStatus::OpenFailed, test::MISSING_FILE_CODE, "cannot open"},
        RefusalCase{"directory",
                    [](const std::string& dir, std::string*) {
                      const std::string path = dir + "/folder.kvf";
                      fs::create_directory(files::PathOf(path));
                      return path;
                    },
                    LoadStatus::OpenFailed, test::FOLDER_CODE, "not a regular file"},
        // A device may never end; on Windows it is never even opened.
        RefusalCase{"device",
                    [](const std::string&, std::string*) { return std::string(test::DEVICE_PATH); },
                    LoadStatus::OpenFailed, 0, "not a regular file"},
        // A sparse file: 4 GiB long, no blocks on disk, and never read.
        RefusalCase{"four_gib",
                    [](const std::string& dir, std::string* skip) {
                      const std::string path = WriteFile(dir, "huge.kvf", {});
                      // With an error_code, resize_file reports failure instead of throwing, so a
                      // file system that cannot hold such a file leads to a skip and not a failed
                      // test.
                      std::error_code error;
                      // 1 << 32 is 4294967296, one more than the largest 32-bit length, so this is
                      // the smallest size that must be refused.
                      fs::resize_file(files::PathOf(path), std::uintmax_t{1} << 32, error);
                      if (error) *skip = "sparse file: " + error.message();
                      return error ? std::string() : path;
                    },
                    LoadStatus::TooLarge, 0, "smaller than 4 GiB"}),
    [](const auto& row) { return std::string(row.param.name); });

// Names the system's narrow calls would mangle or refuse: outside the ANSI
// code page, and a path longer than Windows' 260 characters.
TEST_F(ImageFileTest, LoadsByAnyName) {
  const std::vector<std::uint8_t> bytes = Bytes(300, 5);
  // The second name has 244 characters, within the 255 that common file systems allow for one
  // component; the folder in front makes the whole path longer still.
  for (const std::string& name : {std::string("m\xc3\xa4schine_\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.KVF"),
                                  std::string(240, 'n') + ".KVF"}) {
    const std::string path = m_dir + "/" + name;
    ASSERT_GT(path.size(), name.size());
    // Written through the tool's own replacing write: a long path needs its care too.
    const std::string written = files::ReplaceRegularFile(path, std::string(bytes.begin(), bytes.end()));
    // ReplaceRegularFile returns an empty string on success, so anything else is shown as the
    // reason.
    ASSERT_EQ(written, "") << path;
    const LoadResult result = image.LoadFile(path);
    ASSERT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(Held(image), bytes) << path;
  }
}

TEST_F(ImageFileTest, ReleaseImageLeavesNoImage) {
  LoadEarlier();
  image.ReleaseImage();
  EXPECT_FALSE(image.HasImage());
  EXPECT_EQ(image.Data(), nullptr);
  EXPECT_EQ(image.Length(), 0u);
  // Releasing again with no image held must be harmless.
  image.ReleaseImage();
  EXPECT_FALSE(image.HasImage());
}

TEST(ImageBytesTest, CopiesTheBytesAndRefusesNone) {
  ImageBuffer image;
  std::vector<std::uint8_t> bytes = Bytes(100, 9);
  const std::vector<std::uint8_t> original = bytes;
  ASSERT_TRUE(image.LoadBytes(bytes.data(), bytes.size()).ok());
  // Assigning the same size overwrites the vector's storage in place, so an image that only
  // pointed at the caller's bytes would now read as zeros.
  bytes.assign(bytes.size(), 0);
  EXPECT_EQ(Held(image), original);

  // The pointer is valid here, so the length of 0 alone causes the refusal, and the image loaded
  // before must survive it.
  const LoadResult empty = image.LoadBytes(bytes.data(), 0);
  EXPECT_EQ(empty.status, LoadStatus::Empty);
  EXPECT_FALSE(empty.message.empty());
  EXPECT_EQ(Held(image), original);
}

}  // namespace
}  // namespace varnholt
