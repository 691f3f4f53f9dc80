// The history's line format, its file (append, read, damage, refusal) and
// the view that records each update while passing every report on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "history/history_file.h"
#include "history/history_record.h"
#include "history/history_tee.h"
#include "support/recording_view.h"

namespace varnholt::history {
namespace {

namespace fs = std::filesystem;

UpdateRecord SampleRecord() {
  UpdateRecord r;
  r.start = "2026-03-01T09:30:12.345Z";
  r.end = "2026-03-01T09:30:20.001Z";
  r.durationMs = 7656;
  r.source = "cli";
  r.image = {"/srv/fw/7341.KVF", 148800, "Varnholt 7341-QT",
             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};
  r.location = "1-4.2";
  r.usbId = "1209:0001";
  r.name = "Varnholt Counting Machine";
  r.serial = "SN 0042";
  r.result = RESULT_FAILED;
  r.phase = "transfer";
  r.reason = "no_reply";
  r.message = "update failed at 1-4.2 during the transfer: no reply to pack 23 after 100 reads";
  return r;
}

bool SameRecord(const UpdateRecord& a, const UpdateRecord& b) { return EncodeRecord(a) == EncodeRecord(b); }

// ---- the line ----

struct TextCase {
  const char* name;
  std::string text;  // put in every text field
};
inline void PrintTo(const TextCase& row, std::ostream* os) { *os << row.name; }

class RecordTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(RecordTextTest, SurvivesTheLineOnOneLine) {
  UpdateRecord r = SampleRecord();
  for (std::string* field : {&r.image.path, &r.image.model, &r.name, &r.serial, &r.message}) *field = GetParam().text;
  const std::string line = EncodeRecord(r);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one record, one line: " << line;
  const std::optional<UpdateRecord> back = DecodeRecord(line);
  ASSERT_TRUE(back) << line;
  EXPECT_TRUE(SameRecord(*back, r)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RecordTextTest,
    ::testing::Values(TextCase{"plain", "abc"}, TextCase{"empty", ""},
                      TextCase{"quotes_and_backslashes", "a \"b\" \\c\\"},
                      TextCase{"newlines_and_controls", "line\nbreak\r\t\x01\x1b[31m\x7f"},
                      TextCase{"utf8", "Z\xc3\xa4hlwerk \xe2\x82\xac \xf0\x9f\x98\x80"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RecordLineTest, ReadsEscapesItDoesNotWriteItself) {
  std::string line = EncodeRecord(SampleRecord());
  const std::string serial = R"("serial":"SN 0042")";
  line.replace(line.find(serial), serial.size(), R"("serial" : "\u00e4\ud83d\ude00\/\n")");
  const std::optional<UpdateRecord> r = DecodeRecord(line);
  ASSERT_TRUE(r) << line;
  EXPECT_EQ(r->serial, "\xc3\xa4\xf0\x9f\x98\x80/\n");
}

struct DamageCase {
  const char* name;
  std::string line;
};
inline void PrintTo(const DamageCase& row, std::ostream* os) { *os << row.name; }

class DamagedLineTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedLineTest, IsNoRecord) { EXPECT_FALSE(DecodeRecord(GetParam().line)) << GetParam().line; }

std::string Whole() { return EncodeRecord(SampleRecord()); }
std::string Replaced(const std::string& from, const std::string& to) {
  std::string line = Whole();
  line.replace(line.find(from), from.size(), to);
  return line;
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedLineTest,
    ::testing::Values(DamageCase{"empty", ""}, DamageCase{"not_json", "hello"},
                      DamageCase{"cut_in_half", Whole().substr(0, Whole().size() / 2)},
                      DamageCase{"cut_before_brace", Whole().substr(0, Whole().size() - 2)},
                      DamageCase{"two_records_on_one_line", Whole().substr(0, Whole().size() - 1) + Whole()},
                      DamageCase{"missing_field", Replaced(R"("serial":"SN 0042",)", "")},
                      DamageCase{"number_as_text", Replaced(R"("length":148800)", R"("length":"148800")")},
                      DamageCase{"negative_number", Replaced(R"("length":148800)", R"("length":-1)")},
                      DamageCase{"length_beyond_32_bits", Replaced(R"("length":148800)", R"("length":4294967296)")},
                      DamageCase{"duplicate_key", Replaced(R"("serial":"SN 0042")", R"("serial":"A","serial":"B")")},
                      DamageCase{"bad_escape", Replaced("SN 0042", R"(SN \q)")},
                      DamageCase{"lone_low_surrogate", Replaced("SN 0042", R"(\udc00)")},
                      DamageCase{"high_surrogate_alone", Replaced("SN 0042", R"(\ud83d)")},
                      DamageCase{"raw_control_character", Replaced("SN 0042", "SN\x01")},
                      DamageCase{"nul_bytes", std::string(40, '\0')}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RecordLineTest, KeysAreWrittenInADocumentedOrder) {
  const std::string line = Whole();
  EXPECT_TRUE(line.starts_with(R"({"start":"2026-03-01T09:30:12.345Z","end":"2026-03-01T09:30:20.001Z",)"
                               R"("duration_ms":7656,"source":"cli","image":"/srv/fw/7341.KVF","length":148800,)"))
      << line;
}

TEST(RecordLineTest, FormatsUtcWithMilliseconds) {
  EXPECT_EQ(FormatUtc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatUtc(1772357412345), "2026-03-01T09:30:12.345Z");
}

// ---- the file ----

class HistoryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() / ("varnholt-history-" + std::to_string(getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_root);
    fs::create_directories(m_root);
  }
  void TearDown() override {
    fs::permissions(m_root, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(m_root);
  }
  std::string Folder() const { return (m_root / "state" / HISTORY_FOLDER_NAME).string(); }
  fs::path m_root;
};

TEST_F(HistoryFileTest, AppendsLinesAndReadsThemBackWithSafeModes) {
  const HistoryFile file(Folder());
  UpdateRecord second = SampleRecord();
  second.result = RESULT_SUCCESS;
  second.phase = second.reason = second.message = "";
  EXPECT_EQ(file.Append(SampleRecord()), "");
  EXPECT_EQ(file.Append(second), "");

  const ReadResult read = file.Read();
  EXPECT_TRUE(read.warnings.empty());
  ASSERT_EQ(read.records.size(), 2u);
  EXPECT_TRUE(SameRecord(read.records[0], SampleRecord()));
  EXPECT_TRUE(SameRecord(read.records[1], second));

  struct stat info {};
  ASSERT_EQ(stat(Folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(file.Path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(HistoryFileTest, ADamagedLineIsSkippedWithAWarningAndTheOthersStay) {
  const HistoryFile file(Folder());
  ASSERT_EQ(file.Append(SampleRecord()), "");
  {
    // What a crash in the middle of someone else's write could leave.
    std::ofstream out(file.Path(), std::ios::app | std::ios::binary);
    out << Whole().substr(0, 30) << "\n";
  }
  ASSERT_EQ(file.Append(SampleRecord()), "");

  const ReadResult read = file.Read();
  EXPECT_EQ(read.records.size(), 2u);
  ASSERT_EQ(read.warnings.size(), 1u);
  EXPECT_NE(read.warnings[0].find("line 2 is damaged"), std::string::npos) << read.warnings[0];
}

TEST_F(HistoryFileTest, ALineCutShortDoesNotSwallowTheNextOne) {
  const HistoryFile file(Folder());
  ASSERT_EQ(file.Append(SampleRecord()), "");
  {
    // What a crash or a full disk in the middle of a write leaves: no line end.
    std::ofstream out(file.Path(), std::ios::app | std::ios::binary);
    out << Whole().substr(0, 30);
  }
  ASSERT_EQ(file.Append(SampleRecord()), "");

  const ReadResult read = file.Read();
  ASSERT_EQ(read.records.size(), 2u);
  EXPECT_TRUE(SameRecord(read.records[1], SampleRecord()));
  ASSERT_EQ(read.warnings.size(), 1u);
  EXPECT_NE(read.warnings[0].find("line 2 is damaged"), std::string::npos) << read.warnings[0];
}

TEST_F(HistoryFileTest, NoHistoryYetIsNoWarning) {
  const ReadResult read = HistoryFile(Folder()).Read();
  EXPECT_TRUE(read.missing);
  EXPECT_TRUE(read.records.empty());
  EXPECT_TRUE(read.warnings.empty());
}

struct RefusalCase {
  const char* name;
  // Prepares the root so that the history folder cannot be used; returns the folder.
  std::function<std::string(const fs::path& root)> prepare;
  const char* why;
};
inline void PrintTo(const RefusalCase& row, std::ostream* os) { *os << row.name; }

class HistoryRefusalTest : public HistoryFileTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(HistoryRefusalTest, SaysWhyAndWritesNothing) {
  const std::string folder = GetParam().prepare(m_root);
  const std::string why = HistoryFile(folder).Append(SampleRecord());
  EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
  std::ifstream victim(m_root / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, HistoryRefusalTest,
    ::testing::Values(
        RefusalCase{"folder_is_a_file",
                    [](const fs::path& root) {
                      std::ofstream(root / "victim") << "untouched";
                      return (root / "victim").string();
                    },
                    "cannot open"},
        RefusalCase{"folder_is_a_symlink",
                    [](const fs::path& root) {
                      fs::create_directories(root / "elsewhere");
                      std::ofstream(root / "victim") << "untouched";
                      fs::create_directory_symlink(root / "elsewhere", root / "linked");
                      return (root / "linked").string();
                    },
                    "cannot open"},
        RefusalCase{"file_is_a_symlink",
                    [](const fs::path& root) {
                      fs::create_directories(root / "state");
                      std::ofstream(root / "victim") << "untouched";
                      fs::create_symlink(root / "victim", root / "state" / HISTORY_FILE_NAME);
                      return (root / "state").string();
                    },
                    "cannot open"},
        RefusalCase{"relative_folder",
                    [](const fs::path& root) {
                      std::ofstream(root / "victim") << "untouched";
                      return std::string("state/varnholt-updater");
                    },
                    "no state folder"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(HistoryFolderTest, FollowsXdgStateHomeAndFallsBackToHome) {
  struct Row {
    const char* state;  // nullptr: unset
    const char* home;
    std::string folder;
  };
  const std::vector<Row> rows = {
      {"/x/state", "/home/u", "/x/state/varnholt-updater"},
      {nullptr, "/home/u", "/home/u/.local/state/varnholt-updater"},
      {"relative/state", "/home/u", "/home/u/.local/state/varnholt-updater"},
      {nullptr, nullptr, ""},
  };
  const std::string savedState = getenv("XDG_STATE_HOME") ? getenv("XDG_STATE_HOME") : "";
  const std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
  for (const Row& row : rows) {
    row.state ? setenv("XDG_STATE_HOME", row.state, 1) : unsetenv("XDG_STATE_HOME");
    row.home ? setenv("HOME", row.home, 1) : unsetenv("HOME");
    EXPECT_EQ(DefaultHistoryFolder(), row.folder) << (row.state ? row.state : "(unset)");
  }
  savedState.empty() ? unsetenv("XDG_STATE_HOME") : setenv("XDG_STATE_HOME", savedState.c_str(), 1);
  savedHome.empty() ? unsetenv("HOME") : setenv("HOME", savedHome.c_str(), 1);
}

// ---- the recording view ----

TEST_F(HistoryFileTest, TheTeePassesEveryReportOnAndRecordsTheOutcome) {
  test::RecordingView inner;
  std::vector<std::string> warnings;
  HistoryTee tee(inner, HistoryFile(Folder()), "window", [&](const std::string& w) { warnings.push_back(w); });

  tee.Begin({"/fw/a\xff.KVF", 3, "ABC", "ba78"});
  tee.ClearLog();
  tee.AppendLogLine(LOG_START_UPDATE);
  tee.ReportTarget({"1-3", 0x1209, 0x0001, "Counting", "SN-A"});
  tee.SetSendLengthText("0x3");
  tee.SetProgressPos(3);
  tee.ReportTransfer({0, 0, 3, 3, 100});
  tee.FinishUpdateSuccess();

  tee.Begin({"/fw/b.KVF", 5, "ABC", "cafe"});
  tee.ReportOpenFailure({0, "Counting", {LinkErrorKind::PermissionDenied, 0, "open", "bus 1 port 4", "1-4"}});
  FailureReason reason;
  reason.phase = UpdatePhase::Connect;
  reason.cause = FailureCause::OpenFailed;
  reason.location = "1-4";
  reason.linkError = {LinkErrorKind::PermissionDenied, 0, "open", "bus 1 port 4", "1-4"};
  tee.FinishUpdateFailure(reason);

  EXPECT_EQ(inner.Transcript(), (std::vector<std::string>{"clear", "log:" + std::string(LOG_START_UPDATE),
                                                          "length:0x3", "progress:3", "success", "failure"}));
  EXPECT_EQ(inner.targets.size(), 1u);
  EXPECT_EQ(inner.transfers.size(), 1u);
  EXPECT_EQ(inner.openFailures.size(), 1u);
  EXPECT_EQ(inner.failures.size(), 1u);
  EXPECT_TRUE(warnings.empty());

  const ReadResult read = HistoryFile(Folder()).Read();
  ASSERT_EQ(read.records.size(), 2u);
  const UpdateRecord& ok = read.records[0];
  EXPECT_EQ(ok.result, RESULT_SUCCESS);
  EXPECT_EQ(ok.source, "window");
  EXPECT_EQ(ok.image.path, "/fw/a\xc3\xbf.KVF") << "a path that is not UTF-8 is decoded as the other outside texts are";
  EXPECT_EQ(ok.image.sha256, "ba78");
  EXPECT_EQ(ok.serial, "SN-A");
  EXPECT_EQ(ok.usbId, "1209:0001");
  EXPECT_EQ(ok.reason, "");
  EXPECT_LE(ok.start, ok.end);
  const UpdateRecord& failed = read.records[1];
  EXPECT_EQ(failed.result, RESULT_FAILED);
  EXPECT_EQ(failed.image.path, "/fw/b.KVF");
  EXPECT_EQ(failed.phase, "connect");
  EXPECT_EQ(failed.reason, "open_failed");
  EXPECT_EQ(failed.location, "1-4");
  EXPECT_EQ(failed.serial, "") << "the first update's machine must not carry over";
  EXPECT_NE(failed.message.find("permission denied"), std::string::npos) << failed.message;
}

TEST_F(HistoryFileTest, AnUnwritableHistoryWarnsOnceAndTheViewStillHearsEverything) {
  std::ofstream(m_root / "blocker") << "a file where the folder should be";
  test::RecordingView inner;
  std::vector<std::string> warnings;
  HistoryTee tee(inner, HistoryFile((m_root / "blocker" / "varnholt-updater").string()), "cli",
                 [&](const std::string& w) { warnings.push_back(w); });
  for (int i = 0; i < 3; ++i) {
    tee.Begin({"/fw/a.KVF", 3, "ABC", "ba78"});
    tee.FinishUpdateSuccess();
  }
  EXPECT_EQ(inner.successCount, 3);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("the update history was not written"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace varnholt::history
