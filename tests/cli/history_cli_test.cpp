// `varnholt-updater-cli history` run as a user would, on history files that
// someone has crafted, damaged or replaced with something that is no file,
// and searched by machine, failure and time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "history/history_query.h"
#include "json/json_line.h"
#include "support/run_process.h"
#include "text/outside_text.h"

namespace varnholt::test {
namespace {

namespace fs = std::filesystem;

// A whole line as the tool writes it, with the text fields to be filled in.
std::string Line(const std::string& start, const std::string& result, const std::string& name,
                 const std::string& end = "2026-03-01T09:30:20.001Z", const std::string& source = "cli",
                 const std::string& serial = "SN") {
  return R"({"start":")" + start + R"(","end":")" + end + R"(","duration_ms":7656,"source":")" + source + R"(",)"
         R"("image":"/fw/a.KVF","length":3,"model":"ABC","sha256":"ba78","location":"1-2","id":"1209:0001",)"
         R"("name":")" + name + R"(","serial":")" + serial + R"(","result":")" + result +
         R"(","phase":"transfer","reason":"no_reply","message":"update failed)" "\xc2\x9b" R"(2J"})" "\n";
}

class HistoryCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("varnholt-history-cli-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    setenv("XDG_STATE_HOME", (m_dir / "state").c_str(), 1);
    // End times are shown in local time: a zone of our choosing, for this process and the tool.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override { fs::remove_all(m_dir); }

  fs::path Folder() const { return m_dir / "state" / "varnholt-updater"; }
  void WriteHistory(const std::string& bytes) {
    fs::create_directories(Folder());
    std::ofstream(Folder() / "history.jsonl", std::ios::binary) << bytes;
  }
  // A history that never ends must fail the test, not hang it: the program
  // is killed after a generous bound (exit status 137 then).
  static ProcessResult History(std::vector<std::string> options) {
    std::vector<std::string> args{"/usr/bin/timeout", "-s", "KILL", "60", CLI_PATH, "history"};
    args.insert(args.end(), options.begin(), options.end());
    return RunProcess(args);
  }

  fs::path m_dir;
};

// Nothing in the output can drive a terminal: every line is already as the
// terminal-safety helper would make it (valid UTF-8, no C0, DEL or C1).
void ExpectTerminalSafe(const std::string& out) {
  std::size_t from = 0;
  for (std::size_t end = out.find('\n'); end != std::string::npos; from = end + 1, end = out.find('\n', from)) {
    const std::string line = out.substr(from, end - from);
    EXPECT_EQ(ForTerminal(line), line);
  }
  EXPECT_EQ(from, out.size()) << "the output ends a line";
}

TEST_F(HistoryCliTest, CraftedFieldsReachTheTerminalDefused) {
  // A title change and a screen clear in the fields printed first, a raw
  // C1 control as earlier versions wrote them, and a line that is not UTF-8.
  WriteHistory(Line(R"(\u001b]0;owned\u0007)", R"(\u001b[2J)", "Counting\xc2\x85") +
               Line("2026-03-01T09:30:12.345Z", "failed", "Z\xe4hler"));
  const ProcessResult r = History({});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ExpectTerminalSafe(r.out);
  EXPECT_TRUE(r.out.starts_with("2026-03-01T10:30:20+01:00  command line  ?[2J        1-2 1209:0001 serial SN  "))
      << r.out;
  EXPECT_NE(r.out.find("2026-03-01T10:30:20+01:00  command line  failed      1-2 1209:0001 serial SN"),
            std::string::npos)
      << r.out;
}

TEST_F(HistoryCliTest, JsonGivesValidUtf8WithNothingInvisibleRaw) {
  WriteHistory(Line(R"(\u001b]0;owned\u0007)", "failed", "Counting\xc2\x85\x7f\xe2\x80\xa8") +
               Line("2026-03-01T09:30:12.345Z", "failed", "Z\xe4hler"));
  const ProcessResult r = History({"--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ExpectTerminalSafe(r.out);
  EXPECT_NE(r.out.find(R"("start":"\u001b]0;owned\u0007")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("name":"Counting\u0085\u007f\u2028")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("message":"update failed\u009b2J")"), std::string::npos) << r.out;
  // The line that is not UTF-8 is read as Latin-1, as all outside text is.
  EXPECT_NE(r.out.find("\"name\":\"Z\xc3\xa4hler\""), std::string::npos) << r.out;
}

// A machine played back is named so beside where the update was made from,
// in text and JSON; a real machine's record is shown as before.
TEST_F(HistoryCliTest, AnEmulatedMachineIsSaidToBeOne) {
  std::string emulated = Line("2026-03-01T09:30:12.345Z", "success", "played", "2026-03-01T09:30:20.001Z", "station");
  emulated.insert(emulated.find(R"("serial":)"), R"("emulated":true,)");
  WriteHistory(emulated + Line("2026-03-01T09:31:12.345Z", "success", "real", "2026-03-01T09:31:20.001Z", "station"));
  const ProcessResult text = History({});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("2026-03-01T10:30:20+01:00  station (emulated)  success     1-2 1209:0001 serial SN"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("2026-03-01T10:31:20+01:00  station       success     1-2 1209:0001 serial SN"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("emulated"), text.out.rfind("emulated")) << "only the machine played back\n" << text.out;

  const ProcessResult json = History({"--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  std::vector<std::string> marks;
  for (std::size_t from = 0, end = json.out.find('\n'); end != std::string::npos;
       from = end + 1, end = json.out.find('\n', from)) {
    const std::optional<json::Object> record = json::ParseLine(json.out.substr(from, end - from));
    ASSERT_TRUE(record) << json.out;
    const auto key = record->find("emulated");
    marks.push_back(json::StringAt(*record, "name") + ":" + (key == record->end() ? "no key" : key->dump()));
  }
  EXPECT_EQ(marks, (std::vector<std::string>{"played:true", "real:no key"}));
}

// `history` as the command line runs it, its output taken from stdout.
std::string RunHistoryOutput(const cli::HistoryOptions& options, int& exitCode) {
  ::testing::internal::CaptureStdout();
  exitCode = cli::RunHistory(options);
  return ::testing::internal::GetCapturedStdout();
}

std::vector<std::string> OutputLines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t from = 0, end = out.find('\n'); end != std::string::npos; from = end + 1, end = out.find('\n', from))
    lines.push_back(out.substr(from, end - from));
  return lines;
}

// Station updates end out of their start order; each filter narrows, and
// the text and the JSON show the same records in the same order.
struct SearchCase {
  const char* name;
  const char* serial;
  bool failedOnly;
  const char* since;  // as given to --since; nullptr: none
  std::vector<std::string> shown;  // the records' names, in order
};
inline void PrintTo(const SearchCase& row, std::ostream* os) { *os << row.name; }

class HistorySearchTest : public HistoryCliTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(HistorySearchTest, TextAndJsonShowTheSameRecordsByEndTime) {
  WriteHistory(Line("2026-12-01T07:00:00.000Z", "success", "first_started", "2026-12-01T07:40:00.000Z", "station", "A1") +
               Line("2026-12-01T07:05:00.000Z", "timeout", "first_ended", "2026-12-01T07:10:00.000Z", "station", "A1") +
               Line("2026-12-01T07:20:00.000Z", "interrupted", "window", "2026-12-01T07:30:00.000Z", "window", "A10") +
               Line("2026-12-01T08:00:00.000Z", "failed", "last", "2026-12-01T08:00:01.500Z", "cli", "B2") +
               "not a record\n");
  const SearchCase& row = GetParam();
  cli::HistoryOptions options;
  options.serial = row.serial;
  options.failedOnly = row.failedOnly;
  if (row.since != nullptr) {
    const history::SinceArgument since = history::ParseSince(row.since, 1797566400000);
    ASSERT_EQ(since.error, "");
    options.sinceMs = since.sinceMs;
  }
  int exitCode = -1;
  const std::vector<std::string> text = OutputLines(RunHistoryOutput(options, exitCode));
  EXPECT_EQ(exitCode, 0);
  options.json = true;
  const std::string json = RunHistoryOutput(options, exitCode);
  EXPECT_EQ(exitCode, 0);

  std::vector<std::string> fromText;
  std::vector<std::string> fromJson;
  for (const std::string& line : text) {
    if (line.starts_with("    ")) continue;  // a failure's message under its record
    const std::size_t name = line.find("serial ");
    if (name != std::string::npos) fromText.push_back(line.substr(0, 25) + " " + line.substr(27, 12));
  }
  for (const std::string& line : OutputLines(json)) {
    const std::optional<json::Object> record = json::ParseLine(line);
    ASSERT_TRUE(record) << "every line one whole record: " << line;
    fromJson.push_back(json::StringAt(*record, "name"));
  }
  EXPECT_EQ(fromJson, row.shown);
  ASSERT_EQ(fromText.size(), row.shown.size()) << ::testing::PrintToString(text);
  // The end in local time with its offset, and where the update was started.
  const std::map<std::string, std::string> shownAs{{"first_ended", "2026-12-01T08:10:00+01:00 station     "},
                                                   {"window", "2026-12-01T08:30:00+01:00 window      "},
                                                   {"first_started", "2026-12-01T08:40:00+01:00 station     "},
                                                   {"last", "2026-12-01T09:00:01+01:00 command line"}};
  for (std::size_t i = 0; i < row.shown.size(); ++i) EXPECT_EQ(fromText[i], shownAs.at(row.shown[i]));
  if (row.shown.empty()) {
    EXPECT_EQ(text, std::vector<std::string>{"No recorded update matches."});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HistorySearchTest,
    ::testing::Values(
        SearchCase{"everything", "", false, nullptr, {"first_ended", "window", "first_started", "last"}},
        SearchCase{"serial_exact", "A1", false, nullptr, {"first_ended", "first_started"}},
        SearchCase{"failed", "", true, nullptr, {"first_ended", "window", "last"}},
        SearchCase{"since_local_time", "", false, "2026-12-01T08:30", {"window", "first_started", "last"}},
        SearchCase{"since_with_offset", "", false, "2026-12-01T08:00:01Z", {"last"}},
        SearchCase{"all_together", "A1", true, "2026-12-01", {"first_ended"}},
        SearchCase{"nothing_matches", "A1", true, "2026-12-01T08:30", {}}),
    [](const auto& row) { return std::string(row.param.name); });

struct RefusalCase {
  const char* name;
  // Puts something that is not a regular history file where it is looked for.
  std::function<void(const fs::path& state)> prepare;
  std::vector<std::string> options;
  const char* stderrHas;
};
inline void PrintTo(const RefusalCase& row, std::ostream* os) { *os << row.name; }

class HistoryCliRefusalTest : public HistoryCliTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(HistoryCliRefusalTest, FailsAndSaysWhy) {
  GetParam().prepare(m_dir / "state");
  const ProcessResult r = History(GetParam().options);
  EXPECT_EQ(r.exitCode, 1) << "137: the history never ended\n" << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("varnholt-updater-cli: warning: cannot read ")) << r.err;
  EXPECT_NE(r.err.find(GetParam().stderrHas), std::string::npos) << r.err;
}

void MakeFifo(const fs::path& state) {
  fs::create_directories(state / "varnholt-updater");
  ASSERT_EQ(mkfifo((state / "varnholt-updater" / "history.jsonl").c_str(), 0600), 0);
}

void LinkTheFolder(const fs::path& state) {
  fs::create_directories(state / "elsewhere");
  std::ofstream(state / "elsewhere" / "history.jsonl") << Line("2026-03-01T09:30:12.345Z", "failed", "N");
  fs::create_directory_symlink(state / "elsewhere", state / "varnholt-updater");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, HistoryCliRefusalTest,
    ::testing::Values(RefusalCase{"fifo", MakeFifo, {}, "not a regular file"},
                      RefusalCase{"fifo_json", MakeFifo, {"--json"}, "not a regular file"},
                      RefusalCase{"linked_folder", LinkTheFolder, {}, "symbolic link"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace varnholt::test
