// The log pane: a read-only text pane that shows everything in capitals and
// grows line by line at a cost that does not depend on how long it already is.
#pragma once

#include <QPlainTextEdit>
#include <QString>

namespace varnholt {

// One log line ends in a paragraph break, the pane's form of CR LF: after
// "A" and "B" the pane reads "A\nB\n" and the caret sits on an empty last line.
class LogPane : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit LogPane(QWidget* parent = nullptr);

  // The previous text, then text, then a line break. Scrolled to the bottom,
  // the pane follows with the caret; scrolled up, it stays where it is.
  void AppendLogLine(const QString& text);
  // Line 0 becomes text; the other lines stay. On an empty pane text is the
  // whole content, without a line break.
  void ReplaceFirstLogLine(const QString& text);
  void ClearLog();

 private:
  bool m_followNewest = true;  // the bar was at its bottom when last moved
};

}  // namespace varnholt
