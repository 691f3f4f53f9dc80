// The log pane's lines on the main dialog's own EDIT control (its styles
// from the resource script): CR LF after each line, line 0 replaced in place,
// capitals, and no limit on the log's length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hidden_dialog.h"
#include "resources/dialog_templates.h"
#include "win32/log_pane.h"

namespace varnholt::win32 {
namespace {

// Runs short scripts of log operations on the real log control of a hidden main dialog, then
// compares the whole text that is left. Each PaneCase row becomes a test of its own through the
// parameterised fixture, and the Op in each Step picks the log function to call. A separate test
// fills the pane far past the control's default limit.
enum class Op { Append, ReplaceFirst, Clear };

// The text goes unused for Clear, so those rows pass an empty one.
struct Step {
  Op op;
  std::string text;
};

// The name becomes part of the test's name, so it must be unique and hold nothing but letters,
// digits and underscores.
struct PaneCase {
  const char* name;
  std::vector<Step> steps;
  std::string expected;
};

class LogPaneTest : public ::testing::TestWithParam<PaneCase> {};

TEST_P(LogPaneTest, LeavesTheTextAsTheAlgorithmSays) {
  // A new dialog for each row, so no text carries over from the row before.
  const testing::HiddenDialog dialog(IDD_MAIN);
  const HWND pane = dialog.Control(IDC_LOG);
  ASSERT_NE(pane, nullptr);
  SetLogUnlimited(pane);
  for (const Step& step : GetParam().steps) {
    switch (step.op) {
      case Op::Append:
        AppendLogLine(pane, step.text);
        break;
      case Op::ReplaceFirst:
        ReplaceFirstLogLine(pane, step.text);
        break;
      case Op::Clear:
        ClearLog(pane);
        break;
    }
  }
  EXPECT_EQ(WindowText(pane), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LogPaneTest,
    ::testing::Values(
        PaneCase{"AppendsEndEachLine", {{Op::Append, "A"}, {Op::Append, "B"}}, "A\r\nB\r\n"},
        PaneCase{"ReplacesOnlyLineZero",
                 {{Op::Append, "A"}, {Op::Append, "B"}, {Op::ReplaceFirst, "X"}},
                 "X\r\nB\r\n"},
        PaneCase{"ReplacesALongerLineZeroWhole",
                 {{Op::Append, "START UPDATE SOFTWARE"}, {Op::Append, "B"}, {Op::ReplaceFirst, "SEND 10%"}},
                 "SEND 10%\r\nB\r\n"},
        PaneCase{"ReplaceOnAnEmptyPaneIsTheWholeText", {{Op::ReplaceFirst, "X"}}, "X"},
        PaneCase{"ShowsLowerCaseInCapitals", {{Op::Append, "Update Success!"}}, "UPDATE SUCCESS!\r\n"},
        PaneCase{"CapitalisesBeyondAscii", {{Op::Append, "m\xc3\xa4schine"}}, "M\xc3\x84SCHINE\r\n"},
        PaneCase{"ClearEmptiesForTheNextUpdate",
                 {{Op::Append, "WELCOME"}, {Op::Clear, ""}, {Op::Append, "START UPDATE SOFTWARE"}},
                 "START UPDATE SOFTWARE\r\n"}),
    [](const ::testing::TestParamInfo<PaneCase>& row) { return std::string(row.param.name); });

// EDIT's own limit is 30000 characters; a long update's last lines must still land.
TEST(LogPane, KeepsTheLastLinesOfALogLongerThanTheDefaultLimit) {
  const testing::HiddenDialog dialog(IDD_MAIN);
  const HWND pane = dialog.Control(IDC_LOG);
  ASSERT_NE(pane, nullptr);
  SetLogUnlimited(pane);
  const std::string line(78, 'L');
  constexpr int LINES = 1000;  // 80 000 characters with their breaks
  for (int i = 0; i < LINES; ++i) AppendLogLine(pane, line);
  AppendLogLine(pane, "Update Success!");
  const std::string text = WindowText(pane);
  // 1000 lines of 78 + 2 characters make 80,000, and the last line adds 15 + 2, so 80,017 in all.
  EXPECT_EQ(text.size(), LINES * (line.size() + 2) + std::string("UPDATE SUCCESS!\r\n").size());
  // The leading break shows that the last line stands on its own and was not joined to the one
  // before.
  EXPECT_TRUE(text.ends_with("\r\nUPDATE SUCCESS!\r\n"));
}

}  // namespace
}  // namespace varnholt::win32
