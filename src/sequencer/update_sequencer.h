// The update sequencer: a two-level state machine (phase, step) advanced by
// ticks, which carries one update from connect to the machine's verdict.
#pragma once

#include <atomic>
#include <cstdint>

#include "protocol/reply_parser.h"

namespace varnholt {

class DeviceLink;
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

  // While set, no further step runs: the update stops after the current one
  // and the sequencer goes idle without a verdict. For Ctrl-C.
  void SetStopFlag(const std::atomic<bool>* flag) { m_pStopFlag = flag; }
  bool WasStopped() const { return m_bStopped; }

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
  void Fail();

  DeviceLink& m_link;
  const ImageBuffer& m_image;
  OperatorView& m_view;
  ReplyRecord m_reply;
  const std::atomic<bool>* m_pStopFlag = nullptr;
  bool m_bStopped = false;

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
