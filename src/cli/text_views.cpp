// Text and JSON renderings of the update's reports.
#include "cli/text_views.h"

#include <algorithm>
#include <cstdlib>

#include "cli/terminal.h"
#include "text/outside_text.h"

namespace varnholt::cli {

namespace {
// Turns update events into lines for people (HumanView) or JSON objects for programs (JsonView).
// Both views build on ResultView, which keeps the outcome and the target machine and sends errors
// to stderr, so their overrides call the base method too. ReportTarget has to come before the
// finish calls for the result to name the machine. HumanView keeps its status line as state:
// ReplaceFirstLogLine starts it, progress and send length redraw it, and other output ends it
// first.
constexpr int STATUS_BAR_WIDTH = 30;
constexpr int STATUS_BAR_MIN_WIDTH = 10;
// What the status text beside the bar needs, "PROGRAMMING...100% DONE,PACK:299  SENT 0x24540".
constexpr int STATUS_TEXT_ROOM = 50;
constexpr char PROGRAM_PREFIX[] = "varnholt-updater-cli: ";
}  // namespace

void EmitJson(OutputStream* out, std::initializer_list<JsonField> fields) {
  json::Object object = json::Object::object();
  for (const auto& [key, value] : fields) object[key] = value;
  EmitJsonEvent(out, object);
}

void EmitJsonEvent(OutputStream* out, const json::Object& event) {
  WriteLine(out, json::EncodeLine(event), RoleOfEvent(event));
}

namespace {
// Handed out by RoleOfEvent as a function pointer, so it can depend on nothing but the count; it
// builds the one line that stands in for that many log events.
std::string NotShownEvent(std::uint64_t count) {
  return json::EncodeLine({{"event", "not_shown"},
                           {"lines", count},
                           {"message", std::to_string(count) + " log lines were not shown: the reader fell behind"}});
}
}  // namespace

// The key for a Latest event joins the event name and the location, so "progress" never replaces
// "transfer", nor one machine's state another's. An event without a location gets the name and a
// trailing space. Events not named here, such as "result" and "target", get the default role.
LineRole RoleOfEvent(const json::Object& event) {
  const std::string name = event.value("event", "");
  if (name == "log") return {LineRole::Kind::Countable, {}, NotShownEvent};
  if (name == "transfer" || name == "progress" || name == "first_line" || name == "send_length") {
    // One state per machine; `update` has one machine and names none.
    return {LineRole::Kind::Latest, name + " " + event.value("location", ""), nullptr};
  }
  return {};
}

std::string ToLogCase(const std::string& text) {
  std::string upper = text;
  for (auto& c : upper) {
    // A plain range test instead of toupper keeps the result free of the locale and leaves the
    // bytes of UTF-8 sequences as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// ---- ResultView ----

void ResultView::PrintError(const std::string& text) {
  BeforeError();
  Print(m_err, "%s%s\n", PROGRAM_PREFIX, ForTerminal(text).c_str());
}

void ResultView::ReportOpenFailure(const OpenFailure& failure) {
  if (failure.error.kind != LinkErrorKind::None) PrintError(DescribeOpenFailure(failure.error));
}

void ResultView::FinishUpdateSuccess() {
  m_finished = true;
  m_succeeded = true;
}

// JsonView reads Difference() after this returns, so the difference is fetched and stored here,
// after the failure itself has been printed. Without a source the stored text stays empty.
void ResultView::FinishUpdateFailure(const FailureReason& reason) {
  m_finished = true;
  m_succeeded = false;
  m_failure = reason;
  PrintError(DescribeFailure(reason));
  if (!m_differenceSource) return;
  // The failure's own location serves only when no target was ever reported.
  const std::string location = m_target ? m_target->location : reason.location;
  // The recording's words, bytes from a file: decoded before anything shows them.
  m_difference = DecodeOutsideText(m_differenceSource(location));
  if (!m_difference.empty()) PrintError("the emulated machine: " + m_difference);
}

void ResultView::MarkEmulated(json::Object& event) const {
  if (m_target && m_target->emulated) event["emulated"] = true;
}

// ---- HumanView ----

HumanView::~HumanView() { EndStatusLine(); }

// Calling this twice is harmless, since the flag allows one newline per live line. m_status is
// kept, but progress and send length redraw only a live line, so the bar returns with the next
// ReplaceFirstLogLine.
void HumanView::EndStatusLine() {
  if (m_statusLive) {
    Put(m_out, "\n");
    m_statusLive = false;
  }
}

void HumanView::DrawStatusLine() {
  if (m_status.empty()) return;
  // A narrow terminal gets a shorter bar before the text is cut.
  const int width = std::clamp(m_columns - STATUS_TEXT_ROOM, STATUS_BAR_MIN_WIDTH, STATUS_BAR_WIDTH);
  // SetProgressPos keeps m_progress within 0 to PROGRESS_MAX, so filled lies between 0 and width
  // and neither string length below can go negative. As for width, 80 columns give 30, 65 give 15,
  // and 55 would give 5 but are raised to 10.
  const int filled = m_progress * width / PROGRESS_MAX;
  std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(width - filled), '.') + "] " + m_status;
  if (!m_sendLength.empty()) line += "  SENT " + m_sendLength;
  // The carriage return and erase sequence stay outside FitToColumns, as they take no columns.
  // Erasing first keeps the tail of a longer earlier line from showing.
  Print(m_out, "\r\033[K%s", FitToColumns(line, m_columns).c_str());
  m_statusLive = true;
}

// Does not look at m_quiet: callers that must be silent test it themselves, and the finish methods
// rely on getting through.
void HumanView::PrintLine(const std::string& text) {
  EndStatusLine();
  Print(m_out, "%s\n", ForTerminal(ToLogCase(text)).c_str());
}

void HumanView::AppendLogLine(const std::string& text) {
  if (!m_quiet) PrintLine(text);
}

void HumanView::ReplaceFirstLogLine(const std::string& text) {
  // Stored even when nothing is drawn, because ReportTransfer prints this text away from a
  // terminal. In quiet mode m_terminal is false, so no status line starts.
  m_status = ForTerminal(ToLogCase(text));
  if (m_terminal) DrawStatusLine();
}

// Away from a terminal the status line becomes a plain line, once per percent.
void HumanView::ReportTransfer(const TransferProgress& progress) {
  const long percent = static_cast<long>(progress.percent);
  // Compares for difference, not increase, so a fall from 100 back to 0 prints again. The initial
  // -1 lets 0 percent through.
  if (m_terminal || m_quiet || percent == m_lastPrintedPercent) return;
  m_lastPrintedPercent = percent;
  Print(m_out, "%s\n", m_status.c_str());
}

void HumanView::SetSendLengthText(const std::string& text) {
  m_sendLength = ForTerminal(text);
  if (m_terminal && m_statusLive) DrawStatusLine();
}

void HumanView::SetProgressPos(int position) {
  // DrawStatusLine depends on this clamp: a position outside the range would give a negative
  // string length.
  m_progress = position < 0 ? 0 : (position > PROGRESS_MAX ? PROGRESS_MAX : position);
  if (m_terminal && m_statusLive) DrawStatusLine();
}

void HumanView::ReportTarget(const MachineIdentity& machine) {
  // Comes before the quiet test, since the target is needed at the end even when nothing is
  // printed now.
  ResultView::ReportTarget(machine);
  if (m_quiet) return;
  EndStatusLine();
  const char* emulated = machine.emulated ? " (emulated)" : "";
  Print(m_out, "%s\n", ForTerminal("updating " + DescribeMachine(machine) + emulated).c_str());
}

void HumanView::FinishUpdateSuccess() {
  PrintLine(LOG_UPDATE_SUCCESS);
  ResultView::FinishUpdateSuccess();
}

void HumanView::FinishUpdateFailure(const FailureReason& reason) {
  // Goes first so that a live status line is closed and the result stands on stdout before the
  // base class writes the reasons to stderr.
  PrintLine(LOG_UPDATE_FAILED);
  ResultView::FinishUpdateFailure(reason);
}

// ---- JsonView ----

void JsonView::Emit(std::initializer_list<JsonField> fields) {
  // The quiet test sits here alone; code that calls EmitJsonEvent directly bypasses it and must
  // decide for itself.
  if (!m_quiet) EmitJson(m_out, fields);
}

void JsonView::ClearLog() { Emit({{"event", "clear_log"}}); }

void JsonView::AppendLogLine(const std::string& text) {
  Emit({{"event", "log"}, {"text", text}});
}

void JsonView::ReplaceFirstLogLine(const std::string& text) {
  Emit({{"event", "first_line"}, {"text", text}});
}

void JsonView::SetSendLengthText(const std::string& text) {
  Emit({{"event", "send_length"}, {"text", text}});
}

void JsonView::SetProgressPos(int position) {
  Emit({{"event", "progress"}, {"position", position}});
}

void JsonView::ReportTransfer(const TransferProgress& p) {
  Emit({{"event", "transfer"},
        {"pack", p.pack},
        {"offset", p.offset},
        {"sent", p.sent},
        {"length", p.length},
        {"percent", p.percent}});
}

void JsonView::ReportOpenFailure(const OpenFailure& failure) {
  // The base class makes the same test, but only for stderr; without this one a device_error event
  // would go out with no error in it.
  if (failure.error.kind == LinkErrorKind::None) return;
  Emit({{"event", "device_error"},
        {"device", failure.error.location},
        {"reason", DescribeLinkErrorKind(failure.error.kind)},
        {"message", DescribeOpenFailure(failure.error)}});
  // Runs in quiet mode as well, so stderr still names the machine that could not be opened.
  ResultView::ReportOpenFailure(failure);
}

void JsonView::ReportTarget(const MachineIdentity& machine) {
  ResultView::ReportTarget(machine);
  if (m_quiet) return;
  // Built as an object, not passed to Emit, because MarkEmulated may have to add a key.
  json::Object event = {{"event", "target"},
                        {"location", machine.location},
                        {"id", FormatUsbId(machine.vendorId, machine.productId)},
                        {"name", machine.name},
                        {"serial", machine.serial}};
  MarkEmulated(event);
  EmitJsonEvent(m_out, event);
}

void JsonView::FinishUpdateSuccess() {
  AppendLogLine(LOG_UPDATE_SUCCESS);
  ResultView::FinishUpdateSuccess();
  // Which machine took it, as a failure says where it failed.
  const MachineIdentity machine = Target().value_or(MachineIdentity{});
  json::Object event = {{"event", "result"}, {"success", true}, {"location", machine.location}, {"serial", machine.serial}};
  MarkEmulated(event);
  EmitJsonEvent(m_out, event);
}

void JsonView::FinishUpdateFailure(const FailureReason& reason) {
  AppendLogLine(LOG_UPDATE_FAILED);
  // Must precede the reading of Difference() below, which this call fills in.
  ResultView::FinishUpdateFailure(reason);
  // A requested stop is still success false; "interrupted" is what tells it from a real failure.
  const bool stopped = IsStopRequest(reason.cause);
  json::Object event = {{"event", "result"},
                        {"success", false},
                        {"interrupted", stopped},
                        {"phase", PhaseKeyword(reason.phase)},
                        {"location", reason.location},
                        {"reason", CauseKeyword(reason.cause)},
                        {"pack", reason.pack},
                        {"message", DescribeFailure(reason)}};
  MarkEmulated(event);
  if (!Difference().empty()) event["difference"] = Difference();
  EmitJsonEvent(m_out, event);
}

// ---- terminals ----

int StatusColumns() {
  const unsigned columns = ColumnsOf(WindowSize(), std::getenv("COLUMNS"), HumanView::DEFAULT_COLUMNS);
  // A width no terminal has would overflow the view's int arithmetic.
  return static_cast<int>(std::min(columns, 100000U));
}

std::string FitToColumns(const std::string& text, int columns) {
  // One column stays free, so 80 columns hold 79 characters; the lower bound of 1 covers a width
  // of 0 or 1.
  const int room = std::max(columns - 1, 1);
  int used = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Count lead bytes only, so a character is never split.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && used++ == room) return text.substr(0, i);
  }
  return text;
}

}  // namespace varnholt::cli
