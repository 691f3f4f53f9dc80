// varnholt-updater-cli end to end: the real binary beside emulated machines,
// checked by its exit status, its output and what the machines received.
#include <gtest/gtest.h>

#include <ostream>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "image/image_buffer.h"
#include "json/json_line.h"
#include "protocol/command_frame.h"
#include "recording/recording_reader.h"
#include "steered_process.h"
#include "support/terminal_process.h"
#include "text/text_columns.h"

namespace varnholt::test {
namespace {

namespace fs = std::filesystem;

// Runs the built CLI as a child process and judges it from outside: exit status, both output
// streams, and the files that the CLI and the emulator leave behind. SetUp gives a test its own
// folder and points XDG_STATE_HOME into it; children inherit that variable, so it must be set
// before the first one starts. A test then writes an image, runs the CLI alone or under the
// emulator, and compares the emulator's record files, the history and the recordings with what was
// sent. State persists between runs inside one test, which the history and station tests rely on,
// and goes with the folder at the end.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run side by side apart, and the test's name
    // separates the tests within one process.
    m_dir = fs::temp_directory_path() / ("varnholt-cli-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A parameterized test's name contains a slash, as in ExitCodeAndCause/noCommand, so the path
    // can be two levels deep. create_directories makes both levels where create_directory would
    // fail on the missing parent.
    fs::create_directories(m_dir);
    // Every update records itself; never in the real user's history.
    setenv("XDG_STATE_HOME", (m_dir / "state").c_str(), 1);
  }
  // Symbolic links that tests put in the folder are removed as links; remove_all does not go
  // through them to their targets.
  void TearDown() override { fs::remove_all(m_dir); }

  // Returns the full path, ready to be put on a command line. The stream is a temporary that
  // closes at the end of its statement, so the bytes are in the file before a child process can
  // open it. A file of the same name is overwritten, and bytes may contain NULs because the length
  // comes from the string.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const fs::path path = m_dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // The generator is seeded with the size, so the same size and tag give the same bytes in every
  // run and a failure can be repeated. The image starts with the tag and a NUL, from which the CLI
  // derives the model: the default "abc" shows up as "ABC". With size 1000 the head takes 4 bytes
  // and 996 random ones follow.
  std::string RandomImage(const std::string& name, std::size_t size, const std::string& tag = "abc") {
    std::mt19937 random(static_cast<unsigned>(size));
    std::string bytes = tag + std::string(1, '\0');
    while (bytes.size() < size) bytes.push_back(static_cast<char>(random() & 0xFF));
    // Matters only when the size is smaller than the tag and its NUL; otherwise the loop has
    // already stopped at exactly this size.
    bytes.resize(size);
    return WriteFile(name, bytes);
  }
  // A file that cannot be opened reads as an empty string, so an empty result does not tell a
  // missing file from an empty one.
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Only builds the name and creates nothing, so it also serves for files that the emulator or the
  // CLI is yet to write.
  std::string Path(const std::string& name) const { return (m_dir / name).string(); }

  // varnholt-emulator EMULATOR_ARGS -- varnholt-updater-cli CLI_ARGS
  static ProcessResult Beside(std::vector<std::string> emulatorArgs, const std::vector<std::string>& cliArgs,
                              const std::function<void(const std::string&, pid_t)>& watch = {}) {
    // The "--" ends the emulator's own options; what follows is the program it starts beside its
    // machines. Tests compare the resulting exit status with the CLI's codes, so the emulator has
    // to hand its child's status on.
    std::vector<std::string> args{EMULATOR_PATH};
    args.insert(args.end(), emulatorArgs.begin(), emulatorArgs.end());
    args.push_back("--");
    args.push_back(CLI_PATH);
    args.insert(args.end(), cliArgs.begin(), cliArgs.end());
    // The watch function gets the output so far and the process id of what was started here, which
    // is the emulator and not the CLI. A signal sent to that id therefore reaches the CLI only
    // through the emulator.
    return RunProcess(args, watch);
  }
  // Has no emulated bus beside it, so it suits what can be checked without a machine: usage
  // errors, help, info and history.
  static ProcessResult Cli(const std::vector<std::string>& cliArgs) {
    std::vector<std::string> args{CLI_PATH};
    args.insert(args.end(), cliArgs.begin(), cliArgs.end());
    return RunProcess(args);
  }

  // The payloads of the data frames one machine received, from --record-frames.
  static std::string ImageFromFrames(const std::string& frames, const std::string& location) {
    // Each line holds a place, a frame number and the frame in hex. Digits 0 to 7 mark a data
    // frame, digits 8 to 11 give the payload length with the high byte first, and the payload
    // starts at digit 12: "01f0" means 496 bytes. Payloads are joined in file order without
    // looking at the frame number, so a pack that was sent twice would appear twice; use it only
    // on runs without retries.
    std::string image;
    std::istringstream in(frames);
    for (std::string where, index, hex; in >> where >> index >> hex;) {
      // The size check has to come before the length is read: a line too short to hold one would
      // make substr or stoul throw instead of being skipped.
      if (where != location || hex.size() < 12 || hex.substr(0, 8) != "ccdd0042") continue;
      const std::size_t length = std::stoul(hex.substr(8, 4), nullptr, 16);
      // Two digits make a byte, so byte 0 is at digits 12 and 13 and byte 1 at 14 and 15. Whatever
      // follows the stated length is left out, and a frame of length zero, which ends an image
      // that is an exact multiple of the chunk, adds nothing.
      for (std::size_t i = 0; i < length; ++i) image.push_back(static_cast<char>(std::stoul(hex.substr(12 + 2 * i, 2), nullptr, 16)));
    }
    return image;
  }
  // One count per device from --record-summary: "frames", "opens", ...
  static std::vector<unsigned long> Counts(const std::string& summary, const std::string& key = "frames") {
    // The quotes and the colon are part of the search, so a longer key that merely ends in the
    // same word does not match.
    const std::string field = "\"" + key + "\":";
    std::vector<unsigned long> counts;
    // Walks through the text rather than parsing it: stoul reads the digits after the colon and
    // stops at the comma or brace. Two devices with "frames":7 and "frames":0 give {7, 0}, in the
    // order of the file. Empty text gives an empty list, over which a loop checks nothing, so
    // tests that depend on the counts check the size too.
    for (std::size_t at = summary.find(field); at != std::string::npos; at = summary.find(field, at + 1))
      counts.push_back(std::stoul(summary.substr(at + field.size())));
    return counts;
  }
  // Built from the test's folder and not from the environment, so it does not follow a test that
  // points XDG_STATE_HOME somewhere else.
  std::string HistoryPath() const { return (m_dir / "state" / "varnholt-updater" / "history.jsonl").string(); }
  std::string RecordingsFolder() const { return (m_dir / "state" / "varnholt-updater" / "recordings").string(); }

  // A newline at the very end does not produce an empty last line, while empty lines in between
  // are kept. Empty text gives an empty list, on which callers must not use back() or an index.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Created in SetUp and removed in TearDown. Rows of parameterized tests are built before it
  // exists, so they cannot hold paths inside it and use marks or functions that the test resolves
  // later.
  fs::path m_dir;
};

// ---- usage and images, no machine needed ----

struct UsageCase {
  const char* name;
  // The words "@empty" and "@dir" are replaced when the test runs, by a zero-byte file and by the
  // test's own folder.
  std::vector<std::string> args;
  int exitCode;
  // Looked for anywhere in stderr, so a row can quote just the part of the message that names the
  // cause.
  const char* stderrHas;
};

// Names the row in test output instead of dumping its bytes.
inline void PrintTo(const UsageCase& row, std::ostream* os) { *os << row.name; }

// Combines the fixture with a row of parameters, so each row runs as a test of its own with a
// fresh folder and state.
class CliUsageTest : public CliTest, public ::testing::WithParamInterface<UsageCase> {};

// Runs without an emulator: these command lines must be turned down for their arguments or their
// image, before a machine matters.
TEST_P(CliUsageTest, ExitCodeAndCause) {
  const auto& c = GetParam();
  std::vector<std::string> args;
  // The empty file is written only when a row asks for it. Both marks lead to "cannot load image",
  // once because there are no bytes and once because a folder cannot be read as a file.
  for (const auto& a : c.args) args.push_back(a == "@empty" ? WriteFile("empty.KVF", "") : a == "@dir" ? m_dir.string() : a);
  const ProcessResult r = Cli(args);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
}

// Rows that name fw.KVF never write it. Their expected message is about an option, so options have
// to be judged before the image is opened. The time limit rows sit just outside both ends: 0 is
// refused because the limit must be above it, and 31622401 is one second more than 366 days of
// 86400 seconds.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsageTest,
    ::testing::Values(UsageCase{"noCommand", {}, 2, "no command"},
                      UsageCase{"unknownCommand", {"flash"}, 2, "unknown command 'flash'"},
                      UsageCase{"unknownOption", {"list", "--fast"}, 2, "fast"},
                      UsageCase{"updateWithoutImage", {"update"}, 2, "update takes one IMAGE"},
                      UsageCase{"badDevice", {"update", "fw.KVF", "--device", "/dev/sda"}, 2, "--device wants BUS-PORT"},
                      UsageCase{"missingImage", {"update", "/nonexistent/fw.KVF"}, 2, "No such file or directory"},
                      UsageCase{"emptyImage", {"info", "@empty"}, 2, "cannot load image"},
                      UsageCase{"directoryImage", {"update", "@dir"}, 2, "cannot load image"},
                      UsageCase{"timeoutAboveAYear", {"update", "fw.KVF", "--timeout", "31622401"}, 2,
                                "--timeout wants a number of seconds above 0 and at most a year (31622400), not "
                                "'31622401'"},
                      UsageCase{"stationTimeoutAboveAYear", {"station", "fw.KVF", "--timeout", "31622401"}, 2,
                                "at most a year (31622400)"},
                      UsageCase{"stationTimeoutZero", {"station", "fw.KVF", "--timeout", "0"}, 2,
                                "--timeout wants a number of seconds above 0"},
                      UsageCase{"missingValue", {"history", "--serial"}, 2, "--serial needs a value: SN"},
                      UsageCase{"badSince", {"history", "--since", "soon"}, 2, "--since"},
                      UsageCase{"badUdevId", {"udev-rule", "--id", "12:34"}, 2, "--id wants VID:PID"}),
    [](const auto& row) { return std::string(row.param.name); });

// The JSON is compared as a whole, which pins the order of the fields and the single newline at
// the end. The three-byte file has no NUL after its tag, so the tag may also run to the end of the
// image, and the digest is the well-known SHA-256 of "abc".
TEST_F(CliTest, InfoPrintsLengthModelAndSha256) {
  const std::string image = WriteFile("abc.KVF", "abc");
  const ProcessResult json = Cli({"info", image, "--json"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"event\":\"image\",\"length\":3,\"length_text\":\"0x3\",\"model\":\"ABC\","
            "\"sha256\":\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"}\n");

  // The explicit length is needed because the literal contains a NUL, at which a plain conversion
  // to string would stop. Six tag characters, the NUL and "rest" make 11 bytes, shown as 0xB. This
  // tag yields a product name instead of its own capitals.
  const ProcessResult text = Cli({"info", WriteFile("tagged.KVF", std::string("mq4725\0rest", 11))});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_NE(text.out.find("File Length: 0xB"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Device Model: Varnholt 7341-QT"), std::string::npos) << text.out;
}

// ---- command-line conventions ----

struct ConventionCase {
  const char* name;
  // Passed on exactly as written; unlike the usage rows above, these have no marks to replace.
  std::vector<std::string> args;
  int exitCode;
  const char* outHas;   // "" for nothing to look for
  const char* errHas;
  // Mostly an option of another command that this command's help must not list; left empty when
  // there is nothing to rule out.
  const char* outLacks;
};

inline void PrintTo(const ConventionCase& row, std::ostream* os) { *os << row.name; }

class CliConventionTest : public CliTest, public ::testing::WithParamInterface<ConventionCase> {};

// Each row ends in help, the version or a usage error, so no image and no machine is needed even
// where a row names fw.KVF.
TEST_P(CliConventionTest, ExitCodeAndOutput) {
  const ConventionCase& c = GetParam();
  const ProcessResult r = Cli(c.args);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
  EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
  // An empty string is found at position 0 of any text. That lets an empty outHas or errHas pass
  // on its own, but would make this opposite check fail, so it has to be skipped.
  if (c.outLacks[0] != '\0') {
    EXPECT_EQ(r.out.find(c.outLacks), std::string::npos) << r.out;
  }
  // The program is named, never the path it was started by.
  EXPECT_EQ((r.out + r.err).find(CLI_PATH), std::string::npos) << r.out << r.err;
}

// The digest of the three bytes "abc", in the lower case the CLI prints. Tests that write an image
// with just those bytes compare against it, and it also serves as a well-formed value where only
// the format counts.
const std::string SHA_OF_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The help rows check that a command lists its own options and leaves out others, and the rows
// after them that giving it another command's option is refused by name. In sha256_not_hex, "x"
// and 63 zeros make the full 64 characters, so the length check passes and the digit check
// answers, counting positions from 1. Row names become test names, in which GoogleTest allows only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Conventions, CliConventionTest,
    ::testing::Values(
        ConventionCase{"version_short", {"-V"}, 0, "varnholt-updater-cli 1.0.0\n", "", ""},
        ConventionCase{"version_long", {"--version"}, 0, "varnholt-updater-cli 1.0.0\n", "", ""},
        ConventionCase{"help_names_the_program", {"--help"}, 0, "Usage: varnholt-updater-cli ", "", "--help-all"},
        ConventionCase{"help_lists_commands_and_exit_codes", {"-h"}, 0, "130 interrupted", "", ""},
        ConventionCase{"help_all_is_not_an_option", {"--help-all"}, 2, "", "help-all", ""},
        ConventionCase{"update_help", {"update", "--help"}, 0, "Usage: varnholt-updater-cli update [OPTIONS] IMAGE",
                       "", "--install"},
        ConventionCase{"update_help_lists_its_options", {"update", "-h"}, 0, "--expect-sha256 <HEX>", "", ""},
        ConventionCase{"list_help", {"list", "--help"}, 0, "--serial <SN>", "", "--timeout"},
        ConventionCase{"info_help", {"info", "--help"}, 0, "Usage: varnholt-updater-cli info [OPTIONS] IMAGE", "",
                       "--device"},
        ConventionCase{"history_help", {"history", "--help"}, 0, "--since <WHEN>", "", "--device"},
        ConventionCase{"udev_rule_help", {"udev-rule", "--help"}, 0, "--id <VID:PID>", "", "--json"},
        ConventionCase{"station_help_has_quiet_and_json", {"station", "--help"}, 0, "-q, --quiet", "", "--verbose"},
        ConventionCase{"option_of_another_command", {"list", "--timeout", "5"}, 2, "",
                       "--timeout does not apply to list; see 'varnholt-updater-cli list --help'", ""},
        ConventionCase{"short_option_of_another_command", {"history", "-q"}, 2, "", "-q does not apply to history", ""},
        ConventionCase{"quiet_and_verbose", {"update", "fw.KVF", "-q", "-v"}, 2, "",
                       "--quiet and --verbose cannot be used together", ""},
        ConventionCase{"sha256_too_short", {"update", "fw.KVF", "--expect-sha256", "abc"}, 2, "",
                       "--expect-sha256 wants 64 hex digits, got 3\n", ""},
        ConventionCase{"sha256_not_hex", {"update", "fw.KVF", "--expect-sha256", "x" + std::string(63, '0')}, 2, "",
                       "--expect-sha256 wants 64 hex digits; character 1 ('x') is not one\n", ""},
        ConventionCase{"empty_serial", {"update", "fw.KVF", "--serial", ""}, 2, "", "--serial wants", ""},
        ConventionCase{"history_takes_no_arguments", {"history", "extra"}, 2, "", "history takes no arguments", ""}),
    [](const auto& row) { return std::string(row.param.name); });

// Every option a command's help lists is one that command takes.
TEST_F(CliTest, EveryOptionInACommandsHelpIsTakenByIt) {
  // Gives options a value of the right form, so that parsing gets past the value to the question
  // whether the command takes the option. An option that wants a value but is not listed here is
  // run bare; the complaint about its missing value still satisfies both checks below.
  const std::map<std::string, std::string> values = {
      {"--device", "1-9"}, {"--serial", "NONE"}, {"--timeout", "1"}, {"--expect-sha256", SHA_OF_ABC},
      {"--since", "2d"}, {"--id", "1209:0001"}};
  for (const std::string command : {"list", "info", "update", "history", "udev-rule"}) {
    const ProcessResult help = Cli({command, "--help"});
    ASSERT_EQ(help.exitCode, 0) << command;
    // Reads the help word by word, so the test follows the help text itself and a newly listed
    // option is tried without being added here.
    std::istringstream in(help.out);
    int listed = 0;
    for (std::string word; in >> word;) {
      if (!word.starts_with("--") || word == "--help" || word == "--install") continue;  // --install would install
      // A comma that follows an option in running text belongs to the sentence; passed along, it
      // would turn the option into an unknown one.
      if (word.ends_with(",")) word.pop_back();
      ++listed;
      std::vector<std::string> args = {command};
      // These two commands need an IMAGE. A path that does not exist ends the run when the image
      // is loaded, so trying out the options of update cannot start an update.
      if (command == "info" || command == "update") args.push_back("/nonexistent/fw.KVF");
      args.push_back(word);
      if (values.contains(word)) args.push_back(values.at(word));
      // The exit status is deliberately left unchecked: many of these runs fail for the missing
      // image or an absent machine, and only the two messages about the option itself count.
      const ProcessResult r = Cli(args);
      EXPECT_EQ(r.err.find("does not apply"), std::string::npos) << command << " " << word << ": " << r.err;
      EXPECT_EQ(r.err.find("unknown option"), std::string::npos) << command << " " << word << ": " << r.err;
    }
    // Without this, a help text whose layout changed so that no option is recognised would pass
    // with nothing tried.
    EXPECT_GT(listed, 0) << command << " lists no option of its own:\n" << help.out;
  }
}

// ---- updates beside the emulated machine ----

TEST_F(CliTest, JsonStreamOfAWholeUpdate) {
  // 1000 bytes make three packs of 496, 496 and 8. That is enough to show full packs, a short last
  // one and percentages that are cut off rather than rounded.
  const std::string image = RandomImage("fw.KVF", 1000);
  const ProcessResult r =
      Beside({"--machines", "1", "--serial", "SN 0042", "--message", "Erasing", "--message", "Verifying",
              "--record-image", Path("got.bin")},
             {"update", image, "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  std::vector<std::string> lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  // Only the start is compared, because the line goes on with the digest of the generated image.
  // It is then taken off the list so that the rest can be compared in one go.
  EXPECT_TRUE(lines[0].starts_with("{\"event\":\"image\",\"length\":1000,\"length_text\":\"0x3E8\",\"model\":\"ABC\""))
      << lines[0];
  lines.erase(lines.begin());
  // For each pack, send_length and sent give the total after it while progress gives the offset
  // before it: pack 1 covers 496 to 992, so 0x3E0 stands beside position 496. The percentages are
  // 49600/1000 = 49, 99200/1000 = 99 and 100. After the transfer the position moves on from 1000
  // with each message, to 1020 and 1039, and success sets it to 2000, twice the image's length.
  const std::vector<std::string> expected = {
      R"({"event":"devices","count":1})",
      R"({"event":"progress","position":0})",
      R"({"event":"clear_log"})",
      R"({"event":"log","text":"START UPDATE SOFTWARE"})",
      R"({"event":"target","location":"1-1","id":"1209:0001","name":"Varnholt Counting Machine","serial":"SN 0042"})",
      R"({"event":"send_length","text":"0x1F0"})",
      R"({"event":"first_line","text":"Programming...49% Done,Pack:0"})",
      R"({"event":"progress","position":0})",
      R"({"event":"transfer","pack":0,"offset":0,"sent":496,"length":1000,"percent":49})",
      R"({"event":"send_length","text":"0x3E0"})",
      R"({"event":"first_line","text":"Programming...99% Done,Pack:1"})",
      R"({"event":"progress","position":496})",
      R"({"event":"transfer","pack":1,"offset":496,"sent":992,"length":1000,"percent":99})",
      R"({"event":"send_length","text":"0x3E8"})",
      R"({"event":"first_line","text":"Programming...100% Done,Pack:2"})",
      R"({"event":"progress","position":992})",
      R"({"event":"transfer","pack":2,"offset":992,"sent":1000,"length":1000,"percent":100})",
      R"({"event":"log","text":"Loading Software is Ending"})",
      R"({"event":"progress","position":1000})",
      R"({"event":"log","text":"Erasing"})",
      R"({"event":"progress","position":1020})",
      R"({"event":"log","text":"Verifying"})",
      R"({"event":"progress","position":1039})",
      R"({"event":"log","text":"Update Success!"})",
      R"({"event":"result","success":true,"location":"1-1","serial":"SN 0042"})",
      R"({"event":"progress","position":2000})",
  };
  // Compares the lists whole, so an extra, missing or reordered event fails the test just as a
  // wrong value does.
  EXPECT_EQ(lines, expected);
  // The events only tell what the CLI claims to have sent; this compares what arrived at the
  // machine.
  EXPECT_EQ(ReadFile(Path("got.bin")), ReadFile(image));
}

// 300 full packs are three per percent, so most percentages come up repeatedly and must be printed
// once. Pack p reaches (p + 1) * 100 / 300 percent: packs 0 and 1 give 0, packs 2 to 4 give 1, and
// pack 299 gives 100, which makes 101 different values.
TEST_F(CliTest, HumanOutputShowsTheLogInCapitalsAndOneProgressLinePerPercent) {
  // An exact multiple of the chunk: 301 data frames, the last one empty.
  const std::string image = RandomImage("fw.KVF", 496 * 300);
  const ProcessResult r = Beside({"--machines", "1", "--serial", "A1"}, {"update", image});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  EXPECT_NE(r.out.find("\nupdating the machine at 1-1: 1209:0001 Varnholt Counting Machine, serial A1\n"),
            std::string::npos)
      << r.out;
  // A successful update leaves stderr empty, so a script can treat any text there as a sign that
  // something needs attention.
  EXPECT_EQ(r.err, "");
  std::size_t progressLines = 0;
  for (const auto& line : lines) {
    if (line.starts_with("PROGRAMMING...") && line.find("DONE,PACK:") != std::string::npos) ++progressLines;
  }
  EXPECT_EQ(progressLines, 101u) << r.out;  // 0% .. 100%, each once
  EXPECT_NE(r.out.find("START UPDATE SOFTWARE\n"), std::string::npos);
  // Joined into one string to show that nothing comes between the last pack, the end of the
  // transfer and the machine's first message. Pack numbers start at 0, so 299 is the last that
  // carries data.
  EXPECT_NE(r.out.find("PROGRAMMING...100% DONE,PACK:299\nLOADING SOFTWARE IS ENDING\nERASING\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(lines.back(), "UPDATE SUCCESS!");
}

// The storage device on the bus shows that the search turns down devices that are not machines.
// Status 3 separates this from status 1, an update that failed with a machine present. The result
// still goes to stdout, and the cause to stderr.
TEST_F(CliTest, NoMachineFailsTheUpdateWithExit3) {
  const ProcessResult r = Beside({"--machines", "0", "--decoy", "mass-storage"}, {"update", RandomImage("fw.KVF", 100)});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("No device found.Please check the USB connection."), std::string::npos) << r.err;
  EXPECT_EQ(Lines(r.out).back(), "UPDATE FAILED!");
}

// In the emulator's arguments, --for N directs the options after it at machine N, which is how the
// two get different places. The count of 1 shows that the selection is applied before machines are
// counted, not when one is opened.
TEST_F(CliTest, DeviceOptionUpdatesOnlyThatMachine) {
  const std::string image = RandomImage("fw.KVF", 3000);
  const ProcessResult r = Beside({"--machines", "2", "--for", "0", "--location", "1-3", "--for", "1", "--location",
                                  "1-5", "--record-image", Path("second.bin"), "--record-frames", Path("frames.txt")},
                                 {"update", image, "--device", "1-5", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(R"({"event":"devices","count":1})"), std::string::npos);
  EXPECT_EQ(ReadFile(Path("second.bin")), ReadFile(image));
  // The space after the place keeps a longer one, such as 1-50, from passing as 1-5.
  for (const auto& line : Lines(ReadFile(Path("frames.txt")))) EXPECT_TRUE(line.starts_with("1-5 ")) << line;
}

// The status is 1 and not 3, because a machine was found and only opening it failed. With --json
// the event on stdout carries the reason, and the advice for a person still appears on stderr.
TEST_F(CliTest, PermissionDeniedIsExplainedWithTheWayOut) {
  const ProcessResult r = Beside({"--machines", "1", "--deny-open"}, {"update", RandomImage("fw.KVF", 100), "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find(R"({"event":"device_error","device":"1-1","reason":"permission denied","message":)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("varnholt-updater-cli udev-rule --install"), std::string::npos) << r.err;
}

// 400 packs at 2 ms a reply take at least 0.8 s, which leaves time to interrupt the transfer after
// pack 3. The test then checks both sides: what the CLI reports and how many frames the machine
// got.
TEST_F(CliTest, CtrlCStopsAfterTheCurrentStepAndReleasesTheMachine) {
  const std::string image = RandomImage("fw.KVF", 496 * 400);
  // The watch function is called again as output grows, so this keeps the signal to a single one;
  // a second Ctrl-C would be a different case.
  bool sent = false;
  const ProcessResult r = Beside({"--machines", "1", "--latency", "2", "--record-summary", Path("summary.json")},
                                 {"update", image, "--json"}, [&](const std::string& out, pid_t emulator) {
                                   // The emulator passes the signal on to the tool it runs.
                                   if (!sent && out.find("Pack:3\"") != std::string::npos) {
                                     kill(emulator, SIGINT);
                                     sent = true;
                                   }
                                 });
  // If the text never appeared, no signal was sent and the checks below would fail for a
  // misleading reason.
  ASSERT_TRUE(sent);
  // 130 is 128 plus 2, the number of SIGINT, as a shell reports a command ended by Ctrl-C.
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("run the update again"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(R"({"event":"result","success":false,"interrupted":true,"phase":"transfer","location":"1-1",)"
                       R"("reason":"interrupted")"),
            std::string::npos)
      << r.out;
  // The machine saw the update stop early, not run on behind the interrupted tool.
  const std::string summary = ReadFile(Path("summary.json"));
  const std::size_t at = summary.find("\"frames\":");
  ASSERT_NE(at, std::string::npos) << summary;
  // The 9 skips the characters of the key itself, six letters, two quotes and a colon. The signal
  // goes out around the fourth pack, so a limit of 100 allows for slow delivery and is still far
  // below the 400 packs of a full transfer.
  EXPECT_LT(std::stoul(summary.substr(at + 9)), 100u) << summary;
  EXPECT_EQ(Counts(summary, "opens"), std::vector<unsigned long>{1}) << "opened once, by the update: " << summary;
}

// ---- serial numbers, an expected image, quiet and verbose ----

const std::vector<std::string> TWO_SERIALS = {"--machines", "2", "--for", "0", "--serial", "SN-A", "--location", "1-2",
                                              "--for", "1", "--serial", "SN-B", "--location", "1-4"};

// The text form is compared by its line endings, since index, place and id come before the name.
TEST_F(CliTest, ListShowsSerialNumbersInTextAndJson) {
  const ProcessResult text = Beside(TWO_SERIALS, {"list"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  const auto lines = Lines(text.out);
  ASSERT_EQ(lines.size(), 2u) << text.out;
  EXPECT_TRUE(lines[0].ends_with("Varnholt Counting Machine  serial SN-A")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("Varnholt Counting Machine  serial SN-B")) << lines[1];

  // SN-B is the second machine on the bus but is listed with index 0, so the index counts the
  // devices that are left after the selection. The newline is a separate literal because a raw
  // string would keep the backslash.
  const ProcessResult json = Beside(TWO_SERIALS, {"list", "--json", "--serial", "SN-B"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out, R"({"event":"device","index":0,"location":"1-4","id":"1209:0001","name":"Varnholt Counting Machine",)"
                      R"("serial":"SN-B","machine":true,"reason":""})" "\n");
}

// Two machines with one serial number; the first is busy (another program holds it).
const std::vector<std::string> SAME_SERIAL = {"--machines", "2", "--for", "0", "--serial", "SN-A", "--location", "1-2",
                                              "--refuse-claim", "--for", "1", "--serial", "SN-A", "--location", "1-4"};

// One way to pick a machine, the bus it is tried on, and who may be written to as a result.
struct SerialCase {
  const char* name;
  // Added after "update IMAGE" on the command line.
  std::vector<std::string> select;
  int exitCode;
  const char* updated;  // location of the machine that must get the image; "" for none
  const char* errHas;
  // The default lets rows for the usual bus leave it out.
  bool sameSerial = false;  // SAME_SERIAL instead of TWO_SERIALS
};
inline void PrintTo(const SerialCase& row, std::ostream* os) { *os << row.name; }

class CliSerialTest : public CliTest, public ::testing::WithParamInterface<SerialCase> {};

// Checks both places for every row, so a row proves not only that the chosen machine got the image
// but also that its neighbour got nothing.
TEST_P(CliSerialTest, OnlyTheChosenMachineIsUpdated) {
  const SerialCase& c = GetParam();
  const std::string image = RandomImage("fw.KVF", 1500);
  // Works on a copy, since the two bus descriptions are shared constants and the record options
  // added here belong to this test's folder.
  std::vector<std::string> emulator = c.sameSerial ? SAME_SERIAL : TWO_SERIALS;
  emulator.insert(emulator.end(), {"--record-frames", Path("frames.txt"), "--record-summary", Path("summary.json")});
  std::vector<std::string> cli = {"update", image};
  cli.insert(cli.end(), c.select.begin(), c.select.end());
  const ProcessResult r = Beside(emulator, cli);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
  const std::string frames = ReadFile(Path("frames.txt"));
  for (const std::string location : {"1-2", "1-4"}) {
    // A row with an empty place matches neither machine, so both go through the other branch and
    // must be untouched.
    if (location == c.updated) {
      EXPECT_EQ(ImageFromFrames(frames, location), ReadFile(image)) << location;
    } else {
      // No line may start with the place, not even for the connect frame, which ImageFromFrames
      // would have skipped.
      EXPECT_EQ(frames.find(location + " "), std::string::npos) << location << " was written to";
    }
  }
  // When no machine is chosen, the absence of frames is not enough: the machines must not have
  // been opened either.
  if (c.updated[0] == '\0') {
    for (const unsigned long opens : Counts(ReadFile(Path("summary.json")), "opens")) EXPECT_EQ(opens, 0u);
  }
}

// A selection that matches nothing ends with status 3, as when no machine is attached, while one
// that matches two ends with status 2, as a mistake on the command line. The last two rows share a
// bus: the serial number alone is ambiguous there, and adding the place settles it.
INSTANTIATE_TEST_SUITE_P(
    Selections, CliSerialTest,
    ::testing::Values(SerialCase{"first", {"--serial", "SN-A"}, 0, "1-2", ""},
                      SerialCase{"second", {"--serial", "SN-B"}, 0, "1-4", ""},
                      SerialCase{"serial_and_matching_device", {"--serial", "SN-B", "--device", "1-4"}, 0, "1-4", ""},
                      SerialCase{"unknown_serial", {"--serial", "SN-C"}, 3, "",
                                 "no machine with serial number 'SN-C' is attached"},
                      SerialCase{"serial_at_another_place", {"--serial", "SN-A", "--device", "1-4"}, 3, "",
                                 "no machine with serial number 'SN-A' at 1-4 is attached"},
                      // Before, the busy first machine was passed over and the second updated in silence.
                      SerialCase{"serial_of_two_machines", {"--serial", "SN-A"}, 2, "",
                                 "varnholt-updater-cli: serial number 'SN-A' matches 2 machines, at 1-2 and 1-4; pick "
                                 "one with --device; nothing was opened\n",
                                 true},
                      SerialCase{"serial_of_two_and_device", {"--serial", "SN-A", "--device", "1-4"}, 0, "1-4", "",
                                 true}),
    [](const auto& row) { return std::string(row.param.name); });

// Runs the same three-byte image with the digest in capitals, with blanks around it, and with a
// wrong one. The first two must update; the third must stop with the machine still untouched.
TEST_F(CliTest, ExpectSha256LetsTheRightImageThroughAndStopsTheWrongOneBeforeAnyFrame) {
  const std::string image = WriteFile("abc.KVF", "abc");
  const ProcessResult match = Beside({"--machines", "1", "--record-image", Path("got.bin")},
                                     {"update", image, "--expect-sha256", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"});
  EXPECT_EQ(match.exitCode, 0) << match.err;
  EXPECT_EQ(ReadFile(Path("got.bin")), "abc");
  // As pasted from a file or a shell variable, with its newline.
  const ProcessResult pasted = Beside({"--machines", "1"}, {"update", image, "--expect-sha256", " " + SHA_OF_ABC + "\n"});
  EXPECT_EQ(pasted.exitCode, 0) << pasted.err;

  // Well formed with 64 hex digits, so it passes the format check and is refused only when
  // compared with the image.
  const std::string wanted(64, 'e');
  const ProcessResult mismatch = Beside({"--machines", "1", "--record-summary", Path("summary.json")},
                                        {"update", image, "--expect-sha256", wanted});
  EXPECT_EQ(mismatch.exitCode, 2) << mismatch.err;
  EXPECT_NE(mismatch.err.find("the image's SHA-256 is " + SHA_OF_ABC + ", but --expect-sha256 wants " + wanted),
            std::string::npos)
      << mismatch.err;
  const std::vector<unsigned long> frames = Counts(ReadFile(Path("summary.json")));
  // Makes sure the summary was written and lists the machine; otherwise the loop would pass
  // without looking at anything.
  ASSERT_FALSE(frames.empty());
  for (unsigned long n : frames) EXPECT_EQ(n, 0u) << "the machine received a frame";
  // The matching and the pasted run give the two lines; the refused one adds none.
  EXPECT_EQ(Lines(ReadFile(HistoryPath())).size(), 2u) << "only the updates that ran are recorded";
}

// Compares whole streams rather than searching them, since the point is that nothing else is
// printed. The JSON run shows that the event format is kept and only the other events go, with an
// empty serial for a machine that has none.
TEST_F(CliTest, QuietPrintsOnlyTheResult) {
  const std::string image = RandomImage("fw.KVF", 2000);
  const ProcessResult text = Beside({"--machines", "1"}, {"update", image, "-q"});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, "UPDATE SUCCESS!\n");
  EXPECT_EQ(text.err, "");

  const ProcessResult json = Beside({"--machines", "1"}, {"update", image, "--quiet", "--json"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out, "{\"event\":\"result\",\"success\":true,\"location\":\"1-1\",\"serial\":\"\"}\n");

  // The emulator counts the connect frame as number 0, so its frame 2 is pack 1, the pack the
  // error names.
  const ProcessResult failed = Beside({"--machines", "1", "--silent-from", "2"}, {"update", image, "-q"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, "UPDATE FAILED!\n");
  // The failure, and where its recording is: both are errors.
  const std::vector<std::string> errors = Lines(failed.err);
  ASSERT_EQ(errors.size(), 2u) << failed.err;
  EXPECT_EQ(errors[0], "varnholt-updater-cli: update failed at 1-1 during the transfer: no reply to pack 1 after 100 reads");
  // The file's name is generated, so only the folder in front of it can be compared.
  EXPECT_TRUE(errors[1].starts_with("varnholt-updater-cli: the recording is in " + RecordingsFolder() + "/")) << errors[1];
}

// 600 bytes make packs of 496 and 104. Frame 2 is pack 1 because the connect frame is number 0, so
// the RETRY falls on the short pack and the trace has to show it sent twice with the same number
// and length.
TEST_F(CliTest, VerboseTracesEveryFrameAndReplyOnStderr) {
  const ProcessResult r = Beside({"--machines", "1", "--retry-at", "2", "--messages", "1", "--message", "Erasing"},
                                 {"update", RandomImage("fw.KVF", 600), "-v"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> trace;
  for (const std::string& line : Lines(r.err)) {
    // The program's name, a colon and a space are 22 characters; cutting them off leaves the
    // direction sign as the start of the line. Other lines on stderr are passed over.
    if (line.starts_with("varnholt-updater-cli: > ") || line.starts_with("varnholt-updater-cli: < "))
      trace.push_back(line.substr(22));
  }
  // The short pack ends the data here, so the end frame follows it directly; an image that is an
  // exact multiple of 496 would have an empty data frame in between.
  const std::vector<std::string> expected = {
      "> 1-1: connect frame",
      "< 1-1: ACK (0x80)",
      "> 1-1: data frame, pack 0, 496 bytes",
      "< 1-1: ACK (0x80)",
      "> 1-1: data frame, pack 1, 104 bytes",
      "< 1-1: RETRY (0x81)",
      "> 1-1: data frame, pack 1, 104 bytes",
      "< 1-1: ACK (0x80)",
      "> 1-1: end frame",
      "< 1-1: ACK (0x80)",
      "< 1-1: MESSAGE (0x83) \"Erasing\"",
      "< 1-1: DONE (0x84)",
  };
  // Empty reads between replies are counted on lines of their own; leave them out.
  std::vector<std::string> replies;
  for (const auto& line : trace)
    if (line.find("nothing in") == std::string::npos) replies.push_back(line);
  EXPECT_EQ(replies, expected) << r.err;
  EXPECT_NE(r.out.find("UPDATE SUCCESS!"), std::string::npos) << "stdout stays as without -v";
  // The trace belongs on stderr alone, so that a program reading stdout sees the same with and
  // without -v.
  EXPECT_EQ(r.out.find("> 1-1"), std::string::npos);
}

// The live status line: plain lines for TERM=dumb, cut to the terminal's width otherwise.
TEST_F(CliTest, StatusLineHonoursTermDumbAndTheTerminalWidth) {
  // 20 full packs, numbered 0 to 19, give the status line enough redraws to examine.
  const std::string image = RandomImage("fw.KVF", 496 * 20);
  // The script command gives the tool a pseudo-terminal and passes its exit status on. Turning off
  // onlcr keeps the terminal from changing each newline into a carriage return and a newline, so
  // any carriage return in the captured output is the tool's own. The width is set to 40 columns
  // to force long status lines to be cut.
  const auto onTerminal = [&](const std::string& term) {
    std::string command = "stty -onlcr cols 40; TERM=" + term + " '" + EMULATOR_PATH + "' --machines 1 -- '" +
                          CLI_PATH + "' update '" + image + "'";
    return RunProcess({"/usr/bin/script", "-qefc", command, "/dev/null"});
  };
  const ProcessResult dumb = onTerminal("dumb");
  ASSERT_EQ(dumb.exitCode, 0) << dumb.out;
  EXPECT_EQ(dumb.out.find('\r'), std::string::npos) << dumb.out;
  EXPECT_EQ(dumb.out.find('\x1b'), std::string::npos) << dumb.out;
  // The newlines on both sides show that the progress text is a line of its own and was not drawn
  // over another.
  EXPECT_NE(dumb.out.find("\nPROGRAMMING...100% DONE,PACK:19\n"), std::string::npos) << dumb.out;

  const ProcessResult live = onTerminal("xterm");
  ASSERT_EQ(live.exitCode, 0) << live.out;
  // A redraw goes back to the start of the line and clears to its end, so that a shorter text
  // leaves no rest of a longer one.
  EXPECT_NE(live.out.find("\r\x1b[K["), std::string::npos) << live.out;
  std::istringstream in(live.out);
  for (std::string line; std::getline(in, line);) {
    std::size_t start = 0;
    // One line of captured output can hold many redraws, one after each carriage return. The loop
    // cuts it there: "a\rb\rc" is looked at as a, b and c, and the last piece ends the loop
    // because no further carriage return is found.
    for (std::size_t cr = line.find('\r'); ; cr = line.find('\r', start)) {
      const std::string piece = line.substr(start, cr == std::string::npos ? std::string::npos : cr - start);
      // The status line; the log lines are whole lines that the terminal may wrap.
      if (piece.starts_with("\x1b[K")) {
        // The clearing sequence is 3 bytes long and takes no room on the screen. What is left may
        // fill 39 of the 40 columns, so the status line does not reach the edge and wrap.
        EXPECT_LE(piece.size() - 3, 39u) << "wider than the terminal: " << piece;
      }
      if (cr == std::string::npos) break;
      start = cr + 1;
    }
  }
}

// ---- shell completion ----

struct CompletionCase {
  const char* name;
  std::vector<std::string> words;  // after the program's name; the last is the one being completed
  // In sorted order, because the script pipes the offers through sort before they are compared.
  std::vector<std::string> expected;
};
inline void PrintTo(const CompletionCase& row, std::ostream* os) { *os << row.name; }

// Each row gets its own folder, which the completion sees as the current one.
class CliCompletionTest : public CliTest, public ::testing::WithParamInterface<CompletionCase> {};

// bash's own completion machinery, our script, and the real tool beside two machines.
TEST_P(CliCompletionTest, OffersWhatTheCommandTakes) {
  const CompletionCase& c = GetParam();
  // Made for the row that completes file names: the image and the folder must be offered, and the
  // text file must not.
  WriteFile("a.KVF", "x");
  WriteFile("notes.txt", "x");
  fs::create_directories(m_dir / "firmware");
  std::string words = "varnholt-updater-cli";
  // The quotes keep an empty last word as an element of the array. That is how bash describes a
  // cursor after a space, with nothing typed yet.
  for (const auto& w : c.words) words += " '" + w + "'";
  // Sets by hand what bash sets when Tab is pressed, then calls the completion function and prints
  // its offers one per line. The program's name is word 0, so the index of the last word equals
  // the number of words in the row: {"update", "--s"} gives 2. The CLI's folder comes first in
  // PATH, so a call by name from the completion script finds the built tool.
  const std::string script = "cd '" + m_dir.string() + "' && PATH='" + fs::path(CLI_PATH).parent_path().string() +
                             "':$PATH && source /usr/share/bash-completion/bash_completion && source '" +
                             COMPLETION_PATH + "' && COMP_WORDS=(" + words + ") && COMP_CWORD=" +
                             std::to_string(c.words.size()) +
                             " && COMP_LINE=\"${COMP_WORDS[*]}\" && COMP_POINT=${#COMP_LINE} && _varnholt_updater_cli && "
                             "printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
  // The emulator starts bash instead of the CLI. The tool, when the completion script calls it,
  // then finds the two emulated machines whose serial numbers and places the rows expect.
  std::vector<std::string> args{EMULATOR_PATH};
  args.insert(args.end(), TWO_SERIALS.begin(), TWO_SERIALS.end());
  args.insert(args.end(), {"--", "/bin/bash", "-c", script});
  const ProcessResult r = RunProcess(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> offered;
  // With no offers, printf still prints one empty line, which would count as an offer if it were
  // kept.
  for (const auto& line : Lines(r.out))
    if (!line.empty()) offered.push_back(line);
  EXPECT_EQ(offered, c.expected) << r.err;
}

// The rows cover the different sources of offers: command names, a command's options, values taken
// from attached machines, and files. An empty list is a real expectation: list has no option that
// starts with --t.
INSTANTIATE_TEST_SUITE_P(
    Words, CliCompletionTest,
    ::testing::Values(CompletionCase{"commands", {"u"}, {"udev-rule", "update"}},
                      CompletionCase{"update_options", {"update", "--s"}, {"--serial"}},
                      CompletionCase{"list_has_no_timeout", {"list", "--t"}, {}},
                      CompletionCase{"station_has_a_timeout", {"station", "--t"}, {"--timeout"}},
                      CompletionCase{"serials_of_the_attached_machines", {"update", "--serial", ""}, {"SN-A", "SN-B"}},
                      CompletionCase{"places_of_the_attached_machines", {"update", "--device", ""}, {"1-2", "1-4"}},
                      CompletionCase{"images_and_folders", {"update", ""}, {"a.KVF", "firmware"}}),
    [](const auto& row) { return std::string(row.param.name); });

// Each command's options as the tool's own table has them, so the script
// cannot fall behind a new option.
std::vector<CompletionCase> EveryOptionOfEachCommand() {
  // A lone "--" as the last word asks for every option of the command, so each row compares the
  // script's full offer with the table that this test reads from the CLI's own code.
  std::vector<CompletionCase> rows;
  for (const cli::CommandSpec& command : cli::Commands()) {
    CompletionCase row{command.name, {command.name, "--"}, {}};
    for (const cli::CommandOption& o : command.options) row.expected.push_back(std::string("--") + o.option->name);
    // The table keeps its own order, while the offers arrive sorted.
    std::sort(row.expected.begin(), row.expected.end());
    rows.push_back(row);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, CliCompletionTest, ::testing::ValuesIn(EveryOptionOfEachCommand()),
                         [](const auto& row) {
                           // A command such as udev-rule contains a hyphen, which GoogleTest does
                           // not accept in a test name, so it becomes udev_rule. The command given
                           // to the tool stays as it is.
                           std::string name = row.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// ---- the update history ----

TEST_F(CliTest, HistoryRecordsASuccessAndAFailureWithItsReason) {
  // Both updates use the state folder of this test, so the second adds its line to the file that
  // the first one made. The emulator's frame 1 is pack 0, hence the pack in the expected message.
  const std::string image = RandomImage("fw.KVF", 1000);
  ASSERT_EQ(Beside({"--machines", "1", "--serial", "SN-A"}, {"update", image}).exitCode, 0);
  ASSERT_EQ(Beside({"--machines", "1", "--serial", "SN-B", "--silent-from", "1"}, {"update", image}).exitCode, 1);

  const ProcessResult json = Cli({"history", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const auto lines = Lines(json.out);
  ASSERT_EQ(lines.size(), 2u) << json.out;
  const std::string sha = R"("sha256":")";
  for (const std::string& line : lines) {
    // The path is put into the expected JSON as it stands, which works as long as the test
    // folder's path has no character that JSON would escape.
    EXPECT_NE(line.find(R"("source":"cli","image":")" + image + R"(","length":1000,"model":"ABC",)"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("location":"1-1","id":"1209:0001","name":"Varnholt Counting Machine",)"), std::string::npos) << line;
  }
  // A success keeps the keys for phase, reason and message with empty values, so a reader finds
  // the same fields in both kinds of line.
  EXPECT_NE(lines[0].find(R"("serial":"SN-A","result":"success","phase":"","reason":"","message":"",)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("serial":"SN-B","result":"failed","phase":"transfer","reason":"no_reply",)"
                          R"("message":"update failed at 1-1 during the transfer: no reply to pack 0 after 100 reads",)"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[0], Lines(ReadFile(HistoryPath()))[0]) << "--json prints the file's own lines";

  const ProcessResult text = Cli({"history"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  const auto textLines = Lines(text.out);
  // One line for each update and, below the failed one, an indented line with its reason.
  ASSERT_EQ(textLines.size(), 3u) << text.out;
  EXPECT_NE(textLines[0].find("  success     1-1 1209:0001 serial SN-A  " + image), std::string::npos) << textLines[0];
  EXPECT_NE(textLines[1].find("  failed      1-1 1209:0001 serial SN-B  "), std::string::npos) << textLines[1];
  EXPECT_EQ(textLines[2], "    no_reply: update failed at 1-1 during the transfer: no reply to pack 0 after 100 reads");
}

// The damaged line is put between two good ones by running an update before and after it. It
// breaks off in the middle of a key but ends with a newline, so the next record starts on a line
// of its own.
TEST_F(CliTest, HistorySkipsADamagedLineWithAWarningAndKeepsTheOthers) {
  const std::string image = RandomImage("fw.KVF", 500);
  ASSERT_EQ(Beside({"--machines", "1"}, {"update", image}).exitCode, 0);
  { std::ofstream(HistoryPath(), std::ios::app) << "{\"start\":\"2026-01-01T00:00:00.000Z\",\"end\n"; }
  ASSERT_EQ(Beside({"--machines", "1"}, {"update", image}).exitCode, 0);

  const ProcessResult r = Cli({"history", "--json"});
  // Damage is a warning and not a failure: the status stays 0, both good records are printed, and
  // the warning counts lines from 1.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Lines(r.out).size(), 2u) << r.out;
  EXPECT_EQ(r.err, "varnholt-updater-cli: warning: " + HistoryPath() + " line 2 is damaged; skipped\n");
}

TEST_F(CliTest, AnUnwritableHistoryDoesNotStopTheUpdateAndIsSaidOnce) {
  WriteFile("not-a-folder", "x");
  // The state home is now a regular file, so no folder can be made below it. This replaces the
  // value from SetUp, and the next test's SetUp sets it again.
  setenv("XDG_STATE_HOME", Path("not-a-folder").c_str(), 1);
  const std::string image = RandomImage("fw.KVF", 3000);
  const ProcessResult r = Beside({"--machines", "1", "--record-image", Path("got.bin")}, {"update", image});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(Path("got.bin")), ReadFile(image));
  EXPECT_EQ(Lines(r.out).back(), "UPDATE SUCCESS!");
  // The history and the recording, each said once.
  const std::vector<std::string> errors = Lines(r.err);
  // The exact number matters: 3000 bytes are seven packs, and a warning repeated as the update
  // goes on would show up here.
  ASSERT_EQ(errors.size(), 2u) << r.err;
  EXPECT_TRUE(errors[0].starts_with("varnholt-updater-cli: warning: the recording was not written: ")) << r.err;
  EXPECT_TRUE(errors[1].starts_with("varnholt-updater-cli: warning: the update history was not written: ")) << r.err;
}

// Two processes beside one emulated bus, each with its own machine by serial.
TEST_F(CliTest, TwoUpdatesAtOnceBySerialAreBothExactAndBothRecorded) {
  // The images differ in tag and in length, so bytes that reached the wrong machine cannot go
  // unnoticed. The second is 30 packs and 7 bytes, which also gives it a short last pack.
  const std::string imageA = RandomImage("a.KVF", 496 * 40, "aaa");
  const std::string imageB = RandomImage("b.KVF", 496 * 30 + 7, "bbb");
  // umockdev stands in for each program's uevent socket with a file named
  // after the socket's descriptor number, the same in both programs; two
  // that set up USB at the same moment collide. So the second starts once
  // the first has begun its update (its START line, printed after USB is
  // set up, opens the fifo); the two updates then run side by side.
  const std::string fifo = Path("started");
  // The first tool's output goes through a group of commands: grep waits for the START line, echo
  // opens the fifo and so lets the read in the main shell return, and cat takes the rest so that
  // the tool can keep writing. PIPESTATUS[0] is the tool's own status; the pipeline's would be
  // that of the group. Both statuses are collected with wait and printed as text.
  const std::string script =
      "mkfifo '" + fifo + "'; ( '" + CLI_PATH + "' update '" + imageA + "' --serial SN-A | { grep -q -m1 'START UPDATE " +
      "SOFTWARE'; echo go >'" + fifo + "'; cat >/dev/null; }; exit \"${PIPESTATUS[0]}\" ) & a=$!; read -r _ <'" + fifo +
      "'; '" + CLI_PATH + "' update '" + imageB + "' --serial SN-B -q & b=$!; " +
      "wait $a; ra=$?; wait $b; rb=$?; echo \"exit $ra $rb\"";
  std::vector<std::string> emulator = TWO_SERIALS;
  emulator.insert(emulator.end(), {"--latency", "1", "--record-frames", Path("frames.txt")});
  std::vector<std::string> args{EMULATOR_PATH};
  args.insert(args.end(), emulator.begin(), emulator.end());
  args.insert(args.end(), {"--", "/bin/bash", "-c", script});
  const ProcessResult r = RunProcess(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The script ends with echo, so its own status is 0 whatever the updates did; their results are
  // only in this text.
  EXPECT_NE(r.out.find("exit 0 0\n"), std::string::npos) << r.out << r.err;

  const std::string frames = ReadFile(Path("frames.txt"));
  // Both machines write to one frames file, interleaved, and the place at the start of each line
  // separates them again.
  EXPECT_EQ(ImageFromFrames(frames, "1-2"), ReadFile(imageA));
  EXPECT_EQ(ImageFromFrames(frames, "1-4"), ReadFile(imageB));

  const auto history = Lines(ReadFile(HistoryPath()));
  ASSERT_EQ(history.size(), 2u);
  // The history is in the order in which the updates ended, which can vary, so each record is
  // looked up by its serial number.
  for (const auto& [image, serial, location] : {std::tuple{imageA, "SN-A", "1-2"}, std::tuple{imageB, "SN-B", "1-4"}}) {
    const auto line = std::find_if(history.begin(), history.end(), [&](const std::string& l) {
      return l.find(std::string(R"("serial":")") + serial + "\"") != std::string::npos;
    });
    ASSERT_NE(line, history.end()) << serial;
    EXPECT_NE(line->find("\"image\":\"" + image + "\""), std::string::npos) << *line;
    EXPECT_NE(line->find(std::string(R"("location":")") + location + "\""), std::string::npos) << *line;
    EXPECT_NE(line->find(R"("result":"success")"), std::string::npos) << *line;
  }
}

// ---- why an update failed, and what does not stop one ----

struct FailureCase {
  const char* name;
  std::vector<std::string> emulator;
  int exitCode;
  const char* sentence;  // the line on stderr after the program's name
  const char* result;    // what the JSON result must hold
};

inline void PrintTo(const FailureCase& row, std::ostream* os) { *os << row.name; }

class CliFailureTest : public CliTest, public ::testing::WithParamInterface<FailureCase> {};

// Each fault is played twice, once for people and once for programs, and the same sentence must
// appear in both. The image has 60 packs, so that faults as late as frame 50 still fall within the
// transfer.
TEST_P(CliFailureTest, SaysWhyAndWhereInTextAndJson) {
  const FailureCase& c = GetParam();
  const std::string image = RandomImage("fw.KVF", 496 * 60);

  const ProcessResult text = Beside(c.emulator, {"update", image});
  EXPECT_EQ(text.exitCode, c.exitCode) << text.err;
  EXPECT_EQ(Lines(text.out).back(), "UPDATE FAILED!") << text.out;
  // The newline makes the sentence end the line, so nothing may be added after it.
  EXPECT_NE(text.err.find(std::string("varnholt-updater-cli: ") + c.sentence + "\n"), std::string::npos) << text.err;

  const ProcessResult json = Beside(c.emulator, {"update", image, "--json"});
  EXPECT_EQ(json.exitCode, c.exitCode) << json.err;
  const std::string last = Lines(json.out).back();
  // The start and the end of the result are checked separately, which leaves room for fields in
  // between, such as the serial number.
  EXPECT_TRUE(last.starts_with(std::string(R"({"event":"result","success":false,"interrupted":false,)") + c.result))
      << last;
  EXPECT_NE(last.find(std::string(R"("message":")") + c.sentence + "\"}"), std::string::npos) << last;
}

// The emulator's frame numbers include the connect frame as 0, so silence from frame 50 is
// reported for pack 49 and an unplugging at frame 20 for pack 19. In the unexpected_code row 0x84
// is the DONE reply, a valid code that comes at the wrong time. The status is 3 only where there
// is no machine at all.
INSTANTIATE_TEST_SUITE_P(
    Causes, CliFailureTest,
    ::testing::Values(
        FailureCase{"silent", {"--machines", "1", "--silent-from", "50"}, 1,
                    "update failed at 1-1 during the transfer: no reply to pack 49 after 100 reads",
                    R"("phase":"transfer","location":"1-1","reason":"no_reply","pack":49,)"},
        FailureCase{"unexpected_code", {"--machines", "1", "--unexpected-at", "5:0x84"}, 1,
                    "update failed at 1-1 during the transfer: unexpected reply code 0x84 to pack 4",
                    R"("phase":"transfer","location":"1-1","reason":"unexpected_reply","pack":4,)"},
        FailureCase{"unplugged_mid_transfer", {"--machines", "1", "--unplug-at", "20"}, 1,
                    "update failed at 1-1 during the transfer: the machine disconnected at pack 19",
                    R"("phase":"transfer","location":"1-1","reason":"disconnected","pack":19,)"},
        // Without the fix this row never ends: the tool waited for DONE from a machine that was gone.
        FailureCase{"unplugged_in_result_phase",
                    {"--machines", "1", "--messages", "3", "--message-interval", "50", "--unplug-after-messages", "1"},
                    1,
                    "update failed at 1-1 while waiting for the machine's result: the machine disconnected before "
                    "reporting done",
                    R"("phase":"result","location":"1-1","reason":"disconnected",)"},
        FailureCase{"no_machine", {"--machines", "0", "--decoy", "mass-storage"}, 3,
                    "update failed while connecting: no machine attached",
                    R"("phase":"connect","location":"","reason":"no_machine",)"},
        FailureCase{"permission_denied", {"--machines", "1", "--deny-open"}, 1,
                    "update failed at 1-1 while connecting: no machine could be opened: permission denied opening "
                    "bus 1 port 1: run `varnholt-updater-cli udev-rule --install` as root to let the logged-in user "
                    "reach it",
                    R"("phase":"connect","location":"1-1","reason":"open_failed",)"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- recordings (update --record FILE, and the recordings folder) ----

struct RecordingCase {
  const char* name;
  std::vector<std::string> emulator;
  std::vector<std::string> options;  // "@asked" is a file in the test's folder
  int exitCode;
  const char* reason;    // the recording's; nullptr: no recording may be written
  bool namedOnStderr;    // "the recording is in …; attach it to a report"
  const char* warning;   // said once on stderr, or nullptr
};
inline void PrintTo(const RecordingCase& row, std::ostream* os) { *os << row.name; }

class CliRecordingTest : public CliTest, public ::testing::WithParamInterface<RecordingCase> {};

// Finds out where the recording went, checks that the history names the same file, and reads it
// back. From the recorded events it then rebuilds each frame and compares them with the emulator's
// own record, so the two sides of the conversation vouch for each other.
TEST_P(CliRecordingTest, KeepsTheConversationAndNamesItAfterAFailure) {
  const RecordingCase& c = GetParam();
  // 60 full packs and one of 7 bytes, so the recording has to cover a short last pack as well.
  const std::string image = RandomImage("fw.KVF", 496 * 60 + 7);
  std::vector<std::string> emulator = c.emulator;
  emulator.insert(emulator.end(), {"--record-frames", Path("frames.txt")});
  std::vector<std::string> cli = {"update", image};
  const std::string asked = Path("asked.jsonl.gz");
  bool askedFor = false;
  for (std::string option : c.options) {
    // The mark may be the whole argument or the end of "--record=@asked", so it is replaced within
    // the text. Its 6 characters give way to a path that exists only once the test's folder does.
    if (const std::size_t at = option.find("@asked"); at != std::string::npos) {
      option.replace(at, 6, asked);
      askedFor = true;
    }
    cli.push_back(option);
  }
  const ProcessResult r = Beside(emulator, cli);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;

  const std::string named = "varnholt-updater-cli: the recording is in ";
  const std::size_t at = r.err.find(named);
  EXPECT_EQ(at != std::string::npos, c.namedOnStderr) << r.err;
  if (c.warning) {
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    // The first and the last match are at the same position only if the warning appears once.
    EXPECT_EQ(r.err.find(c.warning), r.err.rfind(c.warning)) << "said once: " << r.err;
  }
  // A row without a reason is one refused before the update: not only is the file missing, the
  // recordings folder must not have been made either. There is nothing to read back, so the test
  // ends here.
  if (!c.reason) {
    EXPECT_FALSE(fs::exists(RecordingsFolder())) << "nothing goes to the folder";
    return;
  }

  // Where it went: the file asked for, or the one the failure names, which the history names too.
  std::string path = asked;
  if (at != std::string::npos) {
    const std::size_t begin = at + named.size();
    // The path is what stands between the fixed start of the message and its fixed ending. On a
    // success no such line exists, and the file asked for is used.
    path = r.err.substr(begin, r.err.find("; attach it to a report\n", begin) - begin);
    if (askedFor) EXPECT_EQ(path, asked);
    else EXPECT_TRUE(path.starts_with(RecordingsFolder() + "/")) << path;
  }
  // The last line is the record of this update; it must name the recording whether it was asked
  // for or placed in the folder.
  const std::optional<json::Object> history = json::ParseLine(Lines(ReadFile(HistoryPath())).back());
  ASSERT_TRUE(history);
  EXPECT_EQ(json::StringAt(*history, "recording"), path);

  const recording::ReadResult read = recording::ReadRecordingFile(path);
  ASSERT_TRUE(read.recording) << read.error;
  // A successful update has an empty reason, which is what the first row expects.
  EXPECT_EQ(read.recording->header.outcome.reason, c.reason);
  EXPECT_EQ(read.recording->header.machine.location, "1-1");
  // Every frame the machine received is in the recording, in order and byte for byte.
  ImageBuffer loaded;
  ASSERT_TRUE(loaded.LoadFile(image).ok());
  std::string sent;
  std::size_t index = 0;
  for (const recording::Event& e : read.recording->events) {
    // Replies and other events are skipped, since the emulator's file lists only the frames the
    // machine received.
    if (e.kind != recording::EventKind::Send) continue;
    CommandFrame frame{};
    // A data frame can be recorded as a position and a length in the image instead of its bytes.
    // The frame is then built again from the image loaded above; other frames carry their bytes.
    if (e.reference) {
      frame = MakeDataFrame(loaded.Data() + e.reference->offset, e.reference->length);
    } else {
      // The frame starts out zeroed, so bytes recorded short of the full frame leave zeros behind
      // them. The recorded bytes must not be longer than a frame.
      std::copy(e.bytes.begin(), e.bytes.end(), frame.begin());
    }
    // Written in the format of the emulator's file: the place, a number from 0 that counts every
    // sent frame, and the bytes in hex. One string comparison then covers order, number and
    // content.
    sent += "1-1 " + std::to_string(index++) + " " + recording::ToHex(frame.data(), frame.size()) + "\n";
  }
  EXPECT_EQ(sent, ReadFile(Path("frames.txt")));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CliRecordingTest,
    ::testing::Values(
        RecordingCase{"asked_file_on_success", {"--machines", "1"}, {"--record", "@asked"}, 0, "", false, nullptr},
        RecordingCase{"silent_machine", {"--machines", "1", "--silent-from", "30"}, {}, 1, "no_reply", true, nullptr},
        RecordingCase{"asked_file_on_failure", {"--machines", "1", "--unexpected-at", "5:0x84"}, {"--record=@asked"}, 1,
                      "unexpected_reply", true, nullptr},
        RecordingCase{"unplugged_in_result_phase",
                      {"--machines", "1", "--messages", "3", "--message-interval", "50", "--unplug-after-messages", "1"},
                      {"--json"}, 1, "disconnected", true, nullptr},
        RecordingCase{"asked_file_in_no_folder", {"--machines", "1"},
                      {"--record", "/nonexistent/folder/update.jsonl.gz"}, 2, nullptr, false,
                      "varnholt-updater-cli: --record: /nonexistent/folder/update.jsonl.gz: its folder "
                      "/nonexistent/folder: No such file or directory; nothing was opened\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// An update that opened no machine (a mistyped place, one that refused)
// keeps its history line, which names no recording, and keeps no recording:
// none is offered, none is left in the folder.
struct NothingOpenedCase {
  const char* name;
  std::vector<std::string> emulator;
  std::vector<std::string> options;
  int exitCode;
};
inline void PrintTo(const NothingOpenedCase& row, std::ostream* os) { *os << row.name; }

class CliNothingOpenedTest : public CliTest, public ::testing::WithParamInterface<NothingOpenedCase> {};

// Looks at everything an update leaves: both output streams, its single history line and the
// recordings folder.
TEST_P(CliNothingOpenedTest, KeepsTheHistoryLineAndNoRecording) {
  const NothingOpenedCase& c = GetParam();
  std::vector<std::string> cli = {"update", RandomImage("fw.KVF", 3000)};
  cli.insert(cli.end(), c.options.begin(), c.options.end());
  const ProcessResult r = Beside(c.emulator, cli);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  // The search is case-sensitive, so the capital R in this test's own folder name would not set it
  // off if a path were printed.
  EXPECT_EQ(r.err.find("recording"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("recording"), std::string::npos) << r.out;

  const std::vector<std::string> lines = Lines(ReadFile(HistoryPath()));
  ASSERT_EQ(lines.size(), 1u);
  const std::optional<json::Object> history = json::ParseLine(lines[0]);
  ASSERT_TRUE(history) << lines[0];
  EXPECT_EQ(json::StringAt(*history, "result"), "failed");
  // The key must be absent, not present with an empty value.
  EXPECT_FALSE(history->contains("recording")) << lines[0];
  // The folder itself may have been made; what counts is that no file stays in it. Listing the
  // entries names a leftover in the failure message.
  if (fs::exists(RecordingsFolder())) {
    for (const auto& entry : fs::directory_iterator(RecordingsFolder()))
      ADD_FAILURE() << "left behind: " << entry.path().filename();
  }
}

// Status 3 is for a place where no machine is, status 1 for a machine that is there but cannot be
// opened. The JSON row makes sure the event stream does not mention a recording either.
INSTANTIATE_TEST_SUITE_P(
    Rows, CliNothingOpenedTest,
    ::testing::Values(NothingOpenedCase{"mistyped_place", {"--machines", "1"}, {"--device", "9-9"}, 3},
                      NothingOpenedCase{"mistyped_place_json", {"--machines", "1"}, {"--device", "9-9", "--json"}, 3},
                      NothingOpenedCase{"refused", {"--machines", "1", "--deny-open"}, {}, 1}),
    [](const auto& row) { return std::string(row.param.name); });

// `--record PATH` replaces only a regular file, and never the image being
// sent: anything else is refused before a machine is opened, and stays as it was.
struct RecordTargetCase {
  const char* name;
  // Makes what is at PATH in the test's folder (the image is "fw.KVF" there); returns PATH as given.
  std::string (*make)(const fs::path& folder);
  const char* says;
};
inline void PrintTo(const RecordTargetCase& row, std::ostream* os) { *os << row.name; }

class CliRecordTargetTest : public CliTest, public ::testing::WithParamInterface<RecordTargetCase> {};

// Takes note of what is at the path, runs the update, and compares afterwards. The image is read
// beforehand as well, because several targets lead to it.
TEST_P(CliRecordTargetTest, IsRefusedBeforeAnythingIsOpened) {
  const std::string image = RandomImage("fw.KVF", 496 * 4);
  const std::string before = ReadFile(image);
  // Has to come after the image is written, since the links made here point to it.
  const std::string target = GetParam().make(m_dir);
  struct stat was {};
  // lstat looks at a symbolic link itself. With stat, the check would describe the image behind
  // the link, and a link replaced by a file could be missed.
  ASSERT_EQ(lstat(target.c_str(), &was), 0) << target;
  const ProcessResult r = Beside({"--machines", "1", "--record-summary", Path("summary.json")},
                                 {"update", image, "--record", target});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing was opened"), std::string::npos) << r.err;
  for (const unsigned long opens : Counts(ReadFile(Path("summary.json")), "opens")) EXPECT_EQ(opens, 0u);
  struct stat is {};
  ASSERT_EQ(lstat(target.c_str(), &is), 0) << target;
  EXPECT_EQ(is.st_mode, was.st_mode) << "what was at " << target << " is as it was";
  // A file that was deleted and written anew under the same name would usually show another inode,
  // even with the same mode.
  EXPECT_EQ(is.st_ino, was.st_ino);
  // Needed beside the inode: a file emptied or overwritten in place keeps its inode and mode.
  EXPECT_EQ(ReadFile(image), before) << "the image is untouched";
}

// Each row makes its target with a plain function, because the test's folder is not known when the
// rows are built. The rows that reach the image by another name show why comparing the two paths
// as text would not be enough.
INSTANTIATE_TEST_SUITE_P(
    Rows, CliRecordTargetTest,
    ::testing::Values(
        RecordTargetCase{"the_image_itself", [](const fs::path& d) { return (d / "fw.KVF").string(); },
                         "is the image being sent"},
        RecordTargetCase{"the_image_as_dot_slash",
                         [](const fs::path& d) {
                           // The tool inherits this process's working folder, so the relative name
                           // leads it to the same file that the test passes by its full path.
                           fs::current_path(d);
                           return std::string("./fw.KVF");
                         },
                         "is the image being sent"},
        RecordTargetCase{"a_hard_link_to_the_image",
                         [](const fs::path& d) {
                           // A second name for the same inode: nothing in the two paths shows that
                           // writing to one would destroy the other.
                           fs::create_hard_link(d / "fw.KVF", d / "other-name.gz");
                           return (d / "other-name.gz").string();
                         },
                         "is the image being sent"},
        RecordTargetCase{"a_fifo",
                         [](const fs::path& d) {
                           // Opening a FIFO for writing normally waits for a reader, and none
                           // comes here, so the tool has to look at the target before opening it.
                           mkfifo((d / "pipe").c_str(), 0600);
                           return (d / "pipe").string();
                         },
                         "is a FIFO"},
        RecordTargetCase{"a_folder",
                         [](const fs::path& d) {
                           fs::create_directory(d / "folder");
                           return (d / "folder").string();
                         },
                         "is a folder"},
        RecordTargetCase{"a_symbolic_link",
                         [](const fs::path& d) {
                           // The link leads to the image, but the expected message names the link,
                           // so that check has to come before the comparison with the image.
                           fs::create_symlink(d / "fw.KVF", d / "link.gz");
                           return (d / "link.gz").string();
                         },
                         "is a symbolic link"},
        RecordTargetCase{"a_device", [](const fs::path&) { return std::string("/dev/null"); }, "is a device"}),
    [](const auto& row) { return std::string(row.param.name); });

// A reader that goes away, a closed terminal: the update runs to its end,
// the machine gets the whole image, and the exit status still tells.
struct NoStopCase {
  const char* name;
  bool throughHead;  // stdout piped into `head -n 3`
  int signal;        // sent once the transfer runs; 0 for none
};

inline void PrintTo(const NoStopCase& row, std::ostream* os) { *os << row.name; }

class CliNoStopTest : public CliTest, public ::testing::WithParamInterface<NoStopCase> {};

// 200 packs at 1 ms a reply keep the transfer going long enough for the output to be closed or the
// signal to arrive in the middle of it.
TEST_P(CliNoStopTest, TheUpdateRunsToItsEnd) {
  const NoStopCase& c = GetParam();
  const std::string image = RandomImage("fw.KVF", 496 * 200);
  std::vector<std::string> emulator = {"--machines", "1", "--latency", "1", "--record-image", Path("got.bin")};
  ProcessResult r;
  // Starts as true when the row has no signal, so that the check after the run holds for both
  // rows.
  bool sent = c.signal == 0;
  const auto watch = [&](const std::string& out, pid_t pid) {
    // Matches pack 3 as well as 30 to 39; it only has to show that the transfer is under way.
    if (!sent && out.find("PACK:3") != std::string::npos) {
      kill(pid, c.signal);
      sent = true;
    }
  };
  // The pipeline needs a shell, so the command line is put together here instead of in Beside.
  // After three lines head exits, and the tool's later writes meet a closed pipe. The script ends
  // with the emulator's status, since that of head would be 0 in any case.
  if (c.throughHead) {
    std::string command = std::string("'") + EMULATOR_PATH + "'";
    for (const auto& a : emulator) command += " '" + a + "'";
    command += std::string(" -- '") + CLI_PATH + "' update '" + image + "' | head -n 3; exit \"${PIPESTATUS[0]}\"";
    r = RunProcess({"/bin/bash", "-c", command});
    EXPECT_EQ(Lines(r.out).size(), 3u) << r.out;
  } else {
    r = Beside(emulator, {"update", image}, watch);
  }
  EXPECT_TRUE(sent);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(Path("got.bin")), ReadFile(image));
}

INSTANTIATE_TEST_SUITE_P(Outside, CliNoStopTest,
                         ::testing::Values(NoStopCase{"pipe_closed_by_head", true, 0},
                                           NoStopCase{"hangup", false, SIGHUP}),
                         [](const auto& row) { return std::string(row.param.name); });

// 400 packs at 3 ms a reply need at least 1.2 s, so a limit of half a second ends within the
// transfer. Status 124 is the one the timeout command uses, and it sets this apart from Ctrl-C
// although both are reported as interrupted.
TEST_F(CliTest, TimeoutStopsTheUpdateReleasesTheMachineAndSaysSo) {
  const std::string image = RandomImage("fw.KVF", 496 * 400);
  const ProcessResult r = Beside({"--machines", "1", "--latency", "3", "--record-summary", Path("summary.json")},
                                 {"update", image, "--json", "--timeout", "0.5"});
  EXPECT_EQ(r.exitCode, 124) << r.err;
  EXPECT_NE(r.err.find("stopped by --timeout; the device was released"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(R"("success":false,"interrupted":true,"phase":"transfer","location":"1-1","reason":"timeout")"),
            std::string::npos)
      << r.out;
  const std::string summary = ReadFile(Path("summary.json"));
  const std::size_t at = summary.find("\"frames\":");
  ASSERT_NE(at, std::string::npos) << summary;
  // Fewer frames than the image has packs: the transfer stopped with the limit and did not run on
  // unseen.
  EXPECT_LT(std::stoul(summary.substr(at + 9)), 400u) << summary;
}

// `update | (sleep 25; cat)`: a reader that stops reading. The update runs
// on to its end and gives the machine back while nothing is read; then every
// line arrives, whole and in order. Before, the tool blocked in a write to
// the full pipe with the machine claimed, deaf to --timeout.
TEST_F(CliTest, AReaderThatStopsReadingNeverHoldsUpTheUpdate) {
  // 1 MiB is 2115 packs. At several events for each, that is far more text than the 4096 bytes the
  // pipe holds, so the tool must keep what it cannot write yet. The machine never reports done, so
  // the time limit is what ends the update.
  const std::string image = RandomImage("big.KVF", 1 << 20);
  SteeredProcess p({EMULATOR_PATH, "--machines", "1", "--no-done", "--verbose", "--", CLI_PATH, "update", image,
                    "--json", "--timeout", "1"},
                   /*readStdout=*/false, /*stdoutCapacity=*/4096);
  // The machine's own log: its interface given back after frames came.
  const auto released = [&] {
    // Starts at the first frame, because only a release that follows a frame is the end of the
    // update.
    const std::size_t frame = p.Err().find(": frame ");
    return frame != std::string::npos && p.Err().find("released interface", frame) != std::string::npos;
  };
  // This wait takes place while stdout is still unread; reading it first would hide a tool that is
  // stuck in a write with the machine in its hands.
  ASSERT_TRUE(p.WaitUntil(released)) << "the machine is still held while nobody reads stdout; stderr ends:\n"
                                     << p.Err().substr(p.Err().size() - std::min<std::size_t>(p.Err().size(), 2000));
  ASSERT_EQ(p.WaitForExit(), 124) << p.Err();

  std::vector<json::Object> events;
  // A line cut off or mixed with another would not parse, so each one is checked before the events
  // are looked at.
  for (const std::string& line : Lines(p.Out())) {
    const std::optional<json::Object> event = json::ParseLine(line);
    ASSERT_TRUE(event && event->is_object() && event->contains("event")) << "not a whole JSON line: " << line;
    events.push_back(*event);
  }
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["event"], "image");
  EXPECT_EQ(events.back()["event"], "result");
  EXPECT_EQ(events.back()["reason"], "timeout") << events.back().dump();
  // Counts up with the transfer events, so a pack that is missing, doubled or out of place breaks
  // the match at that point.
  std::uint32_t packs = 0;
  for (const json::Object& event : events) {
    if (event["event"] != "transfer") continue;
    EXPECT_EQ(event["pack"], packs) << "out of order";
    ++packs;
  }
  // Without a single transfer event the loop above would have had nothing to compare.
  EXPECT_GT(packs, 0u);
}

// The parameter is the text given to --timeout, kept as text so that its digits reach the tool
// unchanged.
class CliTimeoutTest : public CliTest, public ::testing::WithParamInterface<const char*> {};

// A fraction that rounded up to a whole million microseconds was refused by
// setitimer, and the update waited forever for a machine that never says done.
TEST_P(CliTimeoutTest, StopsAMachineThatNeverSaysDone) {
  SteeredProcess p({EMULATOR_PATH, "--machines", "1", "--no-done", "--", CLI_PATH, "update",
                    RandomImage("fw.KVF", 2000), "--json", "--timeout", GetParam()});
  // Holds no value when the process has not ended within the wait, which is kept apart from a
  // wrong exit status.
  const std::optional<int> exit = p.WaitForExit();
  ASSERT_TRUE(exit) << "still running a minute later: the time limit was never set";
  EXPECT_EQ(*exit, 124) << p.Err();
  // The phase is "result": the whole image was sent, and the limit ended the wait for the
  // machine's last word.
  EXPECT_NE(p.Out().find(R"("interrupted":true,"phase":"result","location":"1-1","reason":"timeout")"),
            std::string::npos)
      << p.Out();
}

// 0.9999999 s is 999999.9 microseconds and rounds to 1000000, which has to become one whole second
// and no microseconds, because setitimer takes at most 999999 there. Likewise 2.9999997 becomes 3
// seconds.
INSTANTIATE_TEST_SUITE_P(Fractions, CliTimeoutTest, ::testing::Values("0.9999999", "2.9999997"));

// Whether the process ignores the signal, from /proc.
bool Ignores(pid_t pid, int signal) {
  // Looks at the process from outside, so the test can wait for the tool to reach a point that it
  // does not announce in its output.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The line holds a hexadecimal mask in which signal n has bit n - 1. SIGPIPE is 13 on Linux,
    // so its bit is 12 and the mask contains 0x1000. The number is read as 64 bits because the
    // mask covers the real-time signals too.
    if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  }
  // Also the answer when the process is gone and its file cannot be opened.
  return false;
}

// A closed terminal while a large image loads, before USB is set up. The
// wrong --expect-sha256 ends the update there, so exit 2 shows it ran on.
TEST_F(CliTest, AHangupWhileTheImageLoadsIsIgnored) {
  const std::string image = WriteFile("large.KVF", "abc");
  // Grows the file to 64 MiB without writing the bytes, so it is quick to make and still takes the
  // tool a while to read, which leaves time for the signal.
  fs::resize_file(image, 64 << 20);
  SteeredProcess p({CLI_PATH, "update", image, "--expect-sha256", std::string(64, '0')});
  // Ignoring SIGPIPE is the first thing `update` does, before the image loads.
  ASSERT_TRUE(p.WaitUntil([&] { return Ignores(p.Pid(), SIGPIPE); })) << p.Err();
  // SIGHUP ends a process that neither ignores nor handles it, so a regular exit status is already
  // proof that it was ignored.
  kill(p.Pid(), SIGHUP);
  EXPECT_EQ(p.WaitForExit(), 2) << p.Err();
  EXPECT_NE(p.Err().find("nothing was sent"), std::string::npos) << p.Err();
}

// JSON is read by programs and printed to terminals alike: C1 controls and
// DEL from a product string or an image tag are escaped, never raw.
TEST_F(CliTest, JsonCarriesControlCharactersFromOutsideEscaped) {
  // The literal is split after \x9b because a hex escape takes every hex digit that follows, and
  // the 2 would become part of it. The two bytes c2 9b are U+009B in UTF-8, which some terminals
  // take as the start of a control sequence.
  const std::vector<std::string> bus = {"--machines", "1", "--product", "Evil\xc2\x9b" "2J\x7fY"};
  const std::string image = RandomImage("fw.KVF", 1000, "ev\xc2\x9bl");
  const ProcessResult list = Beside(bus, {"list", "--json"});
  const ProcessResult update = Beside(bus, {"update", image, "--json"});
  const ProcessResult info = Cli({"info", image, "--json"});
  for (const ProcessResult* r : {&list, &update, &info}) {
    EXPECT_EQ(r->exitCode, 0) << r->err;
    EXPECT_EQ(r->out.find('\x7f'), std::string::npos) << r->out;
    // In UTF-8 the C1 controls U+0080 to U+009F are the byte c2 followed by 80 to 9f, so the loop
    // tries each of the 32 pairs.
    for (int c1 = 0x80; c1 <= 0x9f; ++c1) {
      EXPECT_EQ(r->out.find(std::string("\xc2") + static_cast<char>(c1)), std::string::npos) << r->out;
    }
    // The list command reads no image, so only the other two print a model. The letters around the
    // control character are in capitals and the character itself is escaped in its place.
    if (r != &list) {
      EXPECT_NE(r->out.find(R"("model":"EV\u009bL")"), std::string::npos) << r->out;
    }
  }
  EXPECT_NE(list.out.find(R"("name":"Evil\u009b2J\u007fY")"), std::string::npos) << list.out;
  EXPECT_NE(update.out.find(R"("name":"Evil\u009b2J\u007fY")"), std::string::npos) << update.out;
}

// File names are bytes; Qt read 'l1\xe9.KVF' as 'l1\uFFFD.KVF' and found no such file.
TEST_F(CliTest, AnImageNameThatIsNotUtf8IsOpenedAsGivenAndShownDecoded) {
  // The byte e9 on its own is not valid UTF-8; in Latin-1 it is the letter é. The file has to be
  // opened by these exact bytes.
  const std::string image = RandomImage("l1\xe9.KVF", 1000);
  const ProcessResult info = Cli({"info", image});
  EXPECT_EQ(info.exitCode, 0) << info.err;

  const ProcessResult update = Beside({"--machines", "1", "--record-image", Path("got.bin")}, {"update", image});
  ASSERT_EQ(update.exitCode, 0) << update.err;
  EXPECT_EQ(ReadFile(Path("got.bin")), ReadFile(image));
  const std::string history = ReadFile(HistoryPath());
  // JSON text is UTF-8, so the history has the letter as c3 a9 while the name on disk keeps its
  // single byte.
  EXPECT_NE(history.find("\"image\":\"" + Path("l1\xc3\xa9.KVF") + "\""), std::string::npos) << history;

  // The message about a missing file shows the decoded name too, so the error can be printed on a
  // UTF-8 terminal.
  const ProcessResult missing = Cli({"info", Path("gone\xe9.KVF")});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.err.find("gone\xc3\xa9.KVF"), std::string::npos) << missing.err;
}

TEST_F(CliTest, TextFromMachinesNeverDrivesTheTerminal) {
  // Covers an escape character in the product name, a C1 control in one message, and an ordinary
  // letter outside ASCII in another, which must come through.
  const std::vector<std::string> bus = {"--machines", "1", "--product", "Evil\x1b[31mRED", "--message",
                                        "Count\xc2\x9b" "31m", "--message", "Z\xc3\xa4hlwerk"};
  const ProcessResult list = Beside(bus, {"list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("Evil?[31mRED"), std::string::npos) << list.out;

  const ProcessResult update = Beside(bus, {"update", RandomImage("fw.KVF", 100)});
  ASSERT_EQ(update.exitCode, 0) << update.err;
  EXPECT_NE(update.out.find("1209:0001 Evil?[31mRED\n"), std::string::npos) << update.out;
  // The two-byte control becomes a single question mark. The log is shown in capitals, but the ä
  // stays as it was sent, so only ASCII letters are changed.
  EXPECT_NE(update.out.find("\nCOUNT?31M\nZ\xc3\xa4HLWERK\n"), std::string::npos) << update.out;
  for (const ProcessResult* r : {&list, &update}) {
    EXPECT_EQ(r->out.find('\x1b'), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("\xc2\x9b"), std::string::npos) << r->out;
  }
}

TEST_F(CliTest, ListJsonKeepsUtf8ProductStrings) {
  const ProcessResult r = Beside({"--machines", "1", "--product", "Z\xc3\xa4hlmaschine"}, {"list", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"name\":\"Z\xc3\xa4hlmaschine\""), std::string::npos) << r.out;
}

// ---- list and udev-rule ----

TEST_F(CliTest, ListShowsMachinesInLinkOrderAndDecoysOnlyWithAll) {
  // The second machine has an empty product string and an id of its own, and the two decoys are
  // there to be left out at first and explained afterwards.
  const std::vector<std::string> bus = {"--machines", "2", "--for", "0", "--product", "Left", "--for", "1",
                                        "--product", "", "--vid-pid", "1209:0007", "--decoy", "mass-storage",
                                        "--decoy", "two-endpoint"};
  const ProcessResult machines = Beside(bus, {"list"});
  ASSERT_EQ(machines.exitCode, 0) << machines.err;
  const auto lines = Lines(machines.out);
  ASSERT_EQ(lines.size(), 2u) << machines.out;
  EXPECT_TRUE(lines[0].starts_with("  0  ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("Left")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("  1  ")) << lines[1];
  // The id appears twice in a row, once in its own column and once in the place of the missing
  // name.
  EXPECT_TRUE(lines[1].ends_with("1209:0007  1209:0007")) << "no product string: the id is the name: " << lines[1];

  // With --all, a device that is no machine is listed together with what it lacks, which helps
  // when a machine does not show up in the plain list.
  const ProcessResult all = Beside(bus, {"list", "--all"});
  EXPECT_NE(all.out.find("interface class 0x08, not vendor-specific"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("2 endpoints, needs 3"), std::string::npos) << all.out;
}

// Two machines with different ids must give a rule each, with the hex digits in lower case and the
// leading zeros of 00ef kept.
TEST_F(CliTest, UdevRuleTagsTheAttachedMachinesForTheSeatUser) {
  const ProcessResult r =
      Beside({"--machines", "2", "--for", "1", "--vid-pid", "abcd:00ef", "--decoy", "two-endpoint"}, {"udev-rule"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(R"(ATTR{idVendor}=="1209", ATTR{idProduct}=="0001", TAG+="uaccess")"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(R"(ATTR{idVendor}=="abcd", ATTR{idProduct}=="00ef", TAG+="uaccess")"), std::string::npos)
      << r.out;
  // Access is given through the uaccess tag, which serves the user at the seat; a MODE would set
  // permissions for others as well.
  EXPECT_EQ(r.out.find("MODE"), std::string::npos);
  EXPECT_EQ(r.out.find("1209\", ATTR{idProduct}==\"0002"), std::string::npos) << "the decoy is no machine";
}

// No machine and no --id: nothing to write, and why none is needed.
TEST_F(CliTest, UdevRuleWithoutMachinesPointsToThePackagedRule) {
  const ProcessResult r = Beside({"--machines", "0", "--decoy", "mass-storage"}, {"udev-rule"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Stdout stays empty so that output redirected to a rules file adds nothing; the explanation
  // goes to stderr.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("packaged rule"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--id VID:PID"), std::string::npos) << r.err;
}

TEST_F(CliTest, UdevRuleInstallRefusesWithoutRoot) {
  std::vector<std::string> args;
  // When the tests run as root the tool would really install the rule, so setpriv first drops to
  // an unprivileged user and group without supplementary groups. Otherwise the tool is started
  // directly.
  if (geteuid() == 0) args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  args.push_back(CLI_PATH);
  args.push_back("udev-rule");
  args.push_back("--install");
  const ProcessResult r = RunProcess(args);
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("needs root"), std::string::npos) << r.err;
}


// ---- station ----

class StationCliTest : public CliTest {
 protected:
  // Beside, but the emulator and the station are killed together two
  // minutes on, so that a batch that never ends fails its test instead of
  // hanging it. Not for tests that signal the emulator: timeout would pass
  // the signal to the station a second time.
  static ProcessResult BesideAtMost(const std::vector<std::string>& emulatorArgs,
                                    const std::vector<std::string>& cliArgs) {
    // When the limit strikes, timeout reports 137, which is 128 plus the 9 of SIGKILL. The callers
    // expect 0 or 1, so they fail with the output collected so far.
    std::vector<std::string> args{"/usr/bin/timeout", "-s", "KILL", "120", EMULATOR_PATH};
    args.insert(args.end(), emulatorArgs.begin(), emulatorArgs.end());
    args.push_back("--");
    args.push_back(CLI_PATH);
    args.insert(args.end(), cliArgs.begin(), cliArgs.end());
    return RunProcess(args);
  }
  // The JSON events of one machine, by place.
  static std::vector<json::Object> EventsAt(const std::string& out, const std::string& location) {
    // Keeps the order of the output, so front() is the first thing said about a machine and back()
    // its last word. Lines that are not JSON or belong to another place are left out.
    std::vector<json::Object> events;
    for (const std::string& line : Lines(out)) {
      const std::optional<json::Object> event = json::ParseLine(line);
      if (event && json::StringAt(*event, "location") == location) events.push_back(*event);
    }
    return events;
  }
  static std::optional<json::Object> LastEvent(const std::string& out, const std::string& name) {
    // Each match replaces the one before, so the last one is returned, and nothing when the event
    // did not occur.
    std::optional<json::Object> found;
    for (const std::string& line : Lines(out)) {
      const std::optional<json::Object> event = json::ParseLine(line);
      if (event && json::StringAt(*event, "event") == name) found = event;
    }
    return found;
  }
};

// Three machines plugged in one after another, the last one silent from its
// third frame: two get the image byte for byte, one fails, and the JSON, the
// exit status and the history agree.
TEST_F(StationCliTest, UpdatesMachinesAsTheyArrive) {
  // Five full packs and one of 7 bytes. The third machine falls silent at frame 3, which is pack
  // 2, so it has already taken part of the image when it fails.
  const std::string image = RandomImage("fw.KVF", 496 * 5 + 7);
  const ProcessResult r =
      BesideAtMost({"--machines", "3", "--record-frames", Path("frames.txt"), "--for", "0", "--serial", "A1", "--for", "1",
              "--serial", "B2", "--plug-at", "0.5", "--for", "2", "--serial", "C3", "--plug-at", "1", "--silent-from",
              "3"},
             {"station", image, "--count", "3", "--json"});
  // One failed machine is enough for status 1, even though the other two passed.
  EXPECT_EQ(r.exitCode, 1) << r.err << r.out;
  const std::string frames = ReadFile(Path("frames.txt"));
  for (const char* location : {"1-1", "1-2"}) {
    const std::vector<json::Object> events = EventsAt(r.out, location);
    ASSERT_FALSE(events.empty()) << location << "\n" << r.out;
    EXPECT_EQ(json::StringAt(events.front(), "event"), "arrived") << location;
    // The default for a missing key is the opposite of what is expected, so an event without
    // "success" fails the check.
    EXPECT_EQ(events.back().value("success", false), true) << location << "\n" << r.out;
    EXPECT_EQ(ImageFromFrames(frames, location), ReadFile(image)) << location;
  }
  const std::vector<json::Object> silent = EventsAt(r.out, "1-3");
  ASSERT_FALSE(silent.empty()) << r.out;
  EXPECT_EQ(json::StringAt(silent.back(), "reason"), "no_reply") << r.out;
  EXPECT_EQ(json::StringAt(silent.back(), "serial"), "C3");
  // Each machine's conversation is kept; the failure names its recording.
  const std::string recording = json::StringAt(silent.back(), "recording");
  EXPECT_NE(recording.find("/varnholt-updater/recordings/"), std::string::npos) << r.out;
  EXPECT_NE(recording.find("_1-3_failed"), std::string::npos) << recording;
  EXPECT_TRUE(fs::is_regular_file(recording)) << recording;
  const std::optional<json::Object> summary = LastEvent(r.out, "summary");
  ASSERT_TRUE(summary) << r.out;
  EXPECT_EQ(summary->value("passed", 0), 2);
  EXPECT_EQ(summary->value("failed", 0), 1);

  const std::vector<std::string> records = Lines(ReadFile(HistoryPath()));
  ASSERT_EQ(records.size(), 3u);
  for (const std::string& record : records) {
    EXPECT_NE(record.find(R"("source":"station")"), std::string::npos) << record;
    const std::optional<json::Object> line = json::ParseLine(record);
    ASSERT_TRUE(line) << record;
    // Checks that the file exists for every record, so the two successful updates have kept their
    // recordings too.
    EXPECT_TRUE(fs::is_regular_file(json::StringAt(*line, "recording"))) << record;
  }
}

// A serial number that already has this image is left alone unless --again;
// two machines with one serial number: one is updated, the other refused
// (and, once the first has passed, already done), never opened.
TEST_F(StationCliTest, SkipsWhatIsDoneAndRefusesASecondSerial) {
  // The first run leaves a record that A1 has this image. The second finds it in the history and
  // must pass A1 over, so its --count 1 can only be met by a D4.
  const std::string image = RandomImage("fw.KVF", 496 * 2);
  ASSERT_EQ(BesideAtMost({"--machines", "1", "--serial", "A1"}, {"station", image, "--count", "1", "-q"}).exitCode, 0);

  const ProcessResult r = BesideAtMost({"--machines", "3", "--record-summary", Path("summary.json"), "--for", "0",
                                  "--serial", "A1", "--for", "1", "--serial", "D4", "--for", "2", "--serial", "D4"},
                                 {"station", image, "--count", "1", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
  const std::vector<json::Object> done = EventsAt(r.out, "1-1");
  ASSERT_FALSE(done.empty()) << r.out;
  EXPECT_EQ(json::StringAt(done.back(), "reason"), "already_done") << r.out;
  const std::optional<json::Object> summary = LastEvent(r.out, "summary");
  ASSERT_TRUE(summary) << r.out;
  EXPECT_EQ(summary->value("passed", 0), 1);
  // A1 is already done. The second D4 is refused while the first one runs, or counts as already
  // done once that one has passed; the timing decides which, so only the sum is fixed.
  EXPECT_EQ(summary->value("already_done", 0) + summary->value("refused", 0), 2) << r.out;
  EXPECT_NE(r.out.find(R"("event":"skipped","location":"1-)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("serial":"D4","reason":"serial_in_use")"), std::string::npos) << r.out;
  // Opened: the one D4 that was updated, and neither the done nor the refused one.
  const std::vector<unsigned long> opens = Counts(ReadFile(Path("summary.json")), "opens");
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[0], 0u);
  // True when exactly one of the two D4 machines was opened, whichever it was. How often it was
  // opened is left open.
  EXPECT_EQ(opens[1] + opens[2] > 0 && (opens[1] == 0 || opens[2] == 0), true) << opens[1] << " " << opens[2];

  // The same machine and the same history as before, but --again sets the earlier success aside.
  const ProcessResult again =
      BesideAtMost({"--machines", "1", "--serial", "A1"}, {"station", image, "--count", "1", "--again", "--json"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  const std::vector<json::Object> redone = EventsAt(again.out, "1-1");
  ASSERT_FALSE(redone.empty()) << again.out;
  EXPECT_EQ(redone.back().value("success", false), true) << again.out;
}

// One kind of terminal and the form of display it should get.
struct BoardRow {
  const char* name;
  const char* term;
  bool board;  // redrawn in place, else one plain line per change
};

void PrintTo(const BoardRow& row, std::ostream* os) { *os << row.name; }

class StationBoardTest : public StationCliTest, public ::testing::WithParamInterface<BoardRow> {
 protected:
  // What the board showed last: the lines after its last redraw.
  static std::string LastDrawing(const std::string& out) {
    // The board hides the cursor with ?25l while it is up and shows it again with ?25h at the end.
    // The last drawing lies between the last clearing, a 3-byte sequence, and that end. If the
    // board was drawn only once there is no clearing, and the text starts after the 6 bytes that
    // hide the cursor. The output must contain a board, which the test checks first.
    const std::size_t shown = out.rfind("\x1b[?25h");
    std::size_t from = out.rfind("\x1b[J", shown);
    from = from == std::string::npos ? out.find("\x1b[?25l") + 6 : from + 3;
    return out.substr(from, shown - from);
  }
};

// On a terminal the board is drawn again in place and ends showing every
// machine's outcome; TERM=dumb gets the plain lines, without a single escape.
TEST_P(StationBoardTest, ShowsEveryMachineAsTheJsonAndHistoryDo) {
  const BoardRow& row = GetParam();
  const std::string image = RandomImage("fw.KVF", 496 * 5 + 7);
  // Runs on a terminal of 100 columns and 30 rows, with the same three machines as the JSON test:
  // two pass and the last falls silent.
  const ProcessResult r = RunOnTerminal(
      {EMULATOR_PATH, "--machines", "3", "--for", "0", "--serial", "A1", "--for", "1", "--serial", "B2", "--plug-at",
       "0.5", "--for", "2", "--serial", "C3", "--plug-at", "1", "--silent-from", "3", "--", CLI_PATH, "station", image,
       "--count", "3", "--timeout", "600"},
      row.term, 100, 30);
  EXPECT_EQ(r.exitCode, 1) << r.err << r.out;
  // The closing summary is printed in this plain form with the board and without it.
  EXPECT_NE(r.out.find("passed 2, failed 1, already done 0, refused 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("waiting for 3 machines; each update at most 600 s; Ctrl-C to stop"), std::string::npos)
      << "the limit is shown\n"
      << r.out;
  const std::vector<std::string> records = Lines(ReadFile(HistoryPath()));
  EXPECT_EQ(records.size(), 3u);
  // The plain branch ends here, because LastDrawing needs the cursor sequences that this output
  // must not contain.
  if (!row.board) {
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1-1 serial A1: PASS"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1-3 serial C3: FAIL no_reply: "), std::string::npos) << r.out;
    return;
  }
  ASSERT_NE(r.out.find("\x1b[?25l"), std::string::npos) << r.out;
  ASSERT_NE(r.out.find("\x1b[?25h"), std::string::npos) << "the cursor is shown again";
  EXPECT_NE(r.out.find("\x1b[J"), std::string::npos) << "drawn again in place";
  EXPECT_EQ(r.out.find(": arrived"), std::string::npos) << "no plain lines beside the board";
  const std::vector<std::string> screen = Lines(LastDrawing(r.out));
  // Returns the first line that starts with the given text, or an empty string, in which the
  // searches below then find nothing.
  const auto rowOf = [&](const std::string& start) {
    for (const std::string& line : screen) {
      if (line.rfind(start, 0) == 0) return line;
    }
    return std::string();
  };
  EXPECT_NE(rowOf("passed 2   failed 1   already done 0").size(), 0u) << LastDrawing(r.out);
  for (const char* place : {"1-1", "1-2"}) EXPECT_NE(rowOf(place).find("PASS"), std::string::npos) << LastDrawing(r.out);
  EXPECT_NE(rowOf("1-3").find("C3"), std::string::npos) << LastDrawing(r.out);
  EXPECT_NE(rowOf("1-3").find("FAIL no_reply  no reply to pack"), std::string::npos) << LastDrawing(r.out);
  // Columns, not bytes: a cut line ends with a three-byte "…".
  for (const std::string& line : screen) EXPECT_LT(TextColumns(line), 100u) << line;
}

// Only the TERM value differs between the two rows; the machines and the command are the same.
INSTANTIATE_TEST_SUITE_P(Terminal, StationBoardTest,
                         ::testing::Values(BoardRow{"board", "xterm-256color", true}, BoardRow{"dumb", "dumb", false}));

// A station run that is interrupted, with what should become of the update under way and of the
// machine that waits.
struct StationStopRow {
  const char* name;
  std::vector<std::string> emulator;
  std::vector<std::string> marks;  // a Ctrl-C as each appears on stdout, in turn
  std::string updated;             // the place whose update the Ctrl-C met
  bool passes;                     // that update went on to its end
  int exitCode;
  std::string waiting;  // the place of the machine still waiting then
};

void PrintTo(const StationStopRow& row, std::ostream* os) { *os << row.name; }

class StationStopTest : public StationCliTest, public ::testing::WithParamInterface<StationStopRow> {};

// Ctrl-C once: nothing new starts and the running update finishes; again:
// it stops after its current step. The machine still waiting is reported
// not updated, and the exit status says interrupted unless a machine failed.
TEST_P(StationStopTest, CtrlCOnceFinishesTwiceStops) {
  // 300 packs at 2 ms a reply take at least 0.6 s, and --max-parallel 1 keeps another machine
  // waiting in the meantime.
  const StationStopRow& row = GetParam();
  const std::string image = RandomImage("fw.KVF", 496 * 300);
  std::size_t sent = 0;
  const ProcessResult r =
      Beside(row.emulator, {"station", image, "--max-parallel", "1", "--json"}, [&](const std::string& out, pid_t emulator) {
        // The emulator passes the signal on; the second comes well after the first was served.
        if (sent < row.marks.size() && out.find(row.marks[sent]) != std::string::npos) {
          // Moving on to the next mark keeps the signals in order: the second is sent only for its
          // own text, however often that of the first is seen again.
          kill(emulator, SIGINT);
          ++sent;
        }
      });
  // Fewer signals than marks would mean that the case was never played, so the checks below would
  // say nothing.
  ASSERT_EQ(sent, row.marks.size()) << r.out;
  EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
  const std::vector<json::Object> events = EventsAt(r.out, row.updated);
  ASSERT_FALSE(events.empty()) << r.out;
  EXPECT_EQ(json::StringAt(events.back(), "event"), "result") << r.out;
  // The default is the opposite of the expected value, so an event that lacks the key cannot pass
  // in either kind of row.
  EXPECT_EQ(events.back().value("success", !row.passes), row.passes) << r.out;
  if (!row.passes) {
    EXPECT_EQ(json::StringAt(events.back(), "reason"), "interrupted");
  }
  // The last machine never started: its last word is not "waiting".
  const std::vector<json::Object> waited = EventsAt(r.out, row.waiting);
  ASSERT_FALSE(waited.empty()) << r.out;
  EXPECT_EQ(json::StringAt(waited.back(), "event"), "skipped") << r.out;
  EXPECT_EQ(json::StringAt(waited.back(), "reason"), "stopped") << r.out;
  const std::optional<json::Object> summary = LastEvent(r.out, "summary");
  ASSERT_TRUE(summary) << r.out;
  EXPECT_EQ(summary->value("interrupted", false), true) << r.out;
  EXPECT_EQ(summary->value("stopped", false), true) << "the old name stays";
}

// The comma after the pack number is part of the mark, so "pack":3 does not also match pack 30. In
// the last row the first machine is unplugged at frame 5 and fails, the second is interrupted once
// and finishes, and the status is 1 rather than 130.
INSTANTIATE_TEST_SUITE_P(
    Signals, StationStopTest,
    ::testing::Values(
        StationStopRow{"once", {"--machines", "2", "--latency", "2"}, {R"("location":"1-1","serial":"","pack":3,)"},
                       "1-1", true, 130, "1-2"},
        StationStopRow{"twice",
                       {"--machines", "2", "--latency", "2"},
                       {R"("location":"1-1","serial":"","pack":3,)", R"("location":"1-1","serial":"","pack":40,)"},
                       "1-1",
                       false,
                       130,
                       "1-2"},
        // A shift ended with Ctrl-C while a FAIL is on the board: the failure wins.
        StationStopRow{"once_after_a_failure",
                       {"--machines", "3", "--for", "0", "--unplug-at", "5", "--for", "1", "--latency", "2"},
                       {R"("location":"1-2","serial":"","pack":3,)"},
                       "1-2",
                       true,
                       1,
                       "1-3"}),
    [](const auto& row) { return std::string(row.param.name); });

// --count N: N machines end an update, no more is started, and those still
// waiting are reported not updated.
struct StationCountRow {
  const char* name;
  std::vector<std::string> args;  // after "station IMAGE --json"
  std::size_t machines;
  unsigned long opened;  // machines the station opened
};

void PrintTo(const StationCountRow& row, std::ostream* os) { *os << row.name; }

class StationCountTest : public StationCliTest, public ::testing::WithParamInterface<StationCountRow> {};

// Puts more machines on the bus than the count allows and checks from three sides: what the
// emulator saw opened, which machines were reported as stopped, and the summary.
TEST_P(StationCountTest, StartsNoMachineAfterTheCount) {
  const StationCountRow& row = GetParam();
  const std::string image = RandomImage("fw.KVF", 496 * 5);
  std::vector<std::string> cli{"station", image, "--json"};
  cli.insert(cli.end(), row.args.begin(), row.args.end());
  const ProcessResult r = BesideAtMost(
      {"--machines", std::to_string(row.machines), "--latency", "5", "--record-summary", Path("summary.json")}, cli);
  EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
  const std::vector<unsigned long> opens = Counts(ReadFile(Path("summary.json")), "opens");
  ASSERT_EQ(opens.size(), row.machines);
  // Counts the machines that were opened, not the number of times, so opening one of them twice
  // does not matter here.
  EXPECT_EQ(std::count_if(opens.begin(), opens.end(), [](unsigned long n) { return n > 0; }), row.opened) << r.out;
  std::size_t notUpdated = 0;
  for (const std::string& line : Lines(r.out)) {
    const std::optional<json::Object> event = json::ParseLine(line);
    // The condition adds 0 or 1. The check of the event comes first because a line that is no JSON
    // has nothing to look into.
    notUpdated += event && json::StringAt(*event, "event") == "skipped" && json::StringAt(*event, "reason") == "stopped";
  }
  // With three machines and a count of 1 two are left over, with six and a count of 3 three are;
  // each must be reported, none dropped in silence.
  EXPECT_EQ(notUpdated, row.machines - row.opened) << r.out;
  const std::optional<json::Object> summary = LastEvent(r.out, "summary");
  ASSERT_TRUE(summary) << r.out;
  EXPECT_EQ(summary->value("passed", 0ul), row.opened) << r.out;
  // Reaching the count is a regular end and not an interruption. The default of true makes a
  // missing key fail.
  EXPECT_EQ(summary->value("interrupted", true), false) << r.out;
}

// One row runs the machines one by one. In the other, two run at a time towards a count of 3, so
// the station must not start a fourth while the third is still running.
INSTANTIATE_TEST_SUITE_P(Counts, StationCountTest,
                         ::testing::Values(StationCountRow{"one_of_three_one_at_a_time",
                                                           {"--count", "1", "--max-parallel", "1"}, 3, 1},
                                           StationCountRow{"three_of_six_two_at_a_time",
                                                           {"--count", "3", "--max-parallel", "2"}, 6, 3}),
                         [](const auto& row) { return std::string(row.param.name); });

// A1 pulled mid-transfer and plugged in again passes, then B2 passes: every
// machine ended PASS, so the station succeeds, and --count 2 counts A1 once.
TEST_F(StationCliTest, AFailureThenAPassAfterAReplugCountsAsAPass) {
  // The emulator's first two machines are one and the same to the station, with the same serial
  // number and place: it vanishes at frame 20 and is back after 2 s. B2 arrives only at 5 s, so a
  // station that counted the failure and the pass of A1 as two machines would have stopped before
  // it.
  const std::string image = RandomImage("fw.KVF", 496 * 30);
  const ProcessResult r =
      BesideAtMost({"--machines", "3", "--for", "0", "--serial", "A1", "--location", "1-1", "--unplug-at", "20", "--for", "1",
              "--serial", "A1", "--location", "1-1", "--plug-at", "2", "--for", "2", "--serial", "B2", "--location",
              "1-2", "--plug-at", "5"},
             {"station", image, "--count", "2", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
  std::vector<bool> a1;
  for (const json::Object& event : EventsAt(r.out, "1-1")) {
    if (json::StringAt(event, "event") == "result") a1.push_back(event.value("success", false));
  }
  // Both results must be there and in this order, so the early failure is reported when it happens
  // even though the later pass replaces it in the totals.
  EXPECT_EQ(a1, (std::vector<bool>{false, true})) << r.out;
  ASSERT_FALSE(EventsAt(r.out, "1-2").empty()) << r.out;
  EXPECT_EQ(EventsAt(r.out, "1-2").back().value("success", false), true) << r.out;
  const std::optional<json::Object> summary = LastEvent(r.out, "summary");
  ASSERT_TRUE(summary) << r.out;
  EXPECT_EQ(summary->value("passed", 0), 2) << r.out;
  // The default of -1 cannot be mistaken for a count, so a missing key fails.
  EXPECT_EQ(summary->value("failed", -1), 0) << r.out;
  EXPECT_EQ(summary->value("interrupted", true), false) << r.out;
}

// Once the count is reached, a Ctrl-C is taken and said, and the run counts
// as interrupted; the running update still finishes. --count 2: A1 fails and
// is plugged in again, slow (40 ms a reply, 100 packs); B2, plugged in
// meanwhile, passes and reaches the count while A1 still runs.
TEST_F(StationCliTest, ACtrlCAfterTheCountIsReachedIsSaid) {
  // 100 packs at 40 ms a reply take at least 4 s, so A1, back after 1 s, is still running when B2
  // arrives at 1.5 s and passes quickly.
  const std::string image = RandomImage("fw.KVF", 496 * 100);
  bool sent = false;
  const ProcessResult r =
      Beside({"--machines", "3", "--for", "0", "--serial", "A1", "--location", "1-1", "--unplug-at", "20", "--for", "1",
              "--serial", "A1", "--location", "1-1", "--plug-at", "1", "--latency", "40", "--for", "2", "--serial", "B2",
              "--location", "1-2", "--plug-at", "1.5"},
             {"station", image, "--count", "2"}, [&](const std::string& out, pid_t emulator) {
               if (!sent && out.find("1-2 serial B2: PASS") != std::string::npos) {
                 kill(emulator, SIGINT);
                 sent = true;
               }
             });
  ASSERT_TRUE(sent) << r.out;
  EXPECT_EQ(r.exitCode, 130) << r.err << r.out;
  const std::size_t said = r.out.find("no new machines are started; the running updates finish");
  EXPECT_NE(said, std::string::npos) << r.out;
  // The search starts at the message, so it finds the PASS only if A1 ended after the Ctrl-C was
  // acknowledged.
  EXPECT_NE(r.out.find("1-1 serial A1: PASS", said), std::string::npos) << "A1 ran on to its end\n" << r.out;
  EXPECT_NE(r.out.find("passed 2, failed 0, already done 0, refused 0 (interrupted)\n"), std::string::npos) << r.out;
}

// A machine that never says done fails `timeout` past --timeout, is recorded,
// and its place goes to the next machine.
TEST_F(StationCliTest, TimeoutFailsAMachineThatNeverSaysDoneAndFreesItsPlace) {
  // With --max-parallel 1 the second machine can start only when the first gives up its place, so
  // its success shows that the place was freed. Only the first is set to withhold its done.
  const std::string image = RandomImage("fw.KVF", 2000);
  const ProcessResult r = BesideAtMost({"--machines", "2", "--for", "0", "--no-done"},
                                 {"station", image, "--max-parallel", "1", "--timeout", "1", "--count", "2", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.err << r.out;
  const std::vector<json::Object> stuck = EventsAt(r.out, "1-1");
  ASSERT_FALSE(stuck.empty()) << r.out;
  EXPECT_EQ(json::StringAt(stuck.back(), "reason"), "timeout") << r.out;
  // The opposite of a single update, where a time limit is reported as interrupted: here the batch
  // goes on and the machine counts as failed.
  EXPECT_EQ(stuck.back().value("interrupted", true), false) << "a time limit's failure is a failure";
  const std::vector<json::Object> next = EventsAt(r.out, "1-2");
  ASSERT_FALSE(next.empty()) << r.out;
  EXPECT_EQ(next.back().value("success", false), true) << r.out;
  EXPECT_EQ(Lines(ReadFile(HistoryPath())).size(), 2u);
}

// What the station says, in plain lines: its counting in words, and with -q
// only the results.
struct StationWordsRow {
  const char* name;
  std::vector<std::string> args;  // after "station IMAGE --count 1"
  const char* has;
  // Must not be empty, since an empty string is found in any text and the check would fail.
  const char* hasNot;
};

void PrintTo(const StationWordsRow& row, std::ostream* os) { *os << row.name; }

class StationWordsTest : public StationCliTest, public ::testing::WithParamInterface<StationWordsRow> {};

// One machine that passes is enough; the rows differ only in the words around its result.
TEST_P(StationWordsTest, SaysWhatItWaitsFor) {
  std::vector<std::string> cli{"station", RandomImage("fw.KVF", 496 * 2), "--count", "1"};
  cli.insert(cli.end(), GetParam().args.begin(), GetParam().args.end());
  const ProcessResult r = BesideAtMost({"--machines", "1"}, cli);
  EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("1-1: PASS"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(GetParam().has), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(GetParam().hasNot), std::string::npos) << r.out;
}

// The text "1 machines" guards the singular in both rows that print the waiting line. With -q that
// line has to be gone, while the result and the totals stay.
INSTANTIATE_TEST_SUITE_P(
    Lines, StationWordsTest,
    ::testing::Values(StationWordsRow{"one_machine", {}, "waiting for 1 machine; Ctrl-C to stop\n", "1 machines"},
                      StationWordsRow{"with_a_limit", {"--timeout", "30"},
                                      "waiting for 1 machine; each update at most 30 s; Ctrl-C to stop\n", "1 machines"},
                      StationWordsRow{"quiet", {"-q"}, "passed 1, failed 0", "waiting for"}),
    [](const auto& row) { return std::string(row.param.name); });

// The recordings folder is never taken through a symbolic link, and the
// warning says that is why.
TEST_F(CliTest, ASymlinkedRecordingsFolderIsRefusedForWhatItIs) {
  // The link has to be in place before the tool runs for the first time, so the folders above it
  // are made here and not left to the tool.
  fs::create_directories(m_dir / "elsewhere");
  fs::create_directories(fs::path(RecordingsFolder()).parent_path());
  fs::create_directory_symlink(m_dir / "elsewhere", RecordingsFolder());
  const ProcessResult r = Beside({"--machines", "1"}, {"update", RandomImage("fw.KVF", 496 * 2)});
  // The recording is an extra: refusing its folder gives a warning, and the update still succeeds.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("it is a symbolic link, which recordings never follow"), std::string::npos) << r.err;
  // The system's own error for a link opened as a folder without following it would only confuse,
  // because the link does lead to a folder.
  EXPECT_EQ(r.err.find("Not a directory"), std::string::npos) << r.err;
  // The warning alone does not prove that nothing was written, so the link's target is checked as
  // well.
  EXPECT_TRUE(fs::is_empty(m_dir / "elsewhere"));
}

}  // namespace
}  // namespace varnholt::test
