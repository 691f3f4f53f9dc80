// The log pane's edits go through a text cursor at the ends of the document,
// never through the whole text, so a long result phase stays cheap.
#include "ui/log_pane.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace varnholt {

LogPane::LogPane(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // No limit on the number of lines: long updates never lose their last lines.
  setMaximumBlockCount(0);
  // Nothing here is undoable, and an undo stack would grow with every line.
  setUndoRedoEnabled(false);

  // The pane lays out lazily, so whether the operator is at the bottom is
  // kept from the bar's own moves rather than read at each new line.
  QScrollBar* bar = verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { m_followNewest = value >= bar->maximum(); });
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
    if (m_followNewest) bar->setValue(maximum);
  });
}

void LogPane::AppendLogLine(const QString& text) {
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  // One edit block: the layout and the view hear of the line once.
  cursor.beginEditBlock();
  cursor.insertText(text.toUpper());
  cursor.insertBlock();
  cursor.endEditBlock();
  // Only an operator at the bottom is taken along to the new line; one who
  // scrolled up to read stays there, as in a terminal.
  if (!m_followNewest) return;
  setTextCursor(cursor);
  ensureCursorVisible();
}

void LogPane::ReplaceFirstLogLine(const QString& text) {
  QTextCursor cursor(document()->firstBlock());
  cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  cursor.insertText(text.toUpper());
}

void LogPane::ClearLog() {
  QTextCursor cursor(document());
  cursor.select(QTextCursor::Document);
  cursor.removeSelectedText();
  setTextCursor(cursor);
}

}  // namespace varnholt
