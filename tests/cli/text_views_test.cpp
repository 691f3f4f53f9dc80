// The command-line views: what a terminal, a log file and a JSON reader get.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "cli/text_views.h"

namespace varnholt::cli {
namespace {

// Collects what a view writes.
class Capture {
 public:
  // The view gets a bare pointer into this object and writes through it later, so each test
  // declares its Captures before the view, which makes them outlive it.
  OutputStream* file() { return &m_stream; }
  std::string text() const { return m_stream.Text(); }

 private:
  StringStream m_stream;
};

// A data frame as the sequencer reports it: the line, then its numbers.
void Pack(OperatorView& view, std::uint32_t pack, std::uint32_t percent) {
  // The percent is passed in rather than worked out from the pack, so a test can hold it still
  // while the pack moves on, or pair pack 0 with 49 percent.
  view.ReplaceFirstLogLine("Programming..." + std::to_string(percent) + "% Done,Pack:" + std::to_string(pack));
  // The numbers are pack, offset, bytes sent, total length and percent. With 496 bytes to a pack,
  // pack 3 starts at 1488 and leaves 1984 sent; 49600 is the length of exactly 100 packs.
  view.ReportTransfer(TransferProgress{pack, pack * 496, (pack + 1) * 496, 49600, percent});
}

// The failure shared by most tests here. Location, pack and reads come back in the expected
// sentence "update failed at 1-2 during the transfer: no reply to pack 23 after 100 reads", so
// changing a value here means changing those texts too.
FailureReason SilentAtPack23() {
  FailureReason r;
  r.phase = UpdatePhase::Transfer;
  r.cause = FailureCause::NoReply;
  r.location = "1-2";
  r.pack = 23;
  r.offset = 23 * 496;
  r.reads = 100;
  return r;
}

TEST(HumanView, NotATerminalPrintsCapitalsAndOneProgressLinePerPercent) {
  Capture out;
  Capture err;
  {
    // The inner block destroys the view before the text is compared, so whatever its destructor
    // writes is part of the comparison. The last argument says whether the output is a terminal.
    HumanView view(out.file(), err.file(), false);
    view.AppendLogLine("Start update software");
    Pack(view, 0, 0);
    // Still 0 percent, so this pack must leave no line in a log file; pack 2 brings 1 percent and
    // is printed. Three reports thus give two progress lines.
    Pack(view, 1, 0);
    Pack(view, 2, 1);
    // Two ways to start a terminal control sequence: the ESC byte, and U+009B, which is two bytes
    // in UTF-8. Each becomes one question mark, and the harmless rest "[2J" stays readable.
    view.AppendLogLine("Erasing\x1b[2J\xc2\x9b");
    view.FinishUpdateSuccess();
    EXPECT_TRUE(view.Finished());
    EXPECT_TRUE(view.Succeeded());
  }
  EXPECT_EQ(out.text(),
            "START UPDATE SOFTWARE\n"
            "PROGRAMMING...0% DONE,PACK:0\n"
            "PROGRAMMING...1% DONE,PACK:2\n"
            "ERASING?[2J?\n"
            "UPDATE SUCCESS!\n");
  EXPECT_EQ(err.text(), "");
}

TEST(HumanView, TerminalRewritesTheStatusLineInPlaceAndEndsItBeforeTheNextLine) {
  Capture out;
  Capture err;
  {
    HumanView view(out.file(), err.file(), true);
    // Position 1000 stands for a half-full bar, 15 of its 30 cells, which is what the string
    // "half" below spells out.
    view.SetProgressPos(1000);
    Pack(view, 3, 50);
    Pack(view, 4, 51);
    view.AppendLogLine("Loading Software is Ending");
    view.FinishUpdateFailure(SilentAtPack23());
    EXPECT_FALSE(view.Succeeded());
  }
  const std::string text = out.text();
  const std::string half = "[" + std::string(15, '#') + std::string(15, '.') + "] ";
  // A carriage return goes back to the first column and ESC [ K clears to the end of the line, so
  // a shorter status leaves no remains of a longer one. The search looks for fragments because the
  // captured text holds each rewrite one after the other.
  EXPECT_NE(text.find("\r\033[K" + half + "PROGRAMMING...50% DONE,PACK:3"), std::string::npos) << text;
  // The newline straight after "PACK:4" is the point: the status line is open until then, and
  // without it the log text would be glued to the progress text.
  EXPECT_NE(text.find("\r\033[K" + half + "PROGRAMMING...51% DONE,PACK:4\nLOADING SOFTWARE IS ENDING\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("UPDATE FAILED!\n")) << text;
  // The cause goes to the error stream while the output stream gets just "UPDATE FAILED!", so a
  // user who redirects the output still sees why it failed.
  EXPECT_EQ(err.text(),
            "varnholt-updater-cli: update failed at 1-2 during the transfer: no reply to pack 23 after 100 reads\n");
}

TEST(HumanView, NamesTheMachineAndKeepsItsTextsOffTheTerminal) {
  Capture out;
  Capture err;
  {
    HumanView view(out.file(), err.file(), false);
    // The serial is written as two literals because a hex escape takes as many hex digits as
    // follow: "\x9b1" would be read as one escape, not as the byte 9b and the digit 1. Name and
    // serial come from the machine, so both are defused.
    view.ReportTarget(MachineIdentity{"1-2", 0x1209, 0x0001, "Evil\x1b[31mRED", "S\xc2\x9b" "1"});
    // The sentence for people names the device by "bus 1 port 3", not by the location "1-3" beside
    // it; the JSON view does it the other way round.
    LinkError denied{LinkErrorKind::PermissionDenied, -3, "open", "bus 1 port 3", "1-3"};
    view.ReportOpenFailure(OpenFailure{1, "X", denied});
  }
  EXPECT_EQ(out.text(), "updating the machine at 1-2: 1209:0001 Evil?[31mRED, serial S?1\n");
  EXPECT_EQ(err.text(),
            "varnholt-updater-cli: permission denied opening bus 1 port 3: run `varnholt-updater-cli udev-rule "
            "--install` as root to let the logged-in user reach it\n");
}

TEST(JsonView, EveryEventIsOneOrderedLineWithTextInItsOwnCase) {
  Capture out;
  Capture err;
  JsonView view(out.file(), err.file());
  view.ClearLog();
  view.AppendLogLine("Say \"hi\"\n");
  // The two-byte letter in the name must come out unchanged, and the empty serial must still
  // appear as a key with an empty string, so a reader can rely on the key being there.
  view.ReportTarget(MachineIdentity{"1-2", 0x1209, 0x0001, "Z\xc3\xa4hler", ""});
  Pack(view, 0, 49);
  view.SetSendLengthText("0x1F0");
  view.SetProgressPos(1020);
  view.FinishUpdateFailure(SilentAtPack23());
  // The whole text is compared, so the order of events and of the keys within them is fixed as
  // well. One call may give two lines: finishing writes the closing log text first and the result
  // after it.
  EXPECT_EQ(out.text(),
            "{\"event\":\"clear_log\"}\n"
            "{\"event\":\"log\",\"text\":\"Say \\\"hi\\\"\\n\"}\n"
            "{\"event\":\"target\",\"location\":\"1-2\",\"id\":\"1209:0001\",\"name\":\"Z\xc3\xa4hler\","
            "\"serial\":\"\"}\n"
            "{\"event\":\"first_line\",\"text\":\"Programming...49% Done,Pack:0\"}\n"
            "{\"event\":\"transfer\",\"pack\":0,\"offset\":0,\"sent\":496,\"length\":49600,\"percent\":49}\n"
            "{\"event\":\"send_length\",\"text\":\"0x1F0\"}\n"
            "{\"event\":\"progress\",\"position\":1020}\n"
            "{\"event\":\"log\",\"text\":\"Update Failed!\"}\n"
            "{\"event\":\"result\",\"success\":false,\"interrupted\":false,\"phase\":\"transfer\","
            "\"location\":\"1-2\",\"reason\":\"no_reply\",\"pack\":23,"
            "\"message\":\"update failed at 1-2 during the transfer: no reply to pack 23 after 100 reads\"}\n");
  EXPECT_EQ(err.text(),
            "varnholt-updater-cli: update failed at 1-2 during the transfer: no reply to pack 23 after 100 reads\n");
}

// A machine played back, and where the tool first sent something else than
// its recording: the difference is read from a file, so it is defused too.
TEST(HumanView, SaysTheMachineIsEmulatedAndWhereItHeardSomethingElse) {
  Capture out;
  Capture err;
  {
    HumanView view(out.file(), err.file(), false);
    // The view asks for a difference by location. The empty string means there is none, so a view
    // that asked for the wrong machine would lose the second error line expected below.
    view.SetDifferenceSource([](const std::string& location) {
      return location == "1-2" ? "frame 5 (pack 4) differs\x1b[2J from the recording at byte 17" : "";
    });
    view.ReportTarget(MachineIdentity{"1-2", 0x1209, 0x0001, "M", "S1", true});
    view.FinishUpdateFailure(SilentAtPack23());
  }
  EXPECT_EQ(out.text(), "updating the machine at 1-2: 1209:0001 M, serial S1 (emulated)\nUPDATE FAILED!\n");
  EXPECT_EQ(err.text(),
            "varnholt-updater-cli: update failed at 1-2 during the transfer: no reply to pack 23 after 100 reads\n"
            "varnholt-updater-cli: the emulated machine: frame 5 (pack 4) differs?[2J from the recording at byte 17\n");
}

// One row gives the kind of machine and the ending, plus the JSON expected at the tail of the
// target line and of the result line. An empty tail means the line closes right after its usual
// last key.
struct MarkCase {
  const char* name;
  bool emulated;
  bool success;
  std::string difference;  // what the bus says of the machine at 1-2
  std::string target;      // the keys after "serial"
  std::string result;      // the keys after "message" (failure) or "serial" (success)
};
inline void PrintTo(const MarkCase& row, std::ostream* os) { *os << row.name; }

class JsonMarkTest : public ::testing::TestWithParam<MarkCase> {};

// "emulated" on a machine played back only, and "difference" only when there is one.
TEST_P(JsonMarkTest, TargetAndResultSayWhatTheMachineWas) {
  const MarkCase& row = GetParam();
  Capture out;
  Capture err;
  JsonView view(out.file(), err.file());
  view.SetDifferenceSource([&](const std::string& location) { return location == "1-2" ? row.difference : ""; });
  view.ReportTarget(MachineIdentity{"1-2", 0x1209, 0x0001, "M", "S1", row.emulated});
  if (row.success) view.FinishUpdateSuccess();
  else view.FinishUpdateFailure(SilentAtPack23());
  // The text stops before the closing brace so that the row's tail and then the brace can be
  // added.
  const std::string failed =
      R"({"event":"result","success":false,"interrupted":false,"phase":"transfer","location":"1-2",)"
      R"("reason":"no_reply","pack":23,"message":"update failed at 1-2 during the transfer: no reply to pack 23 )"
      R"(after 100 reads")";
  // Finishing with success takes no arguments, so the location and serial in this line can only
  // come from the earlier target report.
  const std::string result = (row.success ? R"({"event":"result","success":true,"location":"1-2","serial":"S1")" : failed) +
                             row.result + "}\n";
  EXPECT_EQ(out.text(), R"({"event":"target","location":"1-2","id":"1209:0001","name":"M","serial":"S1")" + row.target +
                            "}\n" + std::string(row.success ? R"({"event":"log","text":"Update Success!"})"
                                                            : R"({"event":"log","text":"Update Failed!"})") +
                            "\n" + result);
}

// In the last row the difference ends in a real newline, while the raw string expected for it
// holds a backslash and an n, the escaped form that keeps the event on one line.
INSTANTIATE_TEST_SUITE_P(
    Rows, JsonMarkTest,
    ::testing::Values(MarkCase{"real_success", false, true, "", "", ""},
                      MarkCase{"real_failure", false, false, "", "", ""},
                      MarkCase{"emulated_success", true, true, "", R"(,"emulated":true)", R"(,"emulated":true)"},
                      MarkCase{"emulated_failure_without_a_difference", true, false, "", R"(,"emulated":true)",
                               R"(,"emulated":true)"},
                      MarkCase{"emulated_failure_at_a_difference", true, false, "frame 5 (pack 4) differs\n",
                               R"(,"emulated":true)", R"(,"emulated":true,"difference":"frame 5 (pack 4) differs\n")"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(JsonView, AStopIsMarkedInterruptedAndAnOpenFailureNamesTheDeviceAsListDoes) {
  Capture out;
  Capture err;
  JsonView view(out.file(), err.file());
  // The device is named by its location "1-2" in the JSON, and the search ends at the "message"
  // key, so the wording of the message is left open here.
  view.ReportOpenFailure(
      OpenFailure{0, "M", LinkError{LinkErrorKind::Busy, -6, "claim interface", "bus 1 port 2", "1-2"}});
  FailureReason stopped;
  stopped.phase = UpdatePhase::Finish;
  // This cause must show twice, as the flag "interrupted":true and as the reason, while success
  // stays false: a stopped update is not a finished one.
  stopped.cause = FailureCause::Interrupted;
  stopped.location = "1-4";
  view.FinishUpdateFailure(stopped);
  const std::string text = out.text();
  EXPECT_NE(text.find("{\"event\":\"device_error\",\"device\":\"1-2\",\"reason\":\"interface held by another "
                      "program or driver\",\"message\":"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"success\":false,\"interrupted\":true,\"phase\":\"finish\",\"location\":\"1-4\","
                      "\"reason\":\"interrupted\""),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace varnholt::cli
