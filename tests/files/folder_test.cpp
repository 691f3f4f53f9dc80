// The folder and file handles on this platform: names never taken twice,
// appends that never interleave, a lock readers never meet, renames over a
// name, links refused, long and non-ASCII names.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "files/folder.h"
#include "files/native_path.h"
#include "support/system_codes.h"

namespace varnholt::files {
namespace {

namespace fs = std::filesystem;

// Counts the folders made by this process; with the process id also in the name, neither two tests
// of one run nor two runs at once share a folder.
std::atomic<unsigned> g_folders{0};

// A name the system always takes for a device.
constexpr const char* DEVICE = test::DEVICE_PATH;

// Gives each test an empty folder of its own under the system's temporary folder and removes it
// afterwards. Contents and Write go through Folder, so tests that use them rely on CreateNew,
// OpenRead and Read too.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string leaf = "varnholt-folder-test-" + std::to_string(CurrentProcessId()) + "-" +
                             std::to_string(g_folders.fetch_add(1));
    m_root = fs::temp_directory_path() / leaf;
    // An earlier process with the same id may have left this folder. This overload throws if it
    // cannot be removed, so no test starts on old files; TearDown takes an error code instead, so
    // that a failed cleanup does not fail the test.
    fs::remove_all(m_root);
    ASSERT_EQ(MakeFolders(Utf8Of(m_root)), "");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }

  std::unique_ptr<Folder> Open() {
    Folder::Opened opened = Folder::Open(Utf8Of(m_root));
    EXPECT_TRUE(opened.folder) << opened.error.why;
    return std::move(opened.folder);
  }

  // Everything in a file, read through a handle of its own.
  static std::string Contents(const Folder& folder, const std::string& name) {
    FileError error;
    FileHandle file = folder.OpenRead(name, error);
    EXPECT_TRUE(file.IsOpen()) << name << ": " << error.why;
    std::string text;
    std::uint8_t buffer[4096];
    std::string why;
    // The loop ends at the end of the file and on an error alike, so why is checked afterwards to
    // tell a failed read from a complete one.
    for (std::ptrdiff_t n; (n = file.Read(buffer, sizeof buffer, why)) > 0;)
      text.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    EXPECT_EQ(why, "");
    return text;
  }

  static void Write(Folder& folder, const std::string& name, const std::string& text) {
    FileError error;
    FileHandle file = folder.CreateNew(name, false, error);
    ASSERT_TRUE(file.IsOpen()) << name << ": " << error.why;
    std::string why;
    ASSERT_TRUE(file.WriteAll(text, why)) << why;
  }

  fs::path m_root;
};

TEST_F(FolderTest, ANewFileNeverTakesANameThatIsTaken) {
  const std::unique_ptr<Folder> folder = Open();
  ASSERT_TRUE(folder);
  Write(*folder, "taken", "first");
  FileError error;
  // The refused call must not empty the file that has the name, which is why its content is read
  // again below.
  const FileHandle second = folder->CreateNew("taken", false, error);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(error.kind, FileError::Kind::Taken) << error.why;
  EXPECT_EQ(Contents(*folder, "taken"), "first");
}

TEST_F(FolderTest, AppendsFromTwoHandlesAtOnceKeepEveryLineWhole) {
  const std::unique_ptr<Folder> folder = Open();
  ASSERT_TRUE(folder);
  constexpr int LINES = 400;
  // Each thread opens a handle of its own, so the two share no file position, and only appending
  // at the file's current end keeps one from writing over the other.
  const auto append = [&folder](char mark) {
    FileError error;
    FileHandle file = folder->OpenAppend("history.jsonl", error);
    ASSERT_TRUE(file.IsOpen()) << error.why;
    for (int i = 0; i < LINES; ++i) {
      std::string why;
      // The line and its newline go in one WriteAll; in two, the other thread's line could come
      // between them.
      ASSERT_TRUE(file.WriteAll(std::string(200, mark) + std::to_string(i) + "\n", why)) << why;
    }
  };
  std::thread a(append, 'a');
  std::thread b(append, 'b');
  a.join();
  b.join();

  // The history looks just before where its own line ended.
  FileError error;
  FileHandle last = folder->OpenAppend("history.jsonl", error);
  ASSERT_TRUE(last.IsOpen()) << error.why;
  std::string why;
  ASSERT_TRUE(last.WriteAll("last\n", why)) << why;
  const std::string text = Contents(*folder, "history.jsonl");
  EXPECT_EQ(last.Position(), text.size());
  std::uint8_t before = 0;
  // "last" and its newline are 5 bytes, so 6 back from the end is the newline of the line before.
  // The handle opened for appending must therefore be able to read as well.
  EXPECT_EQ(last.ReadAt(text.size() - 6, &before, 1, why), 1) << why;
  EXPECT_EQ(before, '\n');

  std::set<std::string> seen;
  std::istringstream lines(text.substr(0, text.size() - 5));
  for (std::string line; std::getline(lines, line);) {
    ASSERT_GE(line.size(), 201u) << line;
    // A line is 200 marks and then its number, so it has at least 201 characters, and the first
    // that is not the mark stands at index 200. A line broken into by the other thread would have
    // it elsewhere.
    EXPECT_EQ(line.find_first_not_of(line[0]), 200u) << "two lines ran into each other: " << line;
    seen.insert(line);
  }
  // No two lines are alike, since mark or number differs, so the set must hold all 800; a line
  // that was lost would leave it short.
  EXPECT_EQ(seen.size(), 2u * LINES);
}

TEST_F(FolderTest, ALockedFileIsReadButNotLockedAgainUntilLetGo) {
  const std::unique_ptr<Folder> folder = Open();
  ASSERT_TRUE(folder);
  Write(*folder, "partial", "still being written");
  FileError error;
  FileHandle holder = folder->OpenRead("partial", error);
  ASSERT_TRUE(holder.IsOpen()) << error.why;
  ASSERT_TRUE(holder.TryLock());

  FileHandle other = folder->OpenRead("partial", error);
  ASSERT_TRUE(other.IsOpen()) << error.why;
  // Both handles are in one process, so the lock must belong to the open handle: a lock held by
  // the process as a whole would be granted again here.
  EXPECT_FALSE(other.TryLock());
  std::uint8_t bytes[5] = {};
  std::string why;
  // "still " is 6 bytes, so 5 bytes from offset 6 are "being". The lock keeps out others who would
  // lock, not those who read.
  EXPECT_EQ(other.ReadAt(6, bytes, sizeof bytes, why), 5) << why;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes), "being");
  EXPECT_EQ(other.Id(), holder.Id());

  holder.Unlock();
  EXPECT_TRUE(other.TryLock());
}

TEST_F(FolderTest, OurOpenLockedFileTakesTheNameOfAnotherAndCanThenGo) {
  const std::unique_ptr<Folder> folder = Open();
  ASSERT_TRUE(folder);
  Write(*folder, "old", "replaced");
  FileError error;
  FileHandle mine = folder->CreateNew(".new.partial-1-1", true, error);
  ASSERT_TRUE(mine.IsOpen()) << error.why;
  ASSERT_TRUE(mine.TryLock());
  std::string why;
  ASSERT_TRUE(mine.WriteAll("ours", why)) << why;
  // Taken before the rename, to show below that the file then named old is this very one and not a
  // copy.
  const std::optional<FileId> id = mine.Id();

  ASSERT_TRUE(folder->Rename(".new.partial-1-1", "old", error)) << error.why;
  mine.SetHidden(false);
  EXPECT_EQ(folder->IdOf("old"), id);
  EXPECT_EQ(folder->KindOf(".new.partial-1-1", why), EntryKind::Missing) << why;
  mine.Unlock();
  ASSERT_TRUE(mine.Close());
  EXPECT_EQ(Contents(*folder, "old"), "ours");

  ASSERT_TRUE(folder->Remove("old", error)) << error.why;
  EXPECT_EQ(folder->KindOf("old", why), EntryKind::Missing) << why;
  EXPECT_TRUE(folder->Names(why).empty()) << why;
}

// Links to a file and to a folder are refused as themselves, never followed;
// a folder named by the user may still be reached through one.
// A folder holding a file, a link to it and a link to the folder; where
// this program cannot make links, the ones the host made beforehand.
class LinkTest : public FolderTest {
 protected:
  void SetUp() override {
    // Must come first, as it makes m_root, in which the links are then made.
    FolderTest::SetUp();
    m_base = m_root;
    fs::create_directories(m_base / "real");
    std::ofstream(m_base / "real" / "history.jsonl") << "not ours";
    std::error_code made;
    // The error-code overloads report a refused link instead of throwing. The folder link is tried
    // only if the file link was made, so made keeps the first failure and m_hostLinks follows from
    // it.
    fs::create_symlink(m_base / "real" / "history.jsonl", m_base / "file-link", made);
    if (!made) fs::create_directory_symlink(m_base / "real", m_base / "folder-link", made);
    m_hostLinks = static_cast<bool>(made);
#ifdef VARNHOLT_HOST_LINKS
    // Made by the host before the test (tests/files/CMakeLists.txt).
    if (made) m_base = PathOf(VARNHOLT_HOST_LINKS);
#else
    // A skip in SetUp also keeps the test's body from running, so it does not look for links that
    // were not made.
    if (made) GTEST_SKIP() << "this system makes no symbolic links here: " << made.message();
#endif
  }

  // Reads the target by its real path with the standard library, so the check does not lean on the
  // Folder code being tested.
  void ExpectUntouched() const {
    std::ifstream kept(m_base / "real" / "history.jsonl");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not ours");
  }

  // Holds real, file-link and folder-link: m_root if this program made the links, otherwise the
  // host's folder. TearDown removes m_root alone, so the host's links stay for the next test.
  fs::path m_base;
  bool m_hostLinks = false;
};

TEST_F(LinkTest, ALinkToAFolderIsRefusedUnlessNamedByTheUser) {
  const Folder::Opened linked = Folder::Open(Utf8Of(m_base / "folder-link"));
  EXPECT_FALSE(linked.folder);
  EXPECT_EQ(linked.error.kind, FileError::Kind::Link) << linked.error.why;
  EXPECT_NE(linked.error.why.find(Describe(EntryKind::Link)), std::string::npos) << linked.error.why;
  std::string why;
  EXPECT_EQ(KindOfPath(Utf8Of(m_base / "folder-link"), why), EntryKind::Link) << why;

  // The second argument lets the folder itself be reached through a link; the same path without it
  // was refused above.
  const Folder::Opened followed = Folder::Open(Utf8Of(m_base / "folder-link"), true);
  ASSERT_TRUE(followed.folder) << followed.error.why;
  EXPECT_EQ(Contents(*followed.folder, "history.jsonl"), "not ours");
  ExpectUntouched();
}

TEST_F(LinkTest, ALinkToAFileIsNeitherReadNorAppendedNorReplaced) {
  if (m_hostLinks) GTEST_SKIP() << "Wine shows the host's symbolic links to files as the files themselves";
  const Folder::Opened opened = Folder::Open(Utf8Of(m_base));
  ASSERT_TRUE(opened.folder) << opened.error.why;
  const Folder& folder = *opened.folder;
  std::string why;
  EXPECT_EQ(folder.KindOf("file-link", why), EntryKind::Link) << why;
  EXPECT_EQ(KindOfPath(Utf8Of(m_base / "file-link"), why), EntryKind::Link) << why;
  FileError error;
  EXPECT_FALSE(folder.OpenRead("file-link", error).IsOpen());
  EXPECT_EQ(error.kind, FileError::Kind::Link) << error.why;
  EXPECT_FALSE(folder.OpenAppend("file-link", error).IsOpen());
  EXPECT_EQ(error.kind, FileError::Kind::Link) << error.why;
  // The name is in use whatever it points to, so creating reports Taken, where opening reports
  // Link.
  EXPECT_FALSE(folder.CreateNew("file-link", false, error).IsOpen());
  EXPECT_EQ(error.kind, FileError::Kind::Taken) << error.why;
  ExpectUntouched();
}

TEST_F(FolderTest, WhatIsNotARegularFileIsNeitherReadNorAppended) {
  fs::create_directories(m_root / "history.jsonl");
  const std::unique_ptr<Folder> folder = Open();
  ASSERT_TRUE(folder);
  FileError error;
  EXPECT_FALSE(folder->OpenRead("history.jsonl", error).IsOpen());
  EXPECT_EQ(error.kind, FileError::Kind::NotRegular) << error.why;
  EXPECT_FALSE(folder->OpenAppend("history.jsonl", error).IsOpen());
  EXPECT_EQ(error.kind, FileError::Kind::NotRegular) << error.why;
  std::string why;
  EXPECT_EQ(folder->KindOf("history.jsonl", why), EntryKind::Folder) << why;
  EXPECT_FALSE(folder->OpenRead("missing", error).IsOpen());
  EXPECT_EQ(error.kind, FileError::Kind::Missing) << error.why;

  // The opposite case: a regular file opened as a folder has a kind of error of its own,
  // NotFolder.
  std::ofstream(m_root / "plain") << "x";
  const Folder::Opened file = Folder::Open(Utf8Of(m_root / "plain"));
  EXPECT_FALSE(file.folder);
  EXPECT_EQ(file.error.kind, FileError::Kind::NotFolder) << file.error.why;
}

// Past Windows' old 260-character limit, and names outside any ANSI code page.
TEST_F(FolderTest, LongPathsAndNamesOutsideTheCodePageWork) {
  struct Row {
    const char* what;
    std::string folder;  // under the root, made by MakeFolders
    std::string name;
    std::size_t longerThan;  // characters in the whole path
  };
  // Five parts of 60 and four slashes make 304 characters, and the name adds 80 + 6, so the path
  // passes 260 even before the root is counted.
  const std::string longPart(60, 'd');
  const std::vector<Row> rows = {
      {"a path longer than 260 characters", longPart + "/" + longPart + "/" + longPart + "/" + longPart + "/" + longPart,
       std::string(80, 'n') + ".jsonl", 260},
      {"a name outside the ANSI code page", "Zustand_Привет", "mäschine_Привет.jsonl", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = Utf8Of(m_root) + "/" + row.folder;
    ASSERT_GT(path.size() + 1 + row.name.size(), row.longerThan);
    ASSERT_EQ(MakeFolders(path), "");
    const Folder::Opened opened = Folder::Open(path);
    ASSERT_TRUE(opened.folder) << opened.error.why;
    FileError error;
    {
      FileHandle file = opened.folder->OpenAppend(row.name, error);
      ASSERT_TRUE(file.IsOpen()) << error.why;
      std::string why;
      ASSERT_TRUE(file.WriteAll("{\"line\":1}\n", why)) << why;
    }
    std::string why;
    EXPECT_EQ(opened.folder->Names(why), std::vector<std::string>{row.name}) << why;
    EXPECT_EQ(opened.folder->KindOf(row.name, why), EntryKind::Regular) << why;
    EXPECT_EQ(Contents(*opened.folder, row.name), "{\"line\":1}\n");
    // Shown must give a path that leads back to the same file. The line after asks the standard
    // library, so a name wrongly converted both ways by Folder would still be noticed.
    EXPECT_EQ(IdOfPath(opened.folder->Shown(row.name)), opened.folder->IdOf(row.name));
    EXPECT_TRUE(fs::is_regular_file(PathOf(path) / PathOf(row.name)));
  }
}

TEST(KindOfPathTest, DevicesAndMissingNamesAreToldApart) {
  std::string why;
  EXPECT_EQ(KindOfPath(DEVICE, why), EntryKind::Device) << why;
  // A name that is not there is a kind of its own, so a caller can tell it from a device or a
  // folder without reading why.
  EXPECT_EQ(KindOfPath(Utf8Of(fs::temp_directory_path() / "varnholt-no-such-name"), why), EntryKind::Missing) << why;
  EXPECT_EQ(KindOfPath(Utf8Of(fs::temp_directory_path()), why), EntryKind::Folder) << why;
}

}  // namespace
}  // namespace varnholt::files
