// The command-line views: what a terminal, a log file and a JSON reader get.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/text_views.h"

namespace varnholt::cli {
namespace {

// Collects what a view writes, through a memory stream.
class Capture {
 public:
  Capture() : m_file(open_memstream(&m_buffer, &m_size)) {}
  ~Capture() {
    if (m_file) std::fclose(m_file);
    std::free(m_buffer);
  }
  std::FILE* file() { return m_file; }
  std::string text() {
    std::fflush(m_file);
    return std::string(m_buffer, m_size);
  }

 private:
  char* m_buffer = nullptr;
  std::size_t m_size = 0;
  std::FILE* m_file;
};

TEST(HumanView, NotATerminalPrintsCapitalsAndOneProgressLinePerPercent) {
  Capture out;
  {
    HumanView view(out.file(), false);
    view.AppendLogLine("Start update software");
    view.ReplaceFirstLogLine("Programming...0% Done,Pack:0");
    view.ReplaceFirstLogLine("Programming...0% Done,Pack:1");
    view.ReplaceFirstLogLine("Programming...1% Done,Pack:2");
    view.AppendLogLine("Erasing\x1b[2J");
    view.FinishUpdateSuccess();
    EXPECT_TRUE(view.Finished());
    EXPECT_TRUE(view.Succeeded());
  }
  EXPECT_EQ(out.text(),
            "START UPDATE SOFTWARE\n"
            "PROGRAMMING...0% DONE,PACK:0\n"
            "PROGRAMMING...1% DONE,PACK:2\n"
            "ERASING?[2J\n"
            "UPDATE SUCCESS!\n");
}

TEST(HumanView, TerminalRewritesTheStatusLineInPlaceAndEndsItBeforeTheNextLine) {
  Capture out;
  {
    HumanView view(out.file(), true);
    view.SetProgressPos(1000);
    view.ReplaceFirstLogLine("Programming...50% Done,Pack:3");
    view.ReplaceFirstLogLine("Programming...51% Done,Pack:4");
    view.AppendLogLine("Loading Software is Ending");
    view.FinishUpdateFailure();
    EXPECT_FALSE(view.Succeeded());
  }
  const std::string text = out.text();
  const std::string half = "[" + std::string(15, '#') + std::string(15, '.') + "] ";
  EXPECT_NE(text.find("\r\033[K" + half + "PROGRAMMING...50% DONE,PACK:3"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\033[K" + half + "PROGRAMMING...51% DONE,PACK:4\nLOADING SOFTWARE IS ENDING\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("UPDATE FAILED!\n")) << text;
}

TEST(JsonView, EveryEventIsOneOrderedLineWithTextInItsOwnCase) {
  Capture out;
  JsonView view(out.file());
  view.ClearLog();
  view.AppendLogLine("Say \"hi\"\n");
  view.ReplaceFirstLogLine("Programming...49% Done,Pack:0");
  view.SetSendLengthText("0x1F0");
  view.SetProgressPos(1020);
  view.FinishUpdateFailure();
  EXPECT_EQ(out.text(),
            "{\"event\":\"clear_log\"}\n"
            "{\"event\":\"log\",\"text\":\"Say \\\"hi\\\"\\n\"}\n"
            "{\"event\":\"first_line\",\"text\":\"Programming...49% Done,Pack:0\"}\n"
            "{\"event\":\"send_length\",\"text\":\"0x1F0\"}\n"
            "{\"event\":\"progress\",\"position\":1020}\n"
            "{\"event\":\"log\",\"text\":\"Update Failed!\"}\n"
            "{\"event\":\"result\",\"success\":false}\n");
}

TEST(PercentOfProgressLine, ReadsOnlyProgressLines) {
  EXPECT_EQ(PercentOfProgressLine("Programming...100% Done,Pack:2"), 100);
  EXPECT_EQ(PercentOfProgressLine("Programming...7% Done,Pack:0"), 7);
  EXPECT_EQ(PercentOfProgressLine("Programming"), -1);
  EXPECT_EQ(PercentOfProgressLine("Programming...x"), -1);
  EXPECT_EQ(PercentOfProgressLine("START UPDATE SOFTWARE"), -1);
}

}  // namespace
}  // namespace varnholt::cli
