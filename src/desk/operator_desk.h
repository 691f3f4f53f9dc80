// The operator's desk: everything the main window does that is not drawing.
// It owns the link, the image and the update session, runs each update on a
// worker thread, loads images on a thread of their own, decides which
// buttons are enabled, what a failure is explained with and when the window
// may end. A front end (the Qt window, the Win32 window) draws the controls,
// forwards the operator's clicks here and does what the desk asks through
// its DeskFace; it holds no update logic of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desk/desk_face.h"
#include "desk/mailbox.h"
#include "image/image_buffer.h"
#include "image/image_identity.h"
#include "link/device_link.h"
#include "sequencer/operator_view.h"
#include "session/update_session.h"

namespace varnholt {

class BackgroundImageLoad;
struct LoadedImage;

// After the title while the machines are recordings played back: no one
// may take an emulated success for a real machine's.
inline constexpr char EMULATED_TITLE_SUFFIX[] = " (emulated)";
// Before the machine's description in the log when it is played back.
inline constexpr char LOG_EMULATED_PREFIX[] = "Emulated: ";
inline constexpr char MSG_SELECT_FILE[] = "Please select the right file to upload";
inline constexpr char MSG_FILE_OPERATE_FAIL[] = "File operate fail!";
inline constexpr char SAVE_RECORDING_TEXT[] = "Save Recording...";
inline constexpr char SAVE_RECORDING_TITLE[] = "Save the update's recording";
// %1: where, %2: why.
inline constexpr char MSG_SAVE_RECORDING_FAILED[] = "The recording could not be saved to %1: %2.";
inline constexpr char MSG_CONFIRM_CLOSE[] =
    "An update is running. Closing now can leave the machine without working firmware.\n\n"
    "Close anyway?";
inline constexpr char LENGTH_ZERO_TEXT[] = "0";

// The window's session: source "window", the history and recordings in the
// state folder.
SessionOptions WindowSessionOptions();

class OperatorDesk final : private OperatorView {
 public:
  // Runs on a thread of its own with an empty buffer, as ImageBuffer::LoadFile.
  using ImageLoader = std::function<LoadResult(ImageBuffer& image, const std::string& path)>;
  // For a machine played back: where the program first talked differently
  // from the recording, as a sentence; empty when it did not. From any thread.
  using DifferenceFinder = std::function<std::string(const std::string& location)>;

  // face and mailbox outlive the desk; the mailbox's thread is the window's.
  // Without a link the desk opens the machines on USB.
  OperatorDesk(DeskFace& face, Mailbox& mailbox, std::unique_ptr<DeviceLink> link = nullptr,
               SessionOptions options = WindowSessionOptions());
  // A desk torn down mid-update (the window destroyed without closing) stops
  // the update after its current step and waits for it: the worker uses the
  // link, the image and the sequencer. A closed window never has one running.
  ~OperatorDesk() override;
  OperatorDesk(const OperatorDesk&) = delete;
  OperatorDesk& operator=(const OperatorDesk&) = delete;

  // Seams; the loader defaults to ImageBuffer::LoadFile.
  void SetImageLoader(ImageLoader loader);
  // The pace of the update's ticks; tests that script the machine run them back to back.
  void SetTickPeriod(std::chrono::milliseconds period);

  // Once the face's controls exist: their first texts and states, WELCOME,
  // and the first count of the machines (with its box when none is found);
  // then the window's title and the labels it renames at start.
  void InitControls();
  // The window's title as it should read now.
  std::string Title() const;

  // The buttons.
  void OnConnectUsb();
  void OnStartUpdate();
  void OnLoadFile();
  // Loads the image at path as Load File does once the file is chosen; with
  // sayWhyNot, a file that cannot be opened or is empty is said too.
  void LoadFile(const std::string& path, bool sayWhyNot = false);
  void ReleaseImage();

  // The link's machines are recordings played back: the title says so, and
  // a failure names the first difference from the recording when there is one.
  void ShowAsEmulated(DifferenceFinder firstDifference);
  bool IsEmulated() const { return static_cast<bool>(m_firstDifference); }

  // The operator asked to end the window: true when it may end now, that is
  // when no update runs or the operator confirmed (MSG_CONFIRM_CLOSE).
  bool MayClose();
  // The window ends this way: at once through face.EndWindow when no update
  // runs; otherwise the update stops after its current step and the window
  // ends once it is recorded and its machine released. The window's thread
  // never waits for USB.
  void End(DeskEnd how);
  // For a process that ends without its event loop: asks a running update
  // to stop and waits, at most bound, for it to be recorded. True when none
  // runs any more.
  bool StopForExit(std::chrono::milliseconds bound);

  const ImageBuffer& Image() const { return m_image; }
  std::uint32_t DeviceCount() const { return m_nDeviceCount; }
  // From Update until the worker has given the machine back and the desk has heard of it.
  bool IsUpdateRunning() const { return m_worker.joinable(); }
  // From the chosen file until the desk has taken in the load's outcome.
  bool IsLoading() const { return m_load != nullptr; }
  UpdateSession& Session() { return m_session; }
  // The operator view as the session reports through it, on the window's
  // thread: text is made safe for the face, the bar kept in its range.
  OperatorView& View() { return *this; }

 private:
  // OperatorView, on the window's thread (the session reports through a
  // view that carries each call over the mailbox).
  void ClearLog() override;
  void AppendLogLine(const std::string& text) override;
  void ReplaceFirstLogLine(const std::string& text) override;
  void SetSendLengthText(const std::string& text) override;
  void SetProgressPos(int position) override;
  void ReportTransfer(const TransferProgress&) override {}
  void ReportOpenFailure(const OpenFailure& failure) override;
  void ReportTarget(const MachineIdentity& machine) override;
  void FinishUpdateSuccess() override;
  void FinishUpdateFailure(const FailureReason& reason) override;

  void CountAttachedDevices();
  history::ImageFacts LoadedImageFacts() const;
  void OnWorkerDone();
  void OnImageLoaded(LoadedImage loaded);
  void AbandonLoad();
  void ExplainFailure();

  DeskFace& m_face;
  Mailbox& m_mailbox;
  std::unique_ptr<DeviceLink> m_pLink;
  // This update's story, for the box after a failure; emptied at each start.
  std::vector<std::string> m_openFailures;
  std::optional<MachineIdentity> m_target;
  std::string m_failureText;
  ImageBuffer m_image;
  std::string m_imagePath;
  ImageIdentity m_identity;  // of m_image, computed once by its load
  ImageLoader m_loadImage;
  std::unique_ptr<BackgroundImageLoad> m_load;
  std::unique_ptr<OperatorView> m_toWindowThread;
  UpdateSession m_session;
  std::thread m_worker;
  std::future<void> m_recorded;  // ready once the worker has recorded its update
  std::string m_lastRecording;   // the worker's until it is joined
  std::chrono::milliseconds m_tickPeriod{TICK_PERIOD_MS};
  std::optional<DeskEnd> m_endWhenDone;  // an end asked for mid-update
  bool m_bCountWhenIdle = false;         // Connect USB pressed while the link was the worker's
  bool m_sayWhyNotLoaded = false;        // this load's file was named, not chosen
  bool m_bInitDone = false;              // the face's controls have their first texts
  std::uint32_t m_nDeviceCount = 0;
  DifferenceFinder m_firstDifference;  // only when the machines are played back
};

}  // namespace varnholt
