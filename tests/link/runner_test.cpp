// varnholt-emulator: its options, and an unmodified program run beside the
// emulated machines, with the exit status and the records it leaves.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/machine/runner_options.h"
#include "json/json_line.h"
#include "protocol/command_frame.h"

// POSIX leaves it to the program to declare this; Run passes it on so that the emulator inherits
// the test's environment.
extern char** environ;

namespace varnholt {
namespace {

using emulator::ParseRunnerOptions;
using emulator::RunnerOptions;

// The expectations are a function and not a value because a row looks at just the few fields its
// options should have changed.
struct OptionsCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const RunnerOptions&)> check;
};

inline void PrintTo(const OptionsCase& row, std::ostream* os) { *os << row.name; }

class RunnerOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(RunnerOptionsTest, ParsesIntoMachines) {
  const auto parsed = ParseRunnerOptions(GetParam().args);
  // Fatal, so that check does not look into the machines of options that failed to parse.
  ASSERT_EQ(parsed.error, "");
  GetParam().check(parsed.options);
}

INSTANTIATE_TEST_SUITE_P(
    Options, RunnerOptionsTest,
    ::testing::Values(
        OptionsCase{"defaults",
                    {"--", "prog", "--machines", "9"},
                    [](const RunnerOptions& o) {
                      // Everything after the program's name belongs to the program: its own
                      // --machines 9 stays in the argument list and the emulator keeps its default
                      // of one machine.
                      ASSERT_EQ(o.machines.size(), 1u);
                      EXPECT_EQ(o.program, (std::vector<std::string>{"prog", "--machines", "9"}));
                      EXPECT_EQ(o.machines[0].behaviour.finishMessages.size(), 3u);
                    }},
        OptionsCase{"for_targets_one_machine",
                    {"--machines", "2", "--latency", "5", "--for", "1", "--silent-from", "3", "--refuse-claim",
                     "--for", "all", "--retry-at", "4", "prog"},
                    [](const RunnerOptions& o) {
                      // An option applies to the machines chosen by the last --for, and to all of
                      // them before the first. So --latency reaches both, --silent-from and
                      // --refuse-claim reach machine 1 alone, and --retry-at reaches both again
                      // after --for all.
                      ASSERT_EQ(o.machines.size(), 2u);
                      EXPECT_FALSE(o.machines[0].behaviour.silentFromFrame.has_value());
                      EXPECT_FALSE(o.machines[0].behaviour.refuseClaim);
                      EXPECT_EQ(o.machines[1].behaviour.silentFromFrame, 3u);
                      EXPECT_TRUE(o.machines[1].behaviour.refuseClaim);
                      for (const auto& m : o.machines) {
                        EXPECT_EQ(m.behaviour.replyLatency.count(), 5);
                        EXPECT_EQ(m.behaviour.retryFrames, std::set<std::size_t>{4});
                      }
                    }},
        OptionsCase{"ids_names_and_codes",
                    {"--vid-pid", "abcd:0x12", "--product", "", "--unexpected-at", "2", "--unexpected-at", "5:99",
                     "--garbage", "0012ff", "--garbage-at", "1", "--unplug-at", "7", "--decoy", "mass-storage",
                     "--", "prog"},
                    [](const RunnerOptions& o) {
                      const auto& m = o.machines[0];
                      // Ids are read as hex with or without 0x, and short ones are filled up from
                      // the left: 0x12 is 0x0012.
                      EXPECT_EQ(m.vendorId, 0xABCD);
                      EXPECT_EQ(m.productId, 0x0012);
                      EXPECT_EQ(m.product, "");
                      // The code after the colon is hex, so 5:99 means 0x99 at frame 5; a frame
                      // without a code gets 0x82.
                      EXPECT_EQ(m.behaviour.unexpectedCodes,
                                (std::map<std::size_t, std::uint16_t>{{2, 0x82}, {5, 0x99}}));
                      EXPECT_EQ(m.behaviour.garbage, (std::vector<std::uint8_t>{0x00, 0x12, 0xFF}));
                      EXPECT_EQ(m.behaviour.garbageFrames, std::set<std::size_t>{1});
                      EXPECT_EQ(m.behaviour.unplugAtFrame, 7u);
                      EXPECT_EQ(o.decoys.size(), 1u);
                    }},
        OptionsCase{"late_frames_and_reap_errors",
                    {"--late-reply-at", "1:deadline", "--late-ack-at", "2", "--reap-errors-from", "3:5", "prog"},
                    [](const RunnerOptions& o) {
                      const auto& b = o.machines[0].behaviour;
                      // The word after the colon picks how the frame comes late; the second option
                      // has none and gets CarriedByCancel.
                      EXPECT_EQ(b.lateReplies, (std::map<std::size_t, emulator::LateReply>{
                                                   {1, emulator::LateReply::CompletedAtDeadline}}));
                      EXPECT_EQ(b.lateAcks, (std::map<std::size_t, emulator::LateReply>{
                                                {2, emulator::LateReply::CarriedByCancel}}));
                      // The value 3:5 is a first frame and a count: five errors, beginning at
                      // frame 3.
                      EXPECT_EQ(b.reapErrorsFromFrame, 3u);
                      EXPECT_EQ(b.reapErrorCount, 5u);
                    }},
        OptionsCase{"message_count_cycles_the_texts",
                    {"--message", "One", "--message", "Two", "--messages", "3", "--no-done", "prog"},
                    [](const RunnerOptions& o) {
                      // --messages sets how many are sent and the given texts are used in turn, so
                      // a count of 3 with two texts comes back to the first.
                      EXPECT_EQ(o.machines[0].behaviour.finishMessages,
                                (std::vector<std::string>{"One", "Two", "One"}));
                      EXPECT_FALSE(o.machines[0].behaviour.doneAfterMessages);
                    }},
        OptionsCase{"records",
                    {"--machines", "2", "--for", "1", "--record-image", "img", "--record-frames", "f", "prog"},
                    [](const RunnerOptions& o) {
                      EXPECT_EQ(o.recordImage, "img");
                      // --record-image follows --for 1, so the image recorded is that of machine
                      // 1.
                      EXPECT_EQ(o.imageMachine, 1u);
                      EXPECT_EQ(o.recordFrames, "f");
                    }},
        OptionsCase{"a_batch_taking_turns_at_one_place",
                    {"--machines", "3", "--unplug-when-done", "--plug-at", "0.25", "--for", "0", "--plug-at", "0",
                     "--serial", "A", "--for", "1", "--serial", "B", "--location", "1-2", "--for", "2", "--serial",
                     "C", "--location", "1-2", "--plug-at", "1.5", "prog"},
                    [](const RunnerOptions& o) {
                      using std::chrono::milliseconds;
                      // The first --plug-at gives all three machines 250 ms; machine 0 then gets 0
                      // and machine 2 gets 1.5 s, so machine 1 alone keeps 250. Machines 1 and 2
                      // may name the same location here because they are plugged in at different
                      // times.
                      EXPECT_EQ(o.plugAt, (std::vector<std::optional<milliseconds>>{
                                              milliseconds(0), milliseconds(250), milliseconds(1500)}));
                      ASSERT_EQ(o.machines.size(), 3u);
                      EXPECT_EQ(o.machines[0].serial, "A");
                      EXPECT_EQ(o.machines[2].serial, "C");
                      EXPECT_EQ(o.machines[2].location, "1-2");
                      for (const auto& m : o.machines) EXPECT_TRUE(m.behaviour.unplugWhenDone);
                    }},
        OptionsCase{"plugged_from_the_start_by_default",
                    {"--machines", "2", "--for", "1", "--plug-at", "2", "prog"},
                    [](const RunnerOptions& o) {
                      // No value means the machine is there from the start, which is kept apart
                      // from a plug time of 0 ms.
                      EXPECT_EQ(o.plugAt, (std::vector<std::optional<std::chrono::milliseconds>>{
                                              std::nullopt, std::chrono::milliseconds(2000)}));
                      EXPECT_FALSE(o.machines[1].behaviour.unplugWhenDone);
                    }}),
    [](const auto& row) { return std::string(row.param.name); });

// error is a fragment that must occur in the message, so the rest of the wording can change
// without breaking the row.
struct BadOptionsCase {
  const char* name;
  std::vector<std::string> args;
  const char* error;
};

inline void PrintTo(const BadOptionsCase& row, std::ostream* os) { *os << row.name; }

class RunnerBadOptionsTest : public ::testing::TestWithParam<BadOptionsCase> {};

TEST_P(RunnerBadOptionsTest, SaysWhatIsWrong) {
  const auto parsed = ParseRunnerOptions(GetParam().args);
  EXPECT_NE(parsed.error.find(GetParam().error), std::string::npos) << parsed.error;
}

// Machines are counted from 0, so --for 1 with a single machine is already out of range. The two
// shared_location rows fail because at least two machines would sit at 1-3 from the start: in the
// second row machine 0 comes later, but machines 1 and 2 do not. The value -1 is taken as a time
// and refused for its sign, not mistaken for an option.
INSTANTIATE_TEST_SUITE_P(
    Options, RunnerBadOptionsTest,
    ::testing::Values(BadOptionsCase{"no_program", {"--machines", "1"}, "no program"},
                      BadOptionsCase{"unknown", {"--frobnicate", "prog"}, "unknown option --frobnicate"},
                      BadOptionsCase{"missing_value", {"--latency"}, "--latency wants a value"},
                      BadOptionsCase{"not_a_number", {"--retry-at", "x1", "prog"}, "wants a number"},
                      BadOptionsCase{"bad_ids", {"--vid-pid", "12345:1", "prog"}, "four hex digits"},
                      BadOptionsCase{"odd_garbage", {"--garbage", "123", "prog"}, "pairs of hex digits"},
                      BadOptionsCase{"no_such_machine", {"--for", "1", "--deny-open", "prog"}, "only 1 machines"},
                      BadOptionsCase{"shared_location",
                                     {"--machines", "2", "--location", "1-3", "prog"},
                                     "cannot share 1-3"},
                      BadOptionsCase{"shared_location_from_the_start",
                                     {"--machines", "3", "--for", "0", "--plug-at", "1", "--for", "all", "--location",
                                      "1-3", "prog"},
                                     "cannot share 1-3"},
                      BadOptionsCase{"plug_at_before_the_start", {"--plug-at", "-1", "prog"}, "seconds from 0"},
                      BadOptionsCase{"plug_at_not_seconds", {"--plug-at", "soon", "prog"}, "wants seconds"},
                      BadOptionsCase{"plug_at_no_such_machine",
                                     {"--for", "2", "--plug-at", "1", "prog"},
                                     "only 1 machines"},
                      BadOptionsCase{"bad_decoy", {"--decoy", "printer", "prog"}, "mass-storage or two-endpoint"}),
    [](const auto& row) { return std::string(row.param.name); });

// status is the exit status of the emulator, the negated signal number if a signal ended it, or -1
// if it could not be started.
struct RunResult {
  int status = -1;
  std::string output;
};

// Read as binary so that images compare byte for byte. A file that cannot be opened gives an empty
// string, just as an empty file does.
std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test a new directory for its output and records, removed again afterwards, so that no
// test reads what another one left.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array: mkdtemp puts the chosen name in place of the X characters.
    char pattern[] = "/tmp/varnholt-runner-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  std::string Path(const char* name) const { return (m_dir / name).string(); }

  // Runs varnholt-emulator with args; its stdout (the program's) is kept.
  RunResult Run(std::vector<std::string> args) const {
    // args is taken by value because the emulator's path goes in front as argv[0], and because
    // posix_spawn wants pointers to writable characters.
    args.insert(args.begin(), VARNHOLT_EMULATOR_PATH);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    for (std::string& a : args) argv.push_back(a.data());
    // The null pointer marks the end of the argument list for posix_spawn.
    argv.push_back(nullptr);
    const std::string out = Path("stdout");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to a file and not a pipe, so the child cannot block on a full pipe while the
    // test waits for it to end. Its stderr stays that of the test.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    RunResult result;
    pid_t pid = 0;
    // posix_spawn returns 0 on success and an error number otherwise. It does not search PATH, so
    // the emulator is the one at the given path.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      // A signal that ended the emulator itself gives a negative number, -15 for SIGTERM. This
      // keeps it apart from a program killed under the emulator, which is reported as a normal
      // exit status of 143.
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read after the wait, when the emulator has ended and written its output.
    result.output = ReadWhole(out);
    return result;
  }

  std::filesystem::path m_dir;
};

struct RunCase {
  const char* name;
  std::vector<std::string> options;  // before "--"
  std::vector<std::string> program;  // empty: the probe
  int status;
  const char* output;
};

inline void PrintTo(const RunCase& row, std::ostream* os) { *os << row.name; }

// Joins the directory and Run of RunnerTest with the row as parameter; WithParamInterface adds
// GetParam without a second Test base.
class RunnerStatusTest : public RunnerTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunnerStatusTest, ExitsWithTheProgramsStatus) {
  const RunCase& c = GetParam();
  std::vector<std::string> args = c.options;
  // Ends the emulator's options, so that what follows is taken as the program even in a row
  // without options.
  args.push_back("--");
  if (c.program.empty()) {
    args.push_back(LINK_PROBE_PATH);
  } else {
    args.insert(args.end(), c.program.begin(), c.program.end());
  }
  const RunResult result = Run(args);
  EXPECT_EQ(result.status, c.status);
  EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
}

// Rows without a program run the probe, whose statuses are 0 for an acknowledged connect, 1 for no
// ACK and 2 for no open machine. The two-endpoint decoy is on the bus but not counted, hence
// "machines: 0". The others show the runner's own statuses: the program's exit status unchanged,
// 128 plus the signal number if it was killed, 127 if it could not be found, and 125 for the
// runner's own bad options.
INSTANTIATE_TEST_SUITE_P(
    Programs, RunnerStatusTest,
    ::testing::Values(RunCase{"acknowledged", {}, {}, 0, "reply: complete 0x80"},
                      RunCase{"no_machines", {"--machines", "0", "--decoy", "two-endpoint"}, {}, 2, "machines: 0"},
                      RunCase{"permission_denied", {"--deny-open"}, {}, 2, "not open: permission denied"},
                      RunCase{"claim_refused", {"--refuse-claim"}, {}, 2, "not open: interface held"},
                      RunCase{"silent", {"--silent-from", "0"}, {}, 1, "reply: incomplete"},
                      RunCase{"late_reply", {"--latency", "50"}, {}, 0, "reply: complete 0x80"},
                      RunCase{"status_passes_through", {}, {"sh", "-c", "exit 7"}, 7, ""},
                      RunCase{"killed_by_a_signal", {}, {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
                      RunCase{"missing_program", {}, {"/nonexistent/program"}, 127, ""},
                      RunCase{"bad_option", {"--frobnicate"}, {}, 125, ""}),
    [](const auto& row) { return std::string(row.param.name); });

// Writes lower case digits without separators, the form in which the frame record holds a frame,
// so the two can be compared as strings.
std::string Hex(const CommandFrame& frame) {
  std::string text;
  // Two digits and the terminating null that snprintf writes.
  char pair[3];
  for (const std::uint8_t b : frame) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

TEST_F(RunnerTest, RecordsWhatTheMachineReceived) {
  const RunResult result = Run({"--message", "Erasing", "--message", "Writing", "--record-frames", Path("frames"),
                                "--record-image", Path("image"), "--record-summary", Path("summary"), "--",
                                LINK_PROBE_PATH, "update"});
  // Fatal, because the records of a run that failed would say nothing useful.
  ASSERT_EQ(result.status, 0) << result.output;
  // One search for both lines also checks that they come in order with nothing in between.
  EXPECT_NE(result.output.find("message: Erasing\nmessage: Writing\n"), std::string::npos) << result.output;

  // The probe sends 600 bytes of i * 7 + 3 in two packs.
  std::string image(600, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 3);
  EXPECT_EQ(ReadWhole(Path("image")), image);

  std::istringstream frames(ReadWhole(Path("frames")));
  std::string location, index, hex;
  // A record line has three fields parted by white space: the machine's location, the frame's
  // index and its bytes in hex.
  ASSERT_TRUE(frames >> location >> index >> hex);
  EXPECT_EQ(location, "1-1");
  EXPECT_EQ(index, "0");
  EXPECT_EQ(hex, Hex(MakeConnectFrame()));
  // Starts at 1 because the first line was read above.
  std::size_t lines = 1;
  while (frames >> location >> index >> hex) ++lines;
  // The 600 bytes make two packs, 496 and 104.
  EXPECT_EQ(lines, 4u);  // connect, two data frames, end
  // The read that fails at the end of the file leaves the strings untouched, so index and hex
  // still hold the last line.
  EXPECT_EQ(index, "3");
  EXPECT_EQ(hex, Hex(MakeEndFrame()));

  const std::string summary = ReadWhole(Path("summary"));
  const std::optional<json::Object> parsed = json::ParseLine(summary);
  ASSERT_TRUE(parsed.has_value()) << summary;
  // The first newline is also the last character, so there is exactly one line.
  EXPECT_EQ(summary.find('\n'), summary.size() - 1) << "one line";
  const json::Object& s = *parsed;
  // The default returned for a missing key is chosen here and below to differ from the expected
  // value, so an absent field fails instead of passing unnoticed.
  EXPECT_EQ(s.value("exit_status", -1), 0) << summary;
  // Fatal, since the first element is used next.
  ASSERT_TRUE(s["devices"].is_array() && s["devices"].size() == 1) << summary;
  const json::Object& machine = s["devices"][0];
  EXPECT_EQ(json::StringAt(machine, "location"), "1-1");
  EXPECT_EQ(json::StringAt(machine, "id"), "1209:0001");
  EXPECT_EQ(machine.value("machine", false), true);
  EXPECT_EQ(machine.value("frames", 0), 4);
  EXPECT_EQ(machine.value("malformed_frames", -1), 0);
  EXPECT_EQ(machine.value("image_bytes", 0), 600);
}

// A production line's batch: the program is running before any machine is
// there, updates each as it arrives, and each leaves once done; the third
// takes the place the second left.
TEST_F(RunnerTest, MachinesThatComeLateAndLeaveAreUpdatedAndRecorded) {
  std::string image(3000, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + 5);
  {
    // The inner block closes the file before the emulator starts, so that the whole image is on
    // disk when the program reads it.
    std::ofstream file(Path("image.KVF"), std::ios::binary);
    file << image;
  }
  // Waits for each serial with `list`, boundedly, then updates that machine.
  const std::string cli = VARNHOLT_CLI_PATH;
  // For each serial the shell repeats list until the machine shows up, with n counting the tries;
  // at the 5000th it exits with 9. A failed update ends the script with that update's status. The
  // emulator passes either on, so the status check below reports it. The JSON output of update is
  // thrown away, which leaves the echo lines as the whole output.
  const std::string station =
      "for s in A B C; do n=0; "
      "until " + cli + " list --json | grep -q \"\\\"serial\\\":\\\"$s\\\"\"; do "
      "n=$((n+1)); [ $n -lt 5000 ] || exit 9; done; " +
      cli + " update " + Path("image.KVF") + " --serial $s --timeout 60 --json > /dev/null || exit; echo updated $s; done";
  // The first --plug-at gives all three machines 0.2 s, and machine 2 then gets 0.5 s. B and C
  // name the same location, and --record-image stands after --for 2, so the image kept is C's.
  const RunResult result =
      Run({"--machines", "3", "--unplug-when-done", "--plug-at", "0.2", "--for", "0", "--serial", "A", "--for", "1",
           "--serial", "B", "--location", "1-2", "--for", "2", "--serial", "C", "--location", "1-2", "--plug-at", "0.5",
           "--record-image", Path("image-c"), "--record-frames", Path("frames"), "--record-summary", Path("summary"),
           "--", "sh", "-c", station});
  ASSERT_EQ(result.status, 0) << result.output;
  // Compared whole, so the order of the updates counts and no other output is allowed.
  EXPECT_EQ(result.output, "updated A\nupdated B\nupdated C\n");
  EXPECT_EQ(ReadWhole(Path("image-c")), image);

  const std::optional<json::Object> summary = json::ParseLine(ReadWhole(Path("summary")));
  ASSERT_TRUE(summary.has_value());
  const json::Object& devices = (*summary)["devices"];
  // Fatal, with the parsed summary in the message to show which machines were recorded.
  ASSERT_TRUE(devices.is_array() && devices.size() == 3) << json::EncodeLine(*summary);
  std::vector<std::string> serials, locations;
  // A set, so its size is the number of different addresses: B and C share a location but must not
  // share an address.
  std::set<int> addresses;
  for (const json::Object& d : devices) {
    serials.push_back(json::StringAt(d, "serial"));
    locations.push_back(json::StringAt(d, "location"));
    addresses.insert(d.value("address", 0));
    // The default is true, so a summary without the field fails here.
    EXPECT_FALSE(d.value("plugged", true)) << "each left once done";
    EXPECT_EQ(d.value("image_bytes", 0), 3000);
  }
  EXPECT_EQ(serials, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(locations, (std::vector<std::string>{"1-1", "1-2", "1-2"}));
  EXPECT_EQ(addresses.size(), 3u) << "a replug is a new device number";

  // The frames of every machine, in the order they came; the index starts
  // again with each machine.
  std::istringstream frames(ReadWhole(Path("frames")));
  std::string location, index, hex;
  std::vector<std::string> starts;
  while (frames >> location >> index >> hex) {
    // Index 0 can only be the first frame of a machine, so these lines mark where each
    // conversation begins and must hold a connect.
    if (index == "0") {
      starts.push_back(location);
      EXPECT_EQ(hex, Hex(MakeConnectFrame()));
    }
  }
  // One beginning for each machine, in the order of the summary, with 1-2 there twice: once for B
  // and once for C.
  EXPECT_EQ(starts, locations);
  // The strings keep the last line after the loop, so this is the end frame of the last machine,
  // C.
  EXPECT_EQ(hex, Hex(MakeEndFrame()));
}

// A machine still due when the program ends never comes: it is in no record.
TEST_F(RunnerTest, AMachineDueAfterTheProgramEndedStaysOut) {
  // 600 seconds is far beyond the time the probe needs, so the program ends while the machine is
  // still due.
  const RunResult result = Run({"--plug-at", "600", "--record-image", Path("image"), "--record-summary",
                                Path("summary"), "--", LINK_PROBE_PATH});
  // The probe finds no machine to open and returns 2, which the emulator passes on.
  EXPECT_EQ(result.status, 2) << result.output;
  EXPECT_NE(result.output.find("machines: 0"), std::string::npos) << result.output;
  EXPECT_EQ(ReadWhole(Path("image")), "");
  const std::optional<json::Object> summary = json::ParseLine(ReadWhole(Path("summary")));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ((*summary)["devices"].size(), 0u);
}

}  // namespace
}  // namespace varnholt
