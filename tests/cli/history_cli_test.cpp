// `varnholt-updater-cli history` run as a user would, on history files that
// someone has crafted, damaged or replaced with something that is no file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "text/outside_text.h"

namespace varnholt::test {
namespace {

namespace fs = std::filesystem;

// A whole line as the tool writes it, with the text fields to be filled in.
std::string Line(const std::string& start, const std::string& result, const std::string& name) {
  return R"({"start":")" + start + R"(","end":"2026-03-01T09:30:20.001Z","duration_ms":7656,"source":"cli",)"
         R"("image":"/fw/a.KVF","length":3,"model":"ABC","sha256":"ba78","location":"1-2","id":"1209:0001",)"
         R"("name":")" + name + R"(","serial":"SN","result":")" + result +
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
  EXPECT_TRUE(r.out.starts_with("?]0;owned?  ?[2J")) << r.out;
  EXPECT_NE(r.out.find("2026-03-01T09:30:12.345Z  failed      1-2 1209:0001 serial SN"), std::string::npos) << r.out;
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
