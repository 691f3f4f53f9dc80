// Keywords and sentences for the sequencer's reports.
#include "sequencer/update_report.h"

#include <cstdio>

namespace varnholt {

// No default label: a value outside the enumerators falls through to the last return and reads as
// "connect", the phase a fresh FailureReason starts with.
const char* PhaseKeyword(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Connect: return "connect";
    case UpdatePhase::Transfer: return "transfer";
    case UpdatePhase::Finish: return "finish";
    case UpdatePhase::Result: return "result";
  }
  return "connect";
}

// Scripts see these strings, not the enumerator names, and the two can differ: TimedOut gives
// "timeout".
const char* CauseKeyword(FailureCause cause) {
  switch (cause) {
    case FailureCause::NoMachine: return "no_machine";
    case FailureCause::OpenFailed: return "open_failed";
    case FailureCause::NoReply: return "no_reply";
    case FailureCause::UnexpectedReply: return "unexpected_reply";
    case FailureCause::Disconnected: return "disconnected";
    case FailureCause::SendFailed: return "send_failed";
    case FailureCause::Interrupted: return "interrupted";
    case FailureCause::TimedOut: return "timeout";
  }
  return "no_machine";
}

namespace {

// DescribeFailure puts the space before these words and the colon after them, so they carry
// neither.
const char* PhaseWords(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Connect: return "while connecting";
    case UpdatePhase::Transfer: return "during the transfer";
    case UpdatePhase::Finish: return "while finishing";
    case UpdatePhase::Result: return "while waiting for the machine's result";
  }
  return "";
}

// What was waiting for a reply: "pack 23", "the connect frame", "the end frame".
std::string Subject(const FailureReason& r) {
  switch (r.phase) {
    case UpdatePhase::Connect: return "the connect frame";
    case UpdatePhase::Transfer: return "pack " + std::to_string(r.pack);
    case UpdatePhase::Finish: return "the end frame";
    // The result phase only reads, so the end frame is still the last one sent.
    case UpdatePhase::Result: return "the end frame";
  }
  return "";
}

// " at pack 23" during the transfer, nothing elsewhere.
std::string At(const FailureReason& r) {
  // The phase decides, not the number: pack 0 is a real pack, and the sequencer fills in pack for
  // failures in other phases too.
  return r.phase == UpdatePhase::Transfer ? " at pack " + std::to_string(r.pack) : std::string();
}

}  // namespace

// The cause selects which fields are read; the machine's location is left to DescribeFailure.
std::string DescribeCause(const FailureReason& r) {
  switch (r.cause) {
    case FailureCause::NoMachine: return "no machine attached";
    case FailureCause::OpenFailed: return "no machine could be opened: " + DescribeOpenFailure(r.linkError);
    case FailureCause::NoReply:
      return "no reply to " + Subject(r) + " after " + std::to_string(r.reads) + " reads";
    case FailureCause::UnexpectedReply: {
      // Room for "0x", the eight digits of a full 32-bit code and the terminator; a code of 5
      // prints as 0x05.
      char code[16];
      std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(r.replyCode));
      return std::string("unexpected reply code ") + code + " to " + Subject(r);
    }
    case FailureCause::Disconnected:
      // Tested first because At adds nothing in this phase.
      if (r.phase == UpdatePhase::Result) return "the machine disconnected before reporting done";
      return "the machine disconnected" + At(r);
    case FailureCause::SendFailed:
      return Subject(r) + " was not taken (" + DescribeLinkErrorKind(r.linkError.kind) + ") and no reply came after " +
             std::to_string(r.reads) + " reads";
    case FailureCause::Interrupted: return "interrupted" + At(r);
    case FailureCause::TimedOut: return "the time allowed for the update ran out" + At(r);
  }
  return "";
}

// Without a location the place is skipped: "update failed while connecting: no machine attached".
std::string DescribeFailure(const FailureReason& r) {
  std::string text = "update failed";
  if (!r.location.empty()) text += " at " + r.location;
  text += std::string(" ") + PhaseWords(r.phase) + ": " + DescribeCause(r);
  return text;
}

std::string DescribeMachineKind(const MachineIdentity& m) {
  std::string text = FormatUsbId(m.vendorId, m.productId);
  // A name that merely repeats the USB id is dropped, so that the id isn't printed twice.
  if (!m.name.empty() && m.name != FormatUsbId(m.vendorId, m.productId)) text += " " + m.name;
  if (!m.serial.empty()) text += ", serial " + m.serial;
  return text;
}

std::string DescribeMachine(const MachineIdentity& m) {
  // An empty location shows as "?", which keeps the sentence whole.
  return "the machine at " + (m.location.empty() ? std::string("?") : m.location) + ": " + DescribeMachineKind(m);
}

}  // namespace varnholt
