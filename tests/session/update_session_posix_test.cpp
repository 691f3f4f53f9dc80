// The update session on a full disk: a small tmpfs, which only Linux mounts.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "history/history_file.h"
#include "session_fixture.h"

namespace varnholt {
namespace {

// Unmounted before the fixture removes the folder.
class Unmount {
 public:
  explicit Unmount(fs::path path) : m_path(std::move(path)) {}
  ~Unmount() { umount2(m_path.c_str(), MNT_DETACH); }
  Unmount(const Unmount&) = delete;
  Unmount& operator=(const Unmount&) = delete;

 private:
  fs::path m_path;
};

// A full disk: the state folder on a 32 KiB file system, which the history
// line fits in and the recording of a 1 MiB update (about 60 KB) does not.
TEST_F(UpdateSessionTest, OnAFullDiskTheLineNamesNoMissingFile) {
  const fs::path full = m_root / "full";
  fs::create_directories(full);
  if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=32k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  const Unmount unmount(full);
  const ImageBuffer image = Image(1024 * 1024);
  test::ScriptedLink link;
  link.keepFrames = false;
  ScriptSuccess(link, image.Length());
  const SessionEnd end = RunOne(link, image, Options(full));

  EXPECT_EQ(m_view.successCount, 1) << "a full disk never fails the update";
  EXPECT_EQ(end.recording, "");
  const history::ReadResult read = history::HistoryFile(full.string()).Read();
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].recording, "");
  ExpectEveryNamedRecordingExists(read);
  ASSERT_FALSE(m_warnings.empty());
  EXPECT_NE(m_warnings[0].find("the recording was not written"), std::string::npos) << m_warnings[0];
  for (const auto& entry : fs::directory_iterator(full / "recordings"))
    ADD_FAILURE() << "left behind: " << entry.path().filename();
}

}  // namespace
}  // namespace varnholt
