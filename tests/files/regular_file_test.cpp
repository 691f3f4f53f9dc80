// Regular files: reading at offsets while others rename and delete the file,
// what is refused and why, and replacing a file whole.
#include "files/regular_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "files/native_path.h"
#include "files/system_error.h"
#include "support/system_codes.h"
#include "support/temp_folder.h"

namespace varnholt::files {
namespace {

namespace fs = std::filesystem;

// Each test works on real files in its own fresh folder and checks results through plain standard
// streams, so the code under test is not its own witness. The helpers take bare names and hand
// back full paths, which is what the calls under test accept. The parameterised refusal cases
// build on the same fixture: a row prepares its path in the folder, then the shared body opens it.
// Errors come back as text or codes, and an empty text means success.
class RegularFileTest : public ::testing::Test {
 protected:
  std::string PathTo(const std::string& name) const { return Utf8Of(m_folder.Path() / PathOf(name)); }

  // Binary mode keeps Windows from turning a newline into two bytes, which would shift every
  // offset. The stream closes on return, before the caller opens the path.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = PathTo(name);
    std::ofstream out(PathOf(path), std::ios::binary);
    out << bytes;
    EXPECT_TRUE(out.good()) << path;
    return path;
  }

  // A file that cannot be opened reads as an empty string, so compare with non-empty content.
  std::string Read(const std::string& path) {
    std::ifstream in(PathOf(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // What the folder holds beside the test's own files: no temporary may stay.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_folder.Path())) names.push_back(Utf8Of(entry.path().filename()));
    return names;
  }

  test::TempFolder m_folder{"regular-file-test"};
};

// A short read is cut to the count returned: 100 bytes asked at offset 7 of a 10-byte file give n
// = 3 and "789". A negative n fails the test here, so an error cannot pass for the empty string
// expected at the end of the file.
std::string ReadAt(const RegularFile& file, std::uint64_t offset, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::string error;
  const std::ptrdiff_t n = file.ReadAt(offset, bytes.data(), bytes.size(), error);
  EXPECT_GE(n, 0) << error;
  return n < 0 ? std::string() : std::string(bytes.begin(), bytes.begin() + n);
}

TEST_F(RegularFileTest, ReadsAtAnyOffsetWhileOthersRenameAndDeleteIt) {
  const std::string path = Write("recording.jsonl.gz", "0123456789");
  const RegularFile::Opened opened = RegularFile::Open(path);
  ASSERT_TRUE(opened.file) << opened.error;
  std::string error;
  EXPECT_EQ(opened.file->Size(error), 10u) << error;
  EXPECT_EQ(ReadAt(*opened.file, 7, 100), "789");
  EXPECT_EQ(ReadAt(*opened.file, 2, 3), "234");
  // Offset 10 is exactly the end of the ten bytes and 1000 is far past it; both must give zero
  // bytes, not an error.
  EXPECT_EQ(ReadAt(*opened.file, 10, 4), "");
  EXPECT_EQ(ReadAt(*opened.file, 1000, 4), "");

  // A file we read never stands in anyone's way (on Windows: shared for delete).
  const fs::path moved = PathOf(PathTo("moved.jsonl.gz"));
  // With an error code, rename and remove report a failure instead of throwing, so the system's
  // message reaches the test output.
  std::error_code failed;
  fs::rename(PathOf(path), moved, failed);
  EXPECT_FALSE(failed) << "renaming a file being read: " << failed.message();
  // The open file is still read though its old name is gone: reading follows the handle, not the
  // path.
  EXPECT_EQ(ReadAt(*opened.file, 0, 4), "0123");
  fs::remove(moved, failed);
  EXPECT_FALSE(failed) << "removing a file being read: " << failed.message();
}

struct RefusalCase {
  const char* name;
  // A plain function pointer, so the rows' lambdas may capture nothing; the folder exists only
  // once the test runs and is passed in.
  std::string (*make)(const fs::path& folder);
  bool notRegular;  // opened (or would be) but is no regular file
  // Zero where the refusal carries no system error, as for the device and the NUL.
  int systemError;
  std::string said;  // in the error
};
void PrintTo(const RefusalCase& row, std::ostream* os) { *os << row.name; }

class RefusedOpenTest : public RegularFileTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedOpenTest, SaysWhyAndNeverWaits) {
  const RefusalCase& row = GetParam();
  const std::string path = row.make(m_folder.Path());
  const RegularFile::Opened opened = RegularFile::Open(path);
  ASSERT_FALSE(opened.file) << path;
  EXPECT_EQ(opened.notRegular, row.notRegular);
  EXPECT_EQ(opened.systemError, row.systemError);
  // Only a part is looked for, so the message may say more around it.
  EXPECT_NE(opened.error.find(row.said), std::string::npos) << opened.error;
  // Nothing but a regular file is written over either.
  if (row.notRegular) {
    EXPECT_EQ(CheckWritableRegularFile(path), "not a regular file");
  }
}

// The last lambda names each case after its row; gtest accepts only letters, digits and
// underscores there, and no name twice.
INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedOpenTest,
    ::testing::Values(
        RefusalCase{"missing", [](const fs::path& folder) { return Utf8Of(folder / "missing.KVF"); }, false,
                    test::MISSING_FILE_CODE, SystemErrorText(test::MISSING_FILE_CODE).c_str()},
        RefusalCase{"folder",
                    [](const fs::path& folder) {
                      fs::create_directory(folder / "folder.KVF");
                      return Utf8Of(folder / "folder.KVF");
                    },
                    true, test::FOLDER_CODE, "not a regular file"},
        RefusalCase{"device", [](const fs::path&) { return std::string(test::DEVICE_PATH); }, true, 0,
                    "not a regular file"},
        // The system would stop at the NUL and open the file before it.
        RefusalCase{"nul_inside",
                    [](const fs::path& folder) {
                      // The file must exist, or a path cut at the NUL would fail as missing and
                      // hide the mistake. The NUL is added as a counted string because a literal
                      // "\0.txt" would append nothing.
                      std::ofstream(folder / "a.KVF") << "firmware";
                      return Utf8Of(folder / "a.KVF") + std::string(1, '\0') + ".txt";
                    },
                    false, 0, "NUL"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(RegularFileTest, ReplacesWholeOrNotAtAllAndLeavesNoTemporary) {
  // Longer on purpose: writing "new" over the start without cutting the rest would leave "new old
  // content, longer than the new".
  const std::string path = Write("capture.jsonl.gz", "the old content, longer than the new");
  ASSERT_EQ(ReplaceRegularFile(path, "new"), "");
  EXPECT_EQ(Read(path), "new");
  const std::string fresh = PathTo("fresh.jsonl.gz");
  ASSERT_EQ(ReplaceRegularFile(fresh, std::string(100000, 'x')), "");
  EXPECT_EQ(Read(fresh), std::string(100000, 'x'));

  fs::create_directory(PathOf(PathTo("folder")));
  EXPECT_EQ(ReplaceRegularFile(PathTo("folder"), "bytes"), "not a regular file");
  // Only some error is asked for, since no fixed wording is expected for a missing parent folder.
  EXPECT_NE(ReplaceRegularFile(PathTo("no-such-folder/file"), "bytes"), "");
  // Runs after the successes and the refusals, so it covers what either may leave in the folder.
  for (const std::string& name : Names()) EXPECT_FALSE(name.starts_with(".partial")) << "left behind: " << name;
}

TEST_F(RegularFileTest, ReadsAWholeFileUpToItsLimit) {
  // 3 MiB lies between the two limits: 4 MiB lets it through, 2 MiB must refuse it with no bytes
  // at all rather than the first 2 MiB.
  const std::string path = Write("whole", std::string(3 * 1024 * 1024, 'w'));
  const WholeFile whole = ReadRegularFile(path, 4 * 1024 * 1024);
  EXPECT_EQ(whole.error, "");
  EXPECT_EQ(whole.bytes.size(), 3u * 1024 * 1024);
  const WholeFile over = ReadRegularFile(path, 2 * 1024 * 1024);
  EXPECT_TRUE(over.bytes.empty());
  EXPECT_NE(over.error.find("larger than 2 MiB"), std::string::npos) << over.error;
}

}  // namespace
}  // namespace varnholt::files
