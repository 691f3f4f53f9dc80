// The update sequencer: a two-level state machine (phase, step) advanced by
// ticks, which carries one update from connect to the machine's verdict.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "link/device_link.h"
#include "protocol/reply_parser.h"
#include "sequencer/update_report.h"

namespace varnholt {

class ImageBuffer;
class OperatorView;

inline constexpr std::int32_t PHASE_CONNECT = 0;
inline constexpr std::int32_t PHASE_TRANSFER = 2;
inline constexpr std::int32_t PHASE_FINISH = 7;
inline constexpr std::int32_t PHASE_RESULT = 9;
inline constexpr std::int32_t PHASE_IDLE = 255;

inline constexpr std::uint8_t STEP_FAILED = 0;
inline constexpr std::uint8_t STEP_DONE = 1;
inline constexpr std::uint8_t STEP_CONTINUE = 255;

inline constexpr std::uint32_t CHUNK_SIZE = 496;
inline constexpr unsigned TICK_PERIOD_MS = 100;
inline constexpr unsigned TRANSFER_STEPS_PER_TICK = 150;
inline constexpr std::uint32_t REPLY_WAIT_LIMIT = 100;
inline constexpr int PROGRESS_TRANSFER_SPAN = 1000;
inline constexpr int PROGRESS_AFTER_FINISH = 1000;

class UpdateSequencer {
 public:
  UpdateSequencer(DeviceLink& link, const ImageBuffer& image, OperatorView& view);

  // The count the front end took with CountDevices; the sequencer never recounts.
  void SetDeviceCount(std::uint32_t count) { m_nDeviceCount = count; }
  std::uint32_t DeviceCount() const { return m_nDeviceCount; }

  // Starts an update: log cleared, "START UPDATE SOFTWARE", progress 0,
  // connect phase. Refused (false, nothing changed) without an image, or
  // while an update runs.
  bool StartUpdate();

  // One tick of the 100 ms timer.
  void RunUpdateTick();
  std::uint8_t ConnectStep();
  std::uint8_t TransferStep();
  std::uint8_t FinishStep();

  // Asks the running update to stop after its current step; it then fails
  // with this cause (Interrupted or TimedOut). Safe from another thread and
  // from a signal handler; ignored when no update runs.
  void RequestStop(FailureCause cause);
  bool WasStopped() const { return m_bStopped; }
  // Whether a stop has been asked for since the update started; safe from any thread.
  bool StopRequested() const { return m_stopRequest.load() != 0; }

  bool IsRunning() const { return m_nPhase != PHASE_IDLE; }
  std::int32_t Phase() const { return m_nPhase; }
  std::uint32_t Step() const { return m_nStep; }
  std::uint32_t DeviceIndex() const { return m_nDeviceIndex; }
  std::uint32_t PackIndex() const { return m_nPackIndex; }
  std::uint32_t SentOffset() const { return m_nSentOffset; }
  std::int32_t ProgressPos() const { return m_nProgressPos; }
  const ReplyRecord& Reply() const { return m_reply; }

 private:
  void RunOneStep();
  void ResultStep();
  void Fail(const FailureReason& reason);
  FailureReason ReasonHere(FailureCause cause) const;
  // After a wait ran out: the machine gone, the frame not taken, or silence.
  FailureReason WaitRanOut(std::uint32_t reads) const;
  // Whether the last link operation found the machine gone for good; the
  // connect and finish waits then end at once instead of reading on.
  bool MachineGone() const;
  void SendFrame(const std::array<std::uint8_t, LINK_FRAME_SIZE>& frame);
  void OpenNextDevice();
  std::uint8_t UnexpectedReply();
  std::uint8_t UnexpectedStep();

  DeviceLink& m_link;
  const ImageBuffer& m_image;
  OperatorView& m_view;
  ReplyRecord m_reply;
  // 0, or the FailureCause asked for plus one.
  std::atomic<int> m_stopRequest{0};
  bool m_bStopped = false;
  FailureReason m_failure;          // set by the step that returns STEP_FAILED
  FailureReason m_connectFailure;   // why the last machine tried did not take the update
  LinkError m_lastSendError;        // how the last frame's send ended
  std::string m_location;           // the machine being talked to

  std::uint32_t m_nDeviceCount = 0;
  std::int32_t m_nPhase = PHASE_IDLE;
  std::uint32_t m_nStep = 0;
  std::uint32_t m_nDeviceIndex = 0;
  std::uint32_t m_nConnectWait = 0;
  std::uint32_t m_nTransferWait = 0;
  std::uint32_t m_nFinishWait = 0;
  std::uint32_t m_nPackIndex = 0;
  std::uint32_t m_nSentOffset = 0;
  std::int32_t m_nProgressPos = 0;
};

}  // namespace varnholt
