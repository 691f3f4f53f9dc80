// The command-line tool's operator views: text for people, JSON lines for programs.
#pragma once

#include <cstdio>
#include <string>

#include "sequencer/operator_view.h"

namespace varnholt::cli {

// Remembers how the update ended, whichever view reports it.
class ResultView : public OperatorView {
 public:
  bool Finished() const { return m_finished; }
  bool Succeeded() const { return m_succeeded; }

 protected:
  void MarkFinished(bool success) {
    m_finished = true;
    m_succeeded = success;
  }

 private:
  bool m_finished = false;
  bool m_succeeded = false;
};

// Log lines as the window's log pane shows them: in capitals. On a terminal
// the "Programming..." line is a status line rewritten in place; elsewhere
// it is printed at most once per percent.
class HumanView : public ResultView {
 public:
  HumanView(std::FILE* out, bool terminal) : m_out(out), m_terminal(terminal) {}
  ~HumanView() override;

  void ClearLog() override {}
  void AppendLogLine(const std::string& text) override;
  void ReplaceFirstLogLine(const std::string& text) override;
  void SetSendLengthText(const std::string& text) override;
  void SetProgressPos(int position) override;
  void FinishUpdateSuccess() override;
  void FinishUpdateFailure() override;

  // Ends a live status line so that other output starts on a fresh line.
  void EndStatusLine();

 private:
  void DrawStatusLine();

  std::FILE* m_out;
  bool m_terminal;
  bool m_statusLive = false;
  std::string m_status;
  std::string m_sendLength;
  int m_progress = 0;
  int m_lastPrintedPercent = -1;
};

// One JSON object per line for every operator-view event, texts in their
// original case.
class JsonView : public ResultView {
 public:
  explicit JsonView(std::FILE* out) : m_out(out) {}

  void ClearLog() override;
  void AppendLogLine(const std::string& text) override;
  void ReplaceFirstLogLine(const std::string& text) override;
  void SetSendLengthText(const std::string& text) override;
  void SetProgressPos(int position) override;
  void FinishUpdateSuccess() override;
  void FinishUpdateFailure() override;

 private:
  std::FILE* m_out;
};

// Capitals as the log pane shows them (ASCII letters only).
std::string ToLogCase(const std::string& text);

// Control characters from images and machines are shown as '?', so that
// they cannot drive the terminal.
std::string ForTerminal(const std::string& text);

// Percent of a "Programming...%d%% Done,Pack:%d" line, or -1 for other text.
int PercentOfProgressLine(const std::string& text);

}  // namespace varnholt::cli
