// Text and JSON renderings of the update's reports.
#include "cli/text_views.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QString>
#include <cctype>
#include <cstring>

#include "cli/json_events.h"

namespace varnholt::cli {

namespace {
constexpr int STATUS_BAR_WIDTH = 30;
constexpr char PROGRESS_PREFIX[] = "Programming...";

// Machine texts are 8-bit; Latin-1 keeps every byte.
QString Q(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); }
}  // namespace

void EmitJson(std::FILE* out, std::initializer_list<JsonField> fields) {
  // QJsonObject sorts its keys; keep ours in the documented order and let Qt
  // quote each value. Keys are fixed identifiers that need no escaping.
  QByteArray line = "{";
  for (const auto& [key, value] : fields) {
    if (line.size() > 1) line += ',';
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    line += '"' + QByteArray(key) + "\":" + wrapped.mid(1, wrapped.size() - 2);
  }
  line += "}\n";
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), out);
  std::fflush(out);
}

std::string ToLogCase(const std::string& text) {
  std::string upper = text;
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string ForTerminal(const std::string& text) {
  std::string shown = text;
  for (auto& c : shown) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return shown;
}

int PercentOfProgressLine(const std::string& text) {
  const std::size_t prefix = std::strlen(PROGRESS_PREFIX);
  if (text.compare(0, prefix, PROGRESS_PREFIX) != 0) return -1;
  int percent = 0;
  std::size_t i = prefix;
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && percent < 100000; ++i) {
    percent = percent * 10 + (text[i] - '0');
  }
  return percent;
}

// ---- HumanView ----

HumanView::~HumanView() { EndStatusLine(); }

void HumanView::EndStatusLine() {
  if (m_statusLive) {
    std::fputc('\n', m_out);
    std::fflush(m_out);
    m_statusLive = false;
  }
}

void HumanView::DrawStatusLine() {
  if (m_status.empty()) return;
  const int filled = m_progress * STATUS_BAR_WIDTH / PROGRESS_MAX;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(STATUS_BAR_WIDTH - filled), '.');
  std::fprintf(m_out, "\r\033[K[%s] %s", bar.c_str(), m_status.c_str());
  if (!m_sendLength.empty()) std::fprintf(m_out, "  SENT %s", m_sendLength.c_str());
  std::fflush(m_out);
  m_statusLive = true;
}

void HumanView::AppendLogLine(const std::string& text) {
  EndStatusLine();
  std::fprintf(m_out, "%s\n", ForTerminal(ToLogCase(text)).c_str());
  std::fflush(m_out);
}

void HumanView::ReplaceFirstLogLine(const std::string& text) {
  m_status = ForTerminal(ToLogCase(text));
  if (m_terminal) {
    DrawStatusLine();
    return;
  }
  const int percent = PercentOfProgressLine(text);
  if (percent >= 0 && percent == m_lastPrintedPercent) return;
  m_lastPrintedPercent = percent;
  std::fprintf(m_out, "%s\n", m_status.c_str());
  std::fflush(m_out);
}

void HumanView::SetSendLengthText(const std::string& text) {
  m_sendLength = text;
  if (m_terminal && m_statusLive) DrawStatusLine();
}

void HumanView::SetProgressPos(int position) {
  m_progress = position < 0 ? 0 : (position > PROGRESS_MAX ? PROGRESS_MAX : position);
  if (m_terminal && m_statusLive) DrawStatusLine();
}

void HumanView::FinishUpdateSuccess() {
  AppendLogLine(LOG_UPDATE_SUCCESS);
  MarkFinished(true);
}

void HumanView::FinishUpdateFailure() {
  AppendLogLine(LOG_UPDATE_FAILED);
  MarkFinished(false);
}

// ---- JsonView ----

void JsonView::ClearLog() { EmitJson(m_out, {{"event", "clear_log"}}); }

void JsonView::AppendLogLine(const std::string& text) {
  EmitJson(m_out, {{"event", "log"}, {"text", Q(text)}});
}

void JsonView::ReplaceFirstLogLine(const std::string& text) {
  EmitJson(m_out, {{"event", "first_line"}, {"text", Q(text)}});
}

void JsonView::SetSendLengthText(const std::string& text) {
  EmitJson(m_out, {{"event", "send_length"}, {"text", Q(text)}});
}

void JsonView::SetProgressPos(int position) {
  EmitJson(m_out, {{"event", "progress"}, {"position", position}});
}

void JsonView::FinishUpdateSuccess() {
  AppendLogLine(LOG_UPDATE_SUCCESS);
  MarkFinished(true);
  EmitJson(m_out, {{"event", "result"}, {"success", true}});
}

void JsonView::FinishUpdateFailure() {
  AppendLogLine(LOG_UPDATE_FAILED);
  MarkFinished(false);
  EmitJson(m_out, {{"event", "result"}, {"success", false}});
}

}  // namespace varnholt::cli
