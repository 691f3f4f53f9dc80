// The udev rule by id: its ids read back and merged, a file it did not write
// left alone, and a stale temporary file never lending the rule its owner or mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/udev_rule.h"

namespace varnholt::cli {
namespace {

namespace fs = std::filesystem;

class WriteFileAtomicallyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test programs running at the same time out of each other's
    // folder. Within one process the tests run one after the other, and TearDown empties the place
    // between them.
    m_dir = fs::temp_directory_path() / ("varnholt-udev-" + std::to_string(getpid()));
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  // A file that is missing reads as an empty string, the same as an empty file, so tests that care
  // about the difference ask fs::exists.
  std::string Read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path m_dir;
};

TEST_F(WriteFileAtomicallyTest, AStaleTemporaryFileIsReplacedNotReused) {
  const fs::path rule = m_dir / "60-test.rules";
  const fs::path stale = m_dir / "60-test.rules.tmp";
  // The unnamed stream is destroyed at the end of the statement, so the text is on disk and the
  // file closed before the next line touches it. The other tests here write their files the same
  // way.
  std::ofstream(stale) << "left over";
  // Set by chmod because the mode a new file gets depends on the umask. If the writer opened this
  // file and reused it, 0666 would travel to the rule with the rename.
  ASSERT_EQ(chmod(stale.c_str(), 0666), 0);
  // Owned by someone else, as a file another user planted would be.
  if (geteuid() == 0) {
    // Giving a file away needs root, so the owner check below has its full force in a run as root.
    ASSERT_EQ(chown(stale.c_str(), 65534, 65534), 0);
  }

  std::string error;
  ASSERT_TRUE(WriteFileAtomically(rule.string(), "RULE\n", error)) << error;
  EXPECT_EQ(Read(rule), "RULE\n");
  EXPECT_FALSE(fs::exists(stale));
  // The word "struct" is needed, since a function of the same name hides the type.
  struct stat st {};
  ASSERT_EQ(stat(rule.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
  // those would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(WriteFileAtomicallyTest, ASymlinkInPlaceOfTheTemporaryFileIsNotFollowed) {
  const fs::path victim = m_dir / "victim";
  std::ofstream(victim) << "keep";
  // The link sits at the temporary file's name. A writer that opened it for writing would empty
  // the victim and put the rule text there, which the check on "keep" would show.
  fs::create_symlink(victim, m_dir / "60-test.rules.tmp");
  std::string error;
  ASSERT_TRUE(WriteFileAtomically((m_dir / "60-test.rules").string(), "RULE\n", error)) << error;
  EXPECT_EQ(Read(victim), "keep");
  EXPECT_EQ(Read(m_dir / "60-test.rules"), "RULE\n");
}

TEST_F(WriteFileAtomicallyTest, AFolderThatCannotBeWrittenIsAnErrorWithTheCause) {
  std::string error;
  // The parent folder "missing" was not created, so the temporary file cannot be made either. The
  // error must carry the system's own words, not just say that writing failed.
  EXPECT_FALSE(WriteFileAtomically((m_dir / "missing" / "60-test.rules").string(), "RULE\n", error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}


TEST(UsbIdTest, TakesFourHexDigitsEachSide) {
  EXPECT_EQ(ParseUsbId("1209:0001"), (UsbId{0x1209, 0x0001}));
  EXPECT_EQ(ParseUsbId("ABCD:00eF"), (UsbId{0xabcd, 0x00ef}));
  // Several of these would pass a plain strtoul: it accepts a sign, a 0x prefix and leading space.
  // "+209" and "0x01" are even four characters long, so a length check alone does not catch them;
  // each character has to be a hex digit.
  for (const char* bad : {"", "1209", "1209:1", "1209:00001", "12090001", "120g:0001", "+209:0001", "1209:0x01",
                          "1209-0001", " 1209:0001"}) {
    EXPECT_FALSE(ParseUsbId(bad)) << bad;
  }
  // Reading takes either case, but writing gives lower case with leading zeros, so one id has one
  // written form.
  EXPECT_EQ(FormatUsbId({0xabcd, 0x00ef}), "abcd:00ef");
}

TEST(UdevRuleTextTest, ReadsBackTheIdsItWroteAndThoseOfTheVersionBefore) {
  const std::vector<UsbId> ids{{0x1209, 0x0001}, {0xabcd, 0x00ef}};
  const std::string rule = BuildUdevRule(ids);
  EXPECT_NE(rule.find(R"(ATTR{idVendor}=="abcd", ATTR{idProduct}=="00ef", TAG+="uaccess")"), std::string::npos)
      << rule;
  std::string error;
  EXPECT_EQ(ParseUdevRule(rule, error), ids) << error;

  // Spelled out by hand rather than built, because it stands for files already installed on users'
  // machines. If the header that BuildUdevRule writes changes, this text must stay as it is and
  // still be read.
  const std::string before =
      "# Varnholt counting machines: the logged-in user may update them without root.\n"
      "# Written by varnholt-updater-cli udev-rule.\n"
      R"(SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="1209", ATTR{idProduct}=="0001", )"
      "TAG+=\"uaccess\"\n";
  EXPECT_EQ(ParseUdevRule(before, error), (std::vector<UsbId>{{0x1209, 0x0001}})) << error;
}

// The last field is a piece of the expected error, so a row passes only when the text is refused
// for the right reason.
struct ForeignCase {
  const char* name;
  std::string text;
  const char* why;
};

inline void PrintTo(const ForeignCase& row, std::ostream* os) { *os << row.name; }

class ForeignRuleTest : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignRuleTest, IsNotTakenForOneItWrote) {
  std::string error;
  EXPECT_FALSE(ParseUdevRule(GetParam().text, error));
  EXPECT_NE(error.find(GetParam().why), std::string::npos) << error;
}

// Three lines: two of header, then the id line, with a newline at the end. The rows below cut and
// extend this text, and their expected line numbers depend on that layout.
const std::string OURS = BuildUdevRule({{0x1209, 0x0001}});

INSTANTIATE_TEST_SUITE_P(
    Texts, ForeignRuleTest,
    ::testing::Values(
        ForeignCase{"another_models_rule",
                    R"(SUBSYSTEM=="usb", ATTR{idVendor}=="1209", ATTR{idProduct}=="0002", MODE="0666")"
                    "\n",
                    "line 1 is not"},
        ForeignCase{"our_lines_without_our_header", OURS.substr(OURS.find("SUBSYSTEM")), "does not say"},
        ForeignCase{"empty", "", "does not say"},
        ForeignCase{"a_line_added_by_hand", OURS + "# kiosk\n", "line 4 is not"},
        ForeignCase{"an_id_line_with_more", OURS.substr(0, OURS.size() - 1) + R"(, GROUP="line")" "\n",
                    "line 3 is not"},
        ForeignCase{"upper_case_hex",
                    OURS.substr(0, OURS.find("1209")) + "ABCD" + OURS.substr(OURS.find("1209") + 4),
                    "line 3 is not"}),
    [](const auto& row) { return std::string(row.param.name); });

class MergeWithRuleTest : public WriteFileAtomicallyTest {
 protected:
  fs::path Rule() const { return m_dir / "60-test.rules"; }
};

TEST_F(MergeWithRuleTest, KeepsTheIdsThereAndAddsOnlyNewOnes) {
  std::ofstream(Rule()) << BuildUdevRule({{0x1209, 0x0001}, {0x1209, 0x0007}});
  RuleMerge merge;
  std::string error;
  // 1209:0007 is in the file already, so it counts as kept and not as added; abcd:00ef is asked
  // for twice and added once. The kept ids stay in the order of the file.
  ASSERT_TRUE(MergeWithRuleAt(Rule().string(), {{0x1209, 0x0007}, {0xabcd, 0x00ef}, {0xabcd, 0x00ef}}, merge, error))
      << error;
  EXPECT_EQ(merge.kept, (std::vector<UsbId>{{0x1209, 0x0001}, {0x1209, 0x0007}}));
  EXPECT_EQ(merge.added, (std::vector<UsbId>{{0xabcd, 0x00ef}}));
}

TEST_F(MergeWithRuleTest, NoFileKeepsNothing) {
  RuleMerge merge;
  std::string error;
  // A missing file is a normal first install and succeeds, unlike an empty text, which the parser
  // refuses.
  ASSERT_TRUE(MergeWithRuleAt(Rule().string(), {{0x1209, 0x0001}}, merge, error)) << error;
  EXPECT_TRUE(merge.kept.empty());
  EXPECT_EQ(merge.added, (std::vector<UsbId>{{0x1209, 0x0001}}));
}

// What it cannot read as its own is refused, and stays as it was.
TEST_F(MergeWithRuleTest, RefusesFilesItDidNotWrite) {
  const fs::path elsewhere = m_dir / "elsewhere.rules";
  // The link's target is a valid rule of our own, so the refusal in that row must come from the
  // link and not from the content.
  std::ofstream(elsewhere) << OURS;
  struct Row {
    const char* name;
    std::function<void()> make;
    const char* why;
  };
  // The long file starts with a valid rule and goes on with 70000 newlines, so it is refused for
  // its size.
  const Row rows[] = {
      {"another_rule", [&] { std::ofstream(Rule()) << R"(SUBSYSTEM=="usb", MODE="0666")" "\n"; }, "not written by"},
      {"symbolic_link", [&] { fs::create_symlink(elsewhere, Rule()); }, "symbolic link"},
      {"folder", [&] { fs::create_directory(Rule()); }, "not a plain file"},
      {"too_long", [&] { std::ofstream(Rule()) << OURS << std::string(70000, '\n'); }, "longer than"},
  };
  for (const Row& row : rows) {
    // Clears whatever the row before left, be it file, folder or link. For a link it removes the
    // link itself and not its target, and finding nothing in the first round is no error.
    fs::remove_all(Rule());
    row.make();
    RuleMerge merge;
    std::string error;
    EXPECT_FALSE(MergeWithRuleAt(Rule().string(), {{0xabcd, 0x00ef}}, merge, error)) << row.name;
    EXPECT_NE(error.find(row.why), std::string::npos) << row.name << ": " << error;
  }
  EXPECT_EQ(Read(elsewhere), OURS);
}

// --install's files: the ids already there kept, the earlier file (named as
// the packaged rule, which it hid) taken over and removed, others' files untouched.
class InstallUdevRuleTest : public WriteFileAtomicallyTest {
 protected:
  void SetUp() override {
    // The base class has to run first: it sets m_dir, from which both paths are built.
    WriteFileAtomicallyTest::SetUp();
    m_paths = {(m_dir / "60-ids.rules").string(), (m_dir / "60-packaged-name.rules").string()};
  }
  int Install(const std::vector<UsbId>& ids) {
    // Both streams are captured around the one call and replaced in m_out and m_err each time, so
    // a test that installs twice sees the messages of the latest run. The status is returned, 0
    // for success and 1 for a refusal.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = InstallUdevRule(m_paths, ids, m_changed);
    m_out = testing::internal::GetCapturedStdout();
    m_err = testing::internal::GetCapturedStderr();
    return status;
  }
  // Gives no value when the text is not recognised as our own, which includes a missing file,
  // since that reads as empty.
  std::optional<std::vector<UsbId>> IdsIn(const std::string& path) {
    std::string error;
    return ParseUdevRule(Read(path), error);
  }
  UdevRulePaths m_paths;
  bool m_changed = false;
  std::string m_out, m_err;
};

TEST_F(InstallUdevRuleTest, TakesOverTheEarlierFileAndKeepsEveryId) {
  std::ofstream(m_paths.rule) << BuildUdevRule({{0x1209, 0x0001}});
  // Building with no ids gives the header alone, so cutting that many characters leaves the bare
  // id lines. They go under the header written out here, which makes a file as the earlier version
  // left it.
  std::ofstream(m_paths.earlier) << "# Varnholt counting machines: the logged-in user may update them without root.\n"
                                    "# Written by varnholt-updater-cli udev-rule.\n"
                                 << BuildUdevRule({{0x1209, 0x0007}}).substr(BuildUdevRule({}).size());
  ASSERT_EQ(Install({{0xabcd, 0x00ef}, {0x1209, 0x0007}}), 0) << m_err;
  EXPECT_TRUE(m_changed);
  // The order is the rule's own ids, then those of the earlier file, then new ones. 1209:0007 was
  // asked for too, but it came from the earlier file and so is reported as kept.
  EXPECT_EQ(IdsIn(m_paths.rule), (std::vector<UsbId>{{0x1209, 0x0001}, {0x1209, 0x0007}, {0xabcd, 0x00ef}}));
  EXPECT_FALSE(fs::exists(m_paths.earlier));
  EXPECT_NE(m_out.find("added abcd:00ef; kept 1209:0001, 1209:0007"), std::string::npos) << m_out;
  EXPECT_NE(m_out.find("Removed " + m_paths.earlier), std::string::npos) << m_out;
}

TEST_F(InstallUdevRuleTest, WritesNothingWhenNothingIsNew) {
  const std::string rule = BuildUdevRule({{0x1209, 0x0001}});
  std::ofstream(m_paths.rule) << rule;
  ASSERT_EQ(Install({{0x1209, 0x0001}}), 0) << m_err;
  EXPECT_FALSE(m_changed);
  EXPECT_NE(m_out.find("already lists 1209:0001"), std::string::npos) << m_out;

  fs::remove(m_paths.rule);
  // With no ids asked for and no file there, the call succeeds without creating an empty rule, and
  // the error stream points to the packaged rule instead.
  ASSERT_EQ(Install({}), 0) << m_err;
  EXPECT_FALSE(m_changed);
  EXPECT_FALSE(fs::exists(m_paths.rule));
  EXPECT_NE(m_err.find("packaged rule"), std::string::npos) << m_err;
}

TEST_F(InstallUdevRuleTest, LeavesFilesItDidNotWriteAsTheyAre) {
  const std::string foreign = R"(SUBSYSTEM=="usb", ATTR{idVendor}=="1209", MODE="0666")" "\n";
  std::ofstream(m_paths.rule) << foreign;
  EXPECT_EQ(Install({{0xabcd, 0x00ef}}), 1);
  EXPECT_FALSE(m_changed);
  EXPECT_EQ(Read(m_paths.rule), foreign);
  EXPECT_NE(m_err.find("was not written by udev-rule"), std::string::npos) << m_err;
  EXPECT_NE(m_err.find("nothing written"), std::string::npos) << m_err;

  // Someone else's file of the packaged rule's name is warned about, not removed.
  fs::remove(m_paths.rule);
  std::ofstream(m_paths.earlier) << foreign;
  // Here the refusal does not apply: the foreign text is in the other file, so the rule is still
  // written and the status is 0, with a warning about the file left in place.
  ASSERT_EQ(Install({{0xabcd, 0x00ef}}), 0) << m_err;
  EXPECT_EQ(IdsIn(m_paths.rule), (std::vector<UsbId>{{0xabcd, 0x00ef}}));
  EXPECT_EQ(Read(m_paths.earlier), foreign);
  EXPECT_NE(m_err.find("hides the packaged rule"), std::string::npos) << m_err;
}

}  // namespace
}  // namespace varnholt::cli
