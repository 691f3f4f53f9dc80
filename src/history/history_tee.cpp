// Records each finished update, after the front end has shown its end.
#include "history/history_tee.h"

#include "text/outside_text.h"

namespace varnholt::history {

namespace {

std::int64_t MillisecondsSinceEpoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Causes without a word of their own share "failed"; the exact cause still reaches the line
// through CauseKeyword in the reason field.
const char* ResultWord(FailureCause cause) {
  switch (cause) {
    case FailureCause::Interrupted: return RESULT_INTERRUPTED;
    case FailureCause::TimedOut: return RESULT_TIMEOUT;
    default: return RESULT_FAILED;
  }
}

}  // namespace

HistoryTee::HistoryTee(OperatorView& inner, HistoryFile file, std::string source,
                       std::function<void(const std::string&)> warn)
    : m_inner(inner), m_file(std::move(file)), m_source(std::move(source)), m_warn(std::move(warn)) {
  // Sets both clocks, so an update that ends without a Begin still gets a start time and a
  // duration.
  Begin({});
}

// Can call m_warn, so whatever that function refers to must outlive the tee.
HistoryTee::~HistoryTee() { Commit({}); }

void HistoryTee::Begin(const ImageFacts& image) {
  // Must come before the next update ends, since Finish overwrites a line still waiting.
  Commit({});
  m_image = image;
  // A path is bytes from the file system; the history holds UTF-8.
  m_image.path = DecodeOutsideText(image.path);
  m_wallStart = std::chrono::system_clock::now();
  m_start = std::chrono::steady_clock::now();
  // Otherwise an update that fails before reaching a machine would be recorded against the
  // previous one.
  m_target.reset();
}

void HistoryTee::ReportTarget(const MachineIdentity& machine) {
  m_target = machine;
  m_inner.ReportTarget(machine);
}

void HistoryTee::FinishUpdateSuccess() {
  m_inner.FinishUpdateSuccess();
  UpdateRecord record;
  record.result = RESULT_SUCCESS;
  Finish(std::move(record));
}

void HistoryTee::FinishUpdateFailure(const FailureReason& reason) {
  m_inner.FinishUpdateFailure(reason);
  UpdateRecord record;
  record.result = ResultWord(reason.cause);
  record.phase = PhaseKeyword(reason.phase);
  record.reason = CauseKeyword(reason.cause);
  record.message = DescribeFailure(reason);
  // A failure before any machine took the update still names where it was.
  if (!m_target && !reason.location.empty()) record.location = reason.location;
  Finish(std::move(record));
}

// Fills in what success and failure share and parks the record in m_finished. The caller's
// location survives only when no target was reported.
void HistoryTee::Finish(UpdateRecord record) {
  // The wall clock may jump; the duration comes from the steady one.
  const auto elapsed = std::chrono::steady_clock::now() - m_start;
  record.start = FormatUtc(MillisecondsSinceEpoch(m_wallStart));
  record.end = FormatUtc(MillisecondsSinceEpoch(std::chrono::system_clock::now()));
  // If the wall clock is set back an hour during a 90-second update, end precedes start but this
  // still gives about 90000.
  record.durationMs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  record.source = m_source;
  record.image = m_image;
  record.emulated = m_emulatedBus;
  if (m_target) {
    record.location = m_target->location;
    record.usbId = FormatUsbId(m_target->vendorId, m_target->productId);
    record.name = m_target->name;
    record.serial = m_target->serial;
    record.emulated = m_emulatedBus || m_target->emulated;
  }
  m_finished = std::move(record);
}

void HistoryTee::Commit(const std::string& recordingPath) {
  if (!m_finished) return;
  UpdateRecord record = std::move(*m_finished);
  // A moved-from optional still holds a value; without the reset, the next Commit, at the latest
  // the destructor's, would append again. A failed append is therefore not retried.
  m_finished.reset();
  record.recording = DecodeOutsideText(recordingPath);
  const std::string why = m_file.Append(record);
  if (!why.empty() && !m_warned && m_warn) {
    m_warned = true;
    m_warn("the update history was not written: " + why);
  }
}

}  // namespace varnholt::history
