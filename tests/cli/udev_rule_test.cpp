// Writing the udev rule: a stale temporary file never lends the rule its owner or mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/udev_rule.h"

namespace varnholt::cli {
namespace {

namespace fs = std::filesystem;

class WriteFileAtomicallyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("varnholt-udev-" + std::to_string(getpid()));
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  std::string Read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path m_dir;
};

TEST_F(WriteFileAtomicallyTest, AStaleTemporaryFileIsReplacedNotReused) {
  const fs::path rule = m_dir / "60-test.rules";
  const fs::path stale = m_dir / "60-test.rules.tmp";
  std::ofstream(stale) << "left over";
  ASSERT_EQ(chmod(stale.c_str(), 0666), 0);
  // Owned by someone else, as a file another user planted would be.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(stale.c_str(), 65534, 65534), 0);
  }

  std::string error;
  ASSERT_TRUE(WriteFileAtomically(rule.string(), "RULE\n", error)) << error;
  EXPECT_EQ(Read(rule), "RULE\n");
  EXPECT_FALSE(fs::exists(stale));
  struct stat st {};
  ASSERT_EQ(stat(rule.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(WriteFileAtomicallyTest, ASymlinkInPlaceOfTheTemporaryFileIsNotFollowed) {
  const fs::path victim = m_dir / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, m_dir / "60-test.rules.tmp");
  std::string error;
  ASSERT_TRUE(WriteFileAtomically((m_dir / "60-test.rules").string(), "RULE\n", error)) << error;
  EXPECT_EQ(Read(victim), "keep");
  EXPECT_EQ(Read(m_dir / "60-test.rules"), "RULE\n");
}

TEST_F(WriteFileAtomicallyTest, AFolderThatCannotBeWrittenIsAnErrorWithTheCause) {
  std::string error;
  EXPECT_FALSE(WriteFileAtomically((m_dir / "missing" / "60-test.rules").string(), "RULE\n", error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

}  // namespace
}  // namespace varnholt::cli
