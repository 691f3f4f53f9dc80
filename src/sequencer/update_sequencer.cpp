// The update sequencer's steps: connect, transfer, finish, and waiting for the verdict.
#include "sequencer/update_sequencer.h"

#include <cstdio>
#include <span>
#include <string>

#include "image/image_buffer.h"
#include "link/device_link.h"
#include "protocol/command_frame.h"
#include "sequencer/operator_view.h"
#include "text/outside_text.h"

namespace varnholt {

namespace {

constexpr char LOG_OPEN_DEVICE_ERROR[] = "Open Device %s Error";
constexpr char LOG_PROGRAMMING[] = "Programming...%d%% Done,Pack:%d";
constexpr char LOG_LOADING_ENDING[] = "Loading Software is Ending";
constexpr std::size_t LOG_LINE_SIZE = 256;

// Each message from the machine moves the bar 2 % of the way left to 2000.
constexpr std::int32_t RESULT_PROGRESS_KEEP = 98;
constexpr std::int32_t RESULT_PROGRESS_STEP = 40;

// Steps inside a phase.
constexpr std::uint32_t CONNECT_CHECK_COUNT = 0;
constexpr std::uint32_t CONNECT_OPEN = 1;
constexpr std::uint32_t CONNECT_SEND = 2;
constexpr std::uint32_t CONNECT_WAIT = 3;
constexpr std::uint32_t TRANSFER_BEGIN = 0;
constexpr std::uint32_t TRANSFER_SEND = 1;
constexpr std::uint32_t TRANSFER_WAIT = 2;
constexpr std::uint32_t FINISH_SEND = 0;
constexpr std::uint32_t FINISH_WAIT = 1;

UpdatePhase PhaseOf(std::int32_t phase) {
  switch (phase) {
    case PHASE_TRANSFER: return UpdatePhase::Transfer;
    case PHASE_FINISH: return UpdatePhase::Finish;
    case PHASE_RESULT: return UpdatePhase::Result;
    default: return UpdatePhase::Connect;
  }
}

std::string OpenDeviceErrorLine(const std::string& friendlyName) {
  char line[LOG_LINE_SIZE];
  std::snprintf(line, sizeof line, LOG_OPEN_DEVICE_ERROR, friendlyName.c_str());
  return line;
}

// Whole percent of the image sent. Done in 64 bits: in 32 the product wraps
// for images above about 42 MB; below that the result is the same.
std::uint32_t SentPercent(std::uint64_t sent, std::uint32_t length) {
  return static_cast<std::uint32_t>(sent * 100u / length);
}

std::string ProgrammingLine(std::uint32_t percent, std::uint32_t pack) {
  char line[LOG_LINE_SIZE];
  std::snprintf(line, sizeof line, LOG_PROGRAMMING, static_cast<int>(percent),
                static_cast<int>(pack));
  return line;
}

// The bar during the transfer: the part before the chunk, in single precision.
int TransferBarPosition(std::uint32_t offset, std::uint32_t length) {
  const float fraction = static_cast<float>(offset) / static_cast<float>(length);
  return static_cast<int>(fraction * static_cast<float>(PROGRESS_TRANSFER_SPAN));
}

}  // namespace

UpdateSequencer::UpdateSequencer(DeviceLink& link, const ImageBuffer& image, OperatorView& view)
    : m_link(link), m_image(image), m_view(view) {}

bool UpdateSequencer::StartUpdate() {
  // The transfer divides by the length, and a second start would tear a running update.
  if (!m_image.HasImage() || m_image.Length() == 0 || IsRunning()) return false;
  m_bStopped = false;
  m_stopRequest.store(0);
  m_failure = FailureReason{};
  m_connectFailure = FailureReason{};
  m_lastSendError = LinkError{};
  m_location.clear();
  m_nProgressPos = 0;
  m_nPackIndex = 0;
  m_nSentOffset = 0;
  m_view.SetProgressPos(0);
  m_view.ClearLog();
  m_view.AppendLogLine(LOG_START_UPDATE);
  m_nPhase = PHASE_CONNECT;
  m_nStep = 0;
  return true;
}

void UpdateSequencer::RunUpdateTick() {
  // Fixed here: when the transfer ends mid-tick, finish and result use the rest.
  const unsigned steps = m_nPhase == PHASE_TRANSFER ? TRANSFER_STEPS_PER_TICK : 1;
  for (unsigned i = 0; i < steps && IsRunning(); ++i) {
    const int stop = m_stopRequest.load();
    if (stop != 0) {
      m_bStopped = true;
      Fail(ReasonHere(static_cast<FailureCause>(stop - 1)));
      return;
    }
    RunOneStep();
  }
}

void UpdateSequencer::RequestStop(FailureCause cause) {
  int expected = 0;
  // The first request wins: a Ctrl-C after the time ran out stays a timeout.
  m_stopRequest.compare_exchange_strong(expected, static_cast<int>(cause) + 1);
}

FailureReason UpdateSequencer::ReasonHere(FailureCause cause) const {
  FailureReason reason;
  reason.phase = PhaseOf(m_nPhase);
  reason.cause = cause;
  reason.location = m_location;
  reason.pack = m_nPackIndex;
  reason.offset = m_nSentOffset;
  return reason;
}

FailureReason UpdateSequencer::WaitRanOut(std::uint32_t reads) const {
  const LinkError receive = m_link.LastError();
  FailureReason reason = ReasonHere(FailureCause::NoReply);
  reason.reads = reads;
  if (receive.kind == LinkErrorKind::NoDevice) {
    reason.cause = FailureCause::Disconnected;
    reason.linkError = receive;
  } else if (m_lastSendError.kind != LinkErrorKind::None) {
    reason.cause = m_lastSendError.kind == LinkErrorKind::NoDevice ? FailureCause::Disconnected
                                                                    : FailureCause::SendFailed;
    reason.linkError = m_lastSendError;
  }
  return reason;
}

bool UpdateSequencer::MachineGone() const { return m_link.LastError().kind == LinkErrorKind::NoDevice; }

void UpdateSequencer::SendFrame(const CommandFrame& frame) {
  m_link.SendCommandFrame(std::span<const std::uint8_t, LINK_FRAME_SIZE>(frame.data(), LINK_FRAME_SIZE));
  m_lastSendError = m_link.LastError();
}

void UpdateSequencer::RunOneStep() {
  std::uint8_t result = STEP_CONTINUE;
  std::int32_t next = PHASE_IDLE;
  switch (m_nPhase) {
    case PHASE_CONNECT:
      result = ConnectStep();
      next = PHASE_TRANSFER;
      break;
    case PHASE_TRANSFER:
      result = TransferStep();
      next = PHASE_FINISH;
      break;
    case PHASE_FINISH:
      result = FinishStep();
      next = PHASE_RESULT;
      break;
    case PHASE_RESULT:
      ResultStep();
      return;
    default:
      return;
  }
  if (result == STEP_FAILED) {
    Fail(m_failure);
    return;
  }
  if (result != STEP_DONE) return;
  if (next == PHASE_RESULT) {
    m_nProgressPos = PROGRESS_AFTER_FINISH;
    m_view.SetProgressPos(m_nProgressPos);
  }
  m_nStep = 0;
  m_nPhase = next;
}

// No time limit here: only DONE ends the wait, messages move the bar on.
// A machine that is gone will never say DONE, so that alone ends the wait.
void UpdateSequencer::ResultStep() {
  ReadReply(m_reply, m_link);
  if (!m_reply.IsComplete()) {
    const LinkError error = m_link.LastError();
    if (error.kind == LinkErrorKind::NoDevice) {
      FailureReason reason = ReasonHere(FailureCause::Disconnected);
      reason.linkError = error;
      Fail(reason);
    }
    return;
  }
  if (m_reply.code == REPLY_MESSAGE) {
    m_view.AppendLogLine(DecodeOutsideText(m_reply.MessageText()));
    m_nProgressPos = m_nProgressPos * RESULT_PROGRESS_KEEP / 100 + RESULT_PROGRESS_STEP;
    m_view.SetProgressPos(m_nProgressPos);
  } else if (m_reply.code == REPLY_DONE) {
    m_view.FinishUpdateSuccess();
    m_nProgressPos = PROGRESS_MAX;
    m_view.SetProgressPos(m_nProgressPos);
    m_nPhase = PHASE_IDLE;
  }
}

void UpdateSequencer::Fail(const FailureReason& reason) {
  m_nPhase = PHASE_IDLE;
  m_view.FinishUpdateFailure(reason);
}

std::uint8_t UpdateSequencer::ConnectStep() {
  switch (m_nStep) {
    case CONNECT_CHECK_COUNT:
      if (m_nDeviceCount == 0) {
        m_failure = ReasonHere(FailureCause::NoMachine);
        return STEP_FAILED;
      }
      m_nDeviceIndex = 0;
      m_nStep = CONNECT_OPEN;
      return STEP_CONTINUE;
    case CONNECT_OPEN:
      if (m_nDeviceIndex >= m_nDeviceCount) {
        // Every machine was tried; the last one's trouble stands for them all.
        m_failure = m_connectFailure;
        return STEP_FAILED;
      }
      OpenNextDevice();
      return STEP_CONTINUE;
    case CONNECT_SEND:
      SendFrame(MakeConnectFrame());
      m_nConnectWait = 0;
      m_nStep = CONNECT_WAIT;
      return STEP_CONTINUE;
    case CONNECT_WAIT:
      ReadReply(m_reply, m_link);
      if (m_reply.IsComplete()) {
        if (m_reply.code == REPLY_ACK) {
          m_view.ReportTarget(m_link.OpenMachine());
          return STEP_DONE;
        }
        if (m_reply.code != REPLY_RETRY) {
          m_connectFailure = ReasonHere(FailureCause::UnexpectedReply);
          m_connectFailure.replyCode = m_reply.code;
        }
        // RETRY: the same machine gets the connect frame again; anything else: the next one.
        m_nStep = m_reply.code == REPLY_RETRY ? CONNECT_SEND : CONNECT_OPEN;
      } else if (MachineGone()) {
        // It will never answer: on to the next machine, or fail now when it was the last.
        m_connectFailure = WaitRanOut(++m_nConnectWait);
        m_nStep = CONNECT_OPEN;
        if (m_nDeviceIndex >= m_nDeviceCount) {
          m_failure = m_connectFailure;
          return STEP_FAILED;
        }
      } else if (++m_nConnectWait >= REPLY_WAIT_LIMIT) {
        m_connectFailure = WaitRanOut(m_nConnectWait);
        m_nStep = CONNECT_OPEN;
      }
      return STEP_CONTINUE;
    default:
      m_nStep = CONNECT_OPEN;
      return STEP_CONTINUE;
  }
}

void UpdateSequencer::OpenNextDevice() {
  const auto index = static_cast<std::uint8_t>(m_nDeviceIndex);
  m_location.clear();
  LinkError openError;
  if (!m_link.OpenDevice(index)) {
    // The reset's own outcome does not matter; the first open's cause is
    // kept in case the second open leaves none.
    openError = m_link.LastError();
    m_link.ResetDevice();
    if (!m_link.OpenDevice(index) && m_link.LastError().kind != LinkErrorKind::None) openError = m_link.LastError();
  }
  ++m_nDeviceIndex;
  if (!m_link.IsDeviceOpen()) {
    // This machine's own name, read without opening it: the name from the
    // last open that worked belongs to another machine, or to none.
    const std::string name = m_link.ProductName(index);
    m_view.AppendLogLine(OpenDeviceErrorLine(name));
    m_view.ReportOpenFailure(OpenFailure{index, name, openError});
    m_connectFailure = ReasonHere(FailureCause::OpenFailed);
    m_connectFailure.location = openError.location;
    m_connectFailure.linkError = openError;
    return;
  }
  m_location = m_link.OpenMachine().location;
  m_link.TakeEndpoints();
  m_nStep = CONNECT_SEND;
}

std::uint8_t UpdateSequencer::UnexpectedReply() {
  m_failure = ReasonHere(FailureCause::UnexpectedReply);
  m_failure.replyCode = m_reply.code;
  return STEP_FAILED;
}

// Only reachable through a corrupted step; say so rather than nothing.
std::uint8_t UpdateSequencer::UnexpectedStep() {
  m_failure = ReasonHere(FailureCause::UnexpectedReply);
  return STEP_FAILED;
}

std::uint8_t UpdateSequencer::TransferStep() {
  switch (m_nStep) {
    case TRANSFER_BEGIN:
      m_nPackIndex = 0;
      m_nSentOffset = 0;
      m_nStep = TRANSFER_SEND;
      return STEP_CONTINUE;
    case TRANSFER_SEND: {
      const std::uint32_t length = m_image.Length();
      // 64 bits, so the offset past the last chunk of a 4 GiB image cannot wrap to 0.
      const std::uint64_t offset = std::uint64_t{m_nPackIndex} * CHUNK_SIZE;
      // Greater, not greater or equal: a length that is a multiple of the chunk
      // ends with an empty data frame, which the machine expects.
      if (offset > length) return STEP_DONE;
      const std::uint32_t n = offset + CHUNK_SIZE < length
                                  ? CHUNK_SIZE
                                  : static_cast<std::uint32_t>(length - offset);
      m_nSentOffset = static_cast<std::uint32_t>(offset);
      SendFrame(MakeDataFrame(m_image.Data() + offset, n));
      const std::uint32_t percent = SentPercent(offset + n, length);
      m_view.SetSendLengthText(FormatLengthText(m_nSentOffset + n));
      m_view.ReplaceFirstLogLine(ProgrammingLine(percent, m_nPackIndex));
      m_view.SetProgressPos(TransferBarPosition(m_nSentOffset, length));
      m_view.ReportTransfer(TransferProgress{m_nPackIndex, m_nSentOffset, m_nSentOffset + n, length, percent});
      m_nTransferWait = 0;
      m_nStep = TRANSFER_WAIT;
      return STEP_CONTINUE;
    }
    case TRANSFER_WAIT:
      ReadReply(m_reply, m_link);
      if (m_reply.IsComplete()) {
        if (m_reply.code == REPLY_ACK) {
          ++m_nPackIndex;
          m_nStep = TRANSFER_SEND;
          return STEP_CONTINUE;
        }
        if (m_reply.code == REPLY_RETRY) {
          m_nStep = TRANSFER_SEND;  // the same pack again
          return STEP_CONTINUE;
        }
        return UnexpectedReply();
      }
      if (++m_nTransferWait < REPLY_WAIT_LIMIT) return STEP_CONTINUE;
      m_failure = WaitRanOut(m_nTransferWait);
      return STEP_FAILED;
    default:
      return UnexpectedStep();
  }
}

std::uint8_t UpdateSequencer::FinishStep() {
  switch (m_nStep) {
    case FINISH_SEND:
      SendFrame(MakeEndFrame());
      m_view.AppendLogLine(LOG_LOADING_ENDING);
      m_nFinishWait = 0;
      m_nStep = FINISH_WAIT;
      return STEP_CONTINUE;
    case FINISH_WAIT:
      ReadReply(m_reply, m_link);
      if (m_reply.IsComplete()) {
        if (m_reply.code == REPLY_ACK) return STEP_DONE;
        // RETRY only keeps waiting: no resend, and the wait count runs on.
        if (m_reply.code == REPLY_RETRY) return STEP_CONTINUE;
        return UnexpectedReply();
      }
      // A machine that is gone will never answer: no more reads for it.
      if (MachineGone()) {
        m_failure = WaitRanOut(++m_nFinishWait);
        return STEP_FAILED;
      }
      if (++m_nFinishWait < REPLY_WAIT_LIMIT) return STEP_CONTINUE;
      m_failure = WaitRanOut(m_nFinishWait);
      return STEP_FAILED;
    default:
      return UnexpectedStep();
  }
}

}  // namespace varnholt
