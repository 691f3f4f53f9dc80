// What the sequencer tells the front ends besides the log: which machine it
// is updating, where the transfer stands, and why an update failed.
#pragma once

#include <cstdint>
#include <string>

#include "link/device_link.h"

namespace varnholt {

// Where the update stood. The keywords are stable, for scripts.
enum class UpdatePhase { Connect, Transfer, Finish, Result };

// Why an update failed. The keywords are stable, for scripts.
enum class FailureCause {
  NoMachine,        // "no_machine": no machine counted
  OpenFailed,       // "open_failed": no machine could be opened; linkError says why
  NoReply,          // "no_reply": 100 reads in a row brought nothing
  UnexpectedReply,  // "unexpected_reply": a reply code that does not belong there
  Disconnected,     // "disconnected": the link reported the machine gone
  SendFailed,       // "send_failed": the frame was not taken, then no reply came
  Interrupted,      // "interrupted": stopped on request (Ctrl-C, SIGTERM, closing the window)
  TimedOut,         // "timeout": stopped because the time allowed for the update ran out
};

struct FailureReason {
  UpdatePhase phase = UpdatePhase::Connect;
  FailureCause cause = FailureCause::NoMachine;
  std::string location;       // the machine, "1-2"; empty when none was reached
  std::uint32_t pack = 0;     // transfer: the pack being sent
  std::uint32_t offset = 0;   // transfer: its offset in the image
  std::uint32_t replyCode = 0;  // UnexpectedReply: the code received
  std::uint32_t reads = 0;      // NoReply, SendFailed: the reads that brought nothing
  LinkError linkError;          // OpenFailed, SendFailed, Disconnected: what the link said
};

// Where the transfer stands after a data frame went out.
struct TransferProgress {
  std::uint32_t pack = 0;
  std::uint32_t offset = 0;   // of the pack just sent
  std::uint32_t sent = 0;     // bytes up to the end of that pack
  std::uint32_t length = 0;   // of the image
  std::uint32_t percent = 0;  // as the log line shows it
};

// A machine that could not be opened while looking for one to update.
struct OpenFailure {
  std::uint32_t index = 0;  // the link's index of the machine
  std::string name;         // the friendly name the log line shows
  LinkError error;
};

// True for the causes that are a stop someone asked for, not a fault.
inline bool IsStopRequest(FailureCause cause) {
  return cause == FailureCause::Interrupted || cause == FailureCause::TimedOut;
}

const char* PhaseKeyword(UpdatePhase phase);
const char* CauseKeyword(FailureCause cause);
// The cause alone, e.g. "no reply to pack 23 after 100 reads".
std::string DescribeCause(const FailureReason& reason);
// The whole sentence, e.g. "update failed at 1-2 during the transfer: no
// reply to pack 23 after 100 reads".
std::string DescribeFailure(const FailureReason& reason);
// "the machine at 1-2: 1209:0001 Varnholt Counting Machine, serial A1".
std::string DescribeMachine(const MachineIdentity& machine);
// The same without the place: "1209:0001 Varnholt Counting Machine, serial A1".
std::string DescribeMachineKind(const MachineIdentity& machine);

}  // namespace varnholt
