// The history's line format, its file (append, read, damage, refusal) and
// the view that records each update while passing every report on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "history/history_file.h"
#include "history/history_record.h"
#include "history/history_tee.h"
#include "support/recording_view.h"

// write(2) as this test binary sees it (linked with --wrap=write): a test
// can land another writer's bytes on a file just before the next write to
// it, between whatever a writer looked at and what it writes.
namespace {
struct Interloper {
  ino_t inode = 0;  // 0: nothing armed
  std::string bytes;
};
Interloper g_interloper;
}  // namespace

extern "C" ssize_t __real_write(int fd, const void* data, size_t size);
extern "C" ssize_t __wrap_write(int fd, const void* data, size_t size) {
  struct stat info {};
  if (g_interloper.inode != 0 && fstat(fd, &info) == 0 && info.st_ino == g_interloper.inode) {
    g_interloper.inode = 0;
    const int other = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (other >= 0) {
      if (__real_write(other, g_interloper.bytes.data(), g_interloper.bytes.size()) < 0) g_interloper.bytes.clear();
      close(other);
    }
  }
  return __real_write(fd, data, size);
}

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
  r.recording = "/home/op/.local/state/varnholt-updater/recordings/20260301T093012.345Z_1-4.2_failed.jsonl.gz";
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
  for (std::string* field : {&r.image.path, &r.image.model, &r.name, &r.serial, &r.message, &r.recording}) *field = GetParam().text;
  const std::string line = EncodeRecord(r);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one record, one line: " << line;
  // Nothing that a terminal acts on or a line splitter cuts at stands raw.
  for (const unsigned char byte : line.substr(0, line.size() - 1)) EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << +byte;
  for (const char* raw : {"\xc2\x85", "\xc2\x9b", "\xe2\x80\xa8", "\xe2\x80\xa9"})
    EXPECT_EQ(line.find(raw), std::string::npos) << line;
  const std::optional<UpdateRecord> back = DecodeRecord(line);
  ASSERT_TRUE(back) << line;
  EXPECT_TRUE(SameRecord(*back, r)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RecordTextTest,
    ::testing::Values(TextCase{"plain", "abc"}, TextCase{"empty", ""},
                      TextCase{"quotes_and_backslashes", "a \"b\" \\c\\"},
                      TextCase{"newlines_and_controls", "line\nbreak\r\t\x01\x1b[31m\x7f"},
                      TextCase{"c1_controls_and_separators", "a\xc2\x9b" "2J\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9"},
                      TextCase{"utf8", "Z\xc3\xa4hlwerk \xe2\x82\xac \xf0\x9f\x98\x80"}),
    [](const auto& row) { return std::string(row.param.name); });

std::string Whole() { return EncodeRecord(SampleRecord()); }
std::string Replaced(const std::string& from, const std::string& to) {
  std::string line = Whole();
  line.replace(line.find(from), from.size(), to);
  return line;
}

TEST(RecordLineTest, ReadsLinesEarlierVersionsWroteAndDecodesBytesThatAreNotUtf8) {
  // As the first writer left them: controls as \u00XX, C1 and DEL raw.
  const std::string old =
      R"({"start":"2026-03-01T09:30:12.345Z","end":"2026-03-01T09:30:20.001Z","duration_ms":7656,"source":"cli",)"
      R"("image":"/srv/fw/7341.KVF","length":148800,"model":"Varnholt 7341-QT","sha256":"ba78","location":"1-2",)"
      R"("id":"1209:0001","name":"Counting\u000a\u001b","serial":"SN)" "\xc2\x85\x7f" R"(","result":"success",)"
      R"("phase":"","reason":"","message":""})" "\n";
  const std::optional<UpdateRecord> r = DecodeRecord(old);
  ASSERT_TRUE(r) << old;
  EXPECT_EQ(r->name, "Counting\n\x1b");
  EXPECT_EQ(r->serial, "SN\xc2\x85\x7f");
  EXPECT_EQ(r->durationMs, 7656u);

  // A hand edit in Latin-1 reads as every other text from outside does.
  const std::optional<UpdateRecord> latin1 = DecodeRecord(Replaced("SN 0042", "Z\xe4hler"));
  ASSERT_TRUE(latin1);
  EXPECT_EQ(latin1->serial, "Z\xc3\xa4hler");
}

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

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedLineTest,
    ::testing::Values(DamageCase{"empty", ""}, DamageCase{"not_json", "hello"},
                      DamageCase{"cut_in_half", Whole().substr(0, Whole().size() / 2)},
                      DamageCase{"cut_before_brace", Whole().substr(0, Whole().size() - 2)},
                      DamageCase{"two_records_on_one_line", Whole().substr(0, Whole().size() - 1) + Whole()},
                      DamageCase{"missing_field", Replaced(R"("serial":"SN 0042",)", "")},
                      DamageCase{"recording_not_text", Replaced(R"("recording":")", R"("recording":7,"x":")")},
                      DamageCase{"number_as_text", Replaced(R"("length":148800)", R"("length":"148800")")},
                      DamageCase{"negative_number", Replaced(R"("length":148800)", R"("length":-1)")},
                      DamageCase{"length_beyond_32_bits", Replaced(R"("length":148800)", R"("length":4294967296)")},
                      DamageCase{"duplicate_key", Replaced(R"("serial":"SN 0042")", R"("serial":"A","serial":"B")")},
                      DamageCase{"bad_escape", Replaced("SN 0042", R"(SN \q)")},
                      DamageCase{"lone_low_surrogate", Replaced("SN 0042", R"(\udc00)")},
                      DamageCase{"high_surrogate_alone", Replaced("SN 0042", R"(\ud83d)")},
                      DamageCase{"raw_control_character", Replaced("SN 0042", "SN\x01")},
                      DamageCase{"nul_bytes", std::string(40, '\0')},
                      DamageCase{"record_then_nul_and_more", Whole().substr(0, Whole().size() - 1) + '\0' + "x"},
                      DamageCase{"not_an_object", R"(["start","end"])"},
                      DamageCase{"emulated_not_true_or_false", Replaced(R"("serial":)", R"("emulated":"yes","serial":)")}),
    [](const auto& row) { return std::string(row.param.name); });

// A machine played back says so on its line; a real machine's line is as
// lines were before, and both read back as written.
TEST(RecordLineTest, SaysEmulatedOnlyForAMachinePlayedBack) {
  UpdateRecord emulated = SampleRecord();
  emulated.emulated = true;
  const std::string line = EncodeRecord(emulated);
  EXPECT_NE(line.find(R"(,"emulated":true})"), std::string::npos) << line;
  const std::optional<UpdateRecord> back = DecodeRecord(line);
  ASSERT_TRUE(back) << line;
  EXPECT_TRUE(back->emulated);

  EXPECT_EQ(Whole().find("emulated"), std::string::npos) << Whole();
  for (const std::string& real : {Whole(), Replaced(R"("serial":)", R"("emulated":false,"serial":)")}) {
    const std::optional<UpdateRecord> r = DecodeRecord(real);
    ASSERT_TRUE(r) << real;
    EXPECT_FALSE(r->emulated) << real;
  }
}

TEST(RecordLineTest, KeysAreWrittenInADocumentedOrder) {
  const std::string line = Whole();
  EXPECT_TRUE(line.starts_with(R"({"start":"2026-03-01T09:30:12.345Z","end":"2026-03-01T09:30:20.001Z",)"
                               R"("duration_ms":7656,"source":"cli","image":"/srv/fw/7341.KVF","length":148800,)"))
      << line;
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

TEST_F(HistoryFileTest, AWriterCutShortJustBeforeTheWriteDoesNotSwallowTheRecord) {
  const HistoryFile file(Folder());
  ASSERT_EQ(file.Append(SampleRecord()), "");
  struct stat info {};
  ASSERT_EQ(stat(file.Path().c_str(), &info), 0);
  // The file ends a line when Append looks; the fragment lands after that.
  g_interloper = {info.st_ino, Whole().substr(0, 30)};
  UpdateRecord second = SampleRecord();
  second.serial = "SN 0043";
  ASSERT_EQ(file.Append(second), "");
  ASSERT_EQ(g_interloper.inode, 0u) << "the fragment was not written";
  ASSERT_FALSE(g_interloper.bytes.empty()) << "the fragment was not written";

  const ReadResult read = file.Read();
  ASSERT_EQ(read.records.size(), 2u);
  EXPECT_EQ(read.records[1].serial, "SN 0043");
  EXPECT_EQ(read.warnings.size(), 1u) << "the fragment, with the copy glued onto it";
}

TEST_F(HistoryFileTest, AppendsAtOnceBesideAWriterCutShortAgainAndAgainLoseNoRecord) {
  const HistoryFile file(Folder());
  ASSERT_EQ(file.Append(SampleRecord()), "");
  constexpr int WRITERS = 4;
  constexpr int RECORDS = 200;
  constexpr int FRAGMENTS = 200;
  std::vector<std::vector<UpdateRecord>> batches(WRITERS);
  std::multiset<std::string> serials;
  for (int w = 0; w < WRITERS; ++w) {
    for (int i = 0; i < RECORDS; ++i) {
      UpdateRecord r = SampleRecord();
      r.serial = "SN " + std::to_string(w) + "-" + std::to_string(i);
      serials.insert(r.serial);
      batches[w].push_back(r);
    }
  }
  // The start of a line, never finished: what a writer killed or out of
  // disk in the middle of its line leaves, here while the others append.
  const std::string fragment = Whole().substr(0, 40);
  const int cut = open(file.Path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(cut, 0);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < FRAGMENTS; ++i) EXPECT_EQ(write(cut, fragment.data(), fragment.size()), 40);
  });
  for (const std::vector<UpdateRecord>& batch : batches)
    threads.emplace_back([&file, &batch] {
      for (const UpdateRecord& r : batch) EXPECT_EQ(file.Append(r), "");
    });
  for (std::thread& t : threads) t.join();
  close(cut);

  const ReadResult read = file.Read();
  std::multiset<std::string> readSerials;
  for (const UpdateRecord& r : read.records) readSerials.insert(r.serial);
  ASSERT_EQ(readSerials.count(SampleRecord().serial), 1u);
  readSerials.erase(SampleRecord().serial);
  EXPECT_EQ(readSerials, serials) << "every record once, none glued onto a fragment";
  EXPECT_FALSE(read.warnings.empty()) << "the fragments are damaged lines";
}

// Reads in a child process, so that a read that never returns fails the test
// instead of hanging it. The outcome as "missing M unreadable U records N"
// and then the warnings, one a line; nothing when the read did not end.
std::optional<std::string> ReadInChild(const HistoryFile& file) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    const ReadResult read = file.Read();
    std::string text = "missing " + std::to_string(read.missing) + " unreadable " + std::to_string(read.unreadable) +
                       " records " + std::to_string(read.records.size()) + "\n";
    for (const std::string& warning : read.warnings) text += warning + "\n";
    const bool written = write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(written ? 0 : 1);
  }
  close(out[1]);
  std::string text;
  bool ended = false;
  pollfd ready{out[0], POLLIN, 0};
  // Generous: a read takes milliseconds even on a loaded machine under sanitizers.
  while (!ended && poll(&ready, 1, 60000) > 0) {
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    else ended = true;
  }
  close(out[0]);
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

struct ReadRefusalCase {
  const char* name;
  // Puts something other than a regular history file where it is looked for,
  // beside a real history it might lead to; returns the folder.
  std::function<std::string(const fs::path& root)> prepare;
  const char* why;
};
inline void PrintTo(const ReadRefusalCase& row, std::ostream* os) { *os << row.name; }

class HistoryReadRefusalTest : public HistoryFileTest, public ::testing::WithParamInterface<ReadRefusalCase> {};

TEST_P(HistoryReadRefusalTest, EndsUnreadableAndSaysWhy) {
  fs::create_directories(m_root / "real");
  std::ofstream(m_root / "real" / HISTORY_FILE_NAME) << Whole();
  const HistoryFile file(GetParam().prepare(m_root));
  const std::optional<std::string> outcome = ReadInChild(file);
  ASSERT_TRUE(outcome) << "the read did not end";
  std::istringstream lines(*outcome);
  std::string summary, warning;
  std::getline(lines, summary);
  std::getline(lines, warning);
  EXPECT_EQ(summary, "missing 0 unreadable 1 records 0");
  EXPECT_NE(warning.find(GetParam().why), std::string::npos) << warning;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, HistoryReadRefusalTest,
    ::testing::Values(
        ReadRefusalCase{"file_is_a_fifo",
                        [](const fs::path& root) {
                          fs::create_directories(root / "state");
                          mkfifo((root / "state" / HISTORY_FILE_NAME).c_str(), 0600);
                          return (root / "state").string();
                        },
                        "not a regular file"},
        ReadRefusalCase{"file_is_a_folder",
                        [](const fs::path& root) {
                          fs::create_directories(root / "state" / HISTORY_FILE_NAME);
                          return (root / "state").string();
                        },
                        "not a regular file"},
        ReadRefusalCase{"file_is_a_symlink",
                        [](const fs::path& root) {
                          fs::create_directories(root / "state");
                          fs::create_symlink(root / "real" / HISTORY_FILE_NAME, root / "state" / HISTORY_FILE_NAME);
                          return (root / "state").string();
                        },
                        "symbolic link"},
        ReadRefusalCase{"folder_is_a_symlink",
                        [](const fs::path& root) {
                          fs::create_directory_symlink(root / "real", root / "linked");
                          return (root / "linked").string();
                        },
                        "symbolic link"}),
    [](const auto& row) { return std::string(row.param.name); });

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
                    "symbolic link"},
        RefusalCase{"file_is_a_symlink",
                    [](const fs::path& root) {
                      fs::create_directories(root / "state");
                      std::ofstream(root / "victim") << "untouched";
                      fs::create_symlink(root / "victim", root / "state" / HISTORY_FILE_NAME);
                      return (root / "state").string();
                    },
                    "symbolic link"},
        RefusalCase{"file_is_a_fifo",
                    [](const fs::path& root) {
                      fs::create_directories(root / "state");
                      std::ofstream(root / "victim") << "untouched";
                      mkfifo((root / "state" / HISTORY_FILE_NAME).c_str(), 0600);
                      return (root / "state").string();
                    },
                    "not a regular file"},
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
  tee.ReportTarget({"1-3", 0x1209, 0x0001, "Counting", "SN-A", true});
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
  ASSERT_NE(tee.Finished(), nullptr);
  EXPECT_EQ(tee.Finished()->reason, "open_failed") << "the line waits for the recording it will name";
  tee.Commit({});
  EXPECT_EQ(tee.Finished(), nullptr);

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
  EXPECT_TRUE(ok.emulated) << "the machine was a recording played back";
  EXPECT_LE(ok.start, ok.end);
  const UpdateRecord& failed = read.records[1];
  EXPECT_EQ(failed.result, RESULT_FAILED);
  EXPECT_EQ(failed.image.path, "/fw/b.KVF");
  EXPECT_EQ(failed.phase, "connect");
  EXPECT_EQ(failed.reason, "open_failed");
  EXPECT_EQ(failed.location, "1-4");
  EXPECT_EQ(failed.serial, "") << "the first update's machine must not carry over";
  EXPECT_FALSE(failed.emulated) << "nor its being emulated";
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
