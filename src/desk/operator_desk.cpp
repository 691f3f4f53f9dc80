// The operator's desk: the main window's buttons, loads, updates and ending,
// told to whatever face draws them.
#include "desk/operator_desk.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "desk/background_image_load.h"
#include "desk/default_link.h"
#include "desk/window_thread_view.h"
#include "files/native_path.h"
#include "history/history_file.h"
#include "recording/recorder.h"
#include "resources/dialog_templates.h"
#include "text/outside_text.h"

namespace varnholt {

namespace {

// MSG_SAVE_RECORDING_FAILED and its like: %1 and %2 filled in, in one pass,
// so that a path holding "%2" stays as it is.
std::string Fill(std::string_view pattern, const std::string& first, const std::string& second) {
  std::string text;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == '1' || pattern[i + 1] == '2')) {
      text += pattern[i + 1] == '1' ? first : second;
      ++i;
    } else {
      text += pattern[i];
    }
  }
  return text;
}

}  // namespace

SessionOptions WindowSessionOptions() {
  SessionOptions options;
  options.source = "window";
  options.historyFolder = history::DefaultHistoryFolder();
  options.recording.folder = recording::DefaultRecordingsFolder();
  options.recording.tool = VARNHOLT_VERSION;
  return options;
}

OperatorDesk::OperatorDesk(DeskFace& face, Mailbox& mailbox, std::unique_ptr<DeviceLink> link,
                           SessionOptions options)
    : m_face(face),
      m_mailbox(mailbox),
      m_pLink(link ? std::move(link) : MakeDefaultLink()),
      m_loadImage(LoadImageFromFile),
      m_toWindowThread(std::make_unique<WindowThreadView>(mailbox, static_cast<OperatorView&>(*this))),
      m_session(*m_pLink, m_image, *m_toWindowThread, std::move(options), [this](const std::string& why) {
        // Said once, in the log, on the window's thread; the update itself went on.
        m_mailbox.Post([this, why] { m_face.AppendLogLine(ForTerminal(DecodeOutsideText(why))); });
      }) {}

OperatorDesk::~OperatorDesk() {
  // A window that was closed waited for its worker, so this joins a finished
  // one. Only a desk torn down without closing can still have one running:
  // it uses the link, the image and the sequencer, so it leaves after its
  // current step, before they go. Reports it still queues go with the mailbox.
  m_session.Stop(FailureCause::Interrupted);
  if (m_worker.joinable()) m_worker.join();
}

void OperatorDesk::SetImageLoader(ImageLoader loader) { m_loadImage = std::move(loader); }

void OperatorDesk::SetTickPeriod(std::chrono::milliseconds period) { m_tickPeriod = period; }

void OperatorDesk::InitControls() {
  m_face.SetControlText(IDC_FILE_LENGTH, LENGTH_ZERO_TEXT);
  m_face.SetControlText(IDC_SEND_LENGTH, LENGTH_ZERO_TEXT);
  m_face.SetControlText(IDC_MODEL, MODEL_NONE);
  m_face.EnableControl(IDC_UPDATE, false);
  AppendLogLine(LOG_WELCOME);
  // With none found its box comes now, while the window still shows its template.
  CountAttachedDevices();
  m_bInitDone = true;
  m_face.SetTitle(Title());
  m_face.SetControlText(IDC_MODEL_LABEL, LABEL_DEVICE_MODEL);
  m_face.SetControlText(IDC_UPDATE, BUTTON_UPDATE);
}

std::string OperatorDesk::Title() const {
  std::string title = MAIN_WINDOW_TITLE;
  if (IsEmulated()) title += EMULATED_TITLE_SUFFIX;
  return title;
}

void OperatorDesk::CountAttachedDevices() {
  m_nDeviceCount = m_session.CountDevices();
  if (m_nDeviceCount != 0) {
    // Once a machine has been counted there is nothing left to look for.
    m_face.EnableControl(IDC_CONNECT_USB, false);
  } else {
    m_face.ShowMessage(MSG_NO_DEVICE);
  }
}

void OperatorDesk::OnConnectUsb() {
  // The link is the worker's while an update runs; the count waits for its end
  // (with no machine counted, one tick) rather than share the link.
  if (IsUpdateRunning()) {
    m_bCountWhenIdle = true;
    return;
  }
  CountAttachedDevices();
}

// As its load found it: an update hashes nothing.
history::ImageFacts OperatorDesk::LoadedImageFacts() const {
  return {m_imagePath, m_identity.length, m_identity.model, m_identity.sha256};
}

void OperatorDesk::OnStartUpdate() {
  // A load's hand-off must never swap the image under a running worker.
  if (IsUpdateRunning() || IsLoading()) return;
  m_face.EnableControl(IDC_UPDATE, false);
  m_face.EnableControl(IDC_LOAD_FILE, false);
  m_openFailures.clear();
  m_target.reset();
  m_failureText.clear();
  m_session.Begin(LoadedImageFacts());
  m_session.SetTickPeriod(m_tickPeriod);
  if (!m_session.Start()) {
    // Nothing to send: leave Update off until an image is loaded.
    m_session.Finish();
    m_face.EnableControl(IDC_LOAD_FILE, true);
    return;
  }
  std::promise<void> recorded;
  m_recorded = recorded.get_future();
  m_worker = std::thread([this, recorded = std::move(recorded)]() mutable {
    m_session.Run();
    // The machine goes back here, never on the window's thread: a transfer
    // whose cancel never came back holds CloseDevice up to a second. Nothing
    // needs it held between updates; the next one opens it afresh. Then the
    // recording and the history line are written.
    m_lastRecording = m_session.Finish().recording;
    recorded.set_value();
    // Queued behind everything it reported, so the face has it all first.
    m_mailbox.Post([this] { OnWorkerDone(); });
  });
}

void OperatorDesk::OnWorkerDone() {
  // It queued this after its last step: the join waits for no USB.
  if (m_worker.joinable()) m_worker.join();
  if (m_endWhenDone) {
    m_failureText.clear();  // the window is going: nothing left to explain
    End(*std::exchange(m_endWhenDone, std::nullopt));
    return;
  }
  // Only now: until the worker has recorded the update and given the machine
  // back, a click on either would be ignored.
  m_face.EnableControl(IDC_LOAD_FILE, true);
  m_face.EnableControl(IDC_UPDATE, m_image.HasImage());
  ExplainFailure();
  if (std::exchange(m_bCountWhenIdle, false)) CountAttachedDevices();
}

void OperatorDesk::OnLoadFile() {
  // The sequencer reads the image while an update runs.
  if (IsUpdateRunning() || IsLoading()) return;
  const std::optional<std::string> path = m_face.ChooseImageFile();
  if (!path) {
    m_face.ShowMessage(MSG_SELECT_FILE);
    return;
  }
  LoadFile(*path);
}

void OperatorDesk::LoadFile(const std::string& path, bool sayWhyNot) {
  if (IsUpdateRunning() || IsLoading()) return;
  m_sayWhyNotLoaded = sayWhyNot;
  // Read and hashed on a thread of its own: a large image takes seconds.
  // Meanwhile neither another load nor an update can start, and the window
  // keeps the earlier image until the new one has come.
  m_face.EnableControl(IDC_LOAD_FILE, false);
  m_face.EnableControl(IDC_UPDATE, false);
  m_face.SetBusy(true);
  m_load = std::make_unique<BackgroundImageLoad>(m_mailbox, m_loadImage, path,
                                                 [this](LoadedImage loaded) { OnImageLoaded(std::move(loaded)); });
}

void OperatorDesk::OnImageLoaded(LoadedImage loaded) {
  m_load.reset();  // its thread is done
  m_face.SetBusy(false);
  m_face.EnableControl(IDC_LOAD_FILE, true);
  const LoadResult& result = loaded.result;
  switch (result.status) {
    case LoadStatus::Loaded:
      m_image = std::move(loaded.image);
      m_identity = std::move(loaded.identity);
      m_imagePath = std::move(loaded.path);
      m_face.SetControlText(IDC_FILE_LENGTH, FormatLengthText(m_image.Length()));
      break;
    case LoadStatus::Empty:
    case LoadStatus::OpenFailed:
      // The chosen file leaves no trace; the earlier image is shown again.
      // One named on the command line was never seen in a chooser: say why.
      if (m_sayWhyNotLoaded && !result.message.empty()) m_face.ShowMessage(DecodeOutsideText(result.message));
      break;
    case LoadStatus::ReadFailed:
    case LoadStatus::TooLarge:
      m_face.EnableControl(IDC_UPDATE, m_image.HasImage());
      m_face.ShowMessage(result.message.empty() ? std::string(MSG_FILE_OPERATE_FAIL)
                                                : DecodeOutsideText(result.message));
      return;
    case LoadStatus::OutOfMemory:
      // The earlier image goes too: an update must not send one the operator replaced.
      ReleaseImage();
      m_face.ShowMessage(MSG_FILE_OPERATE_FAIL);
      return;
  }

  if (!m_image.HasImage()) return;
  m_face.EnableControl(IDC_UPDATE, true);
  m_face.SetControlText(IDC_MODEL, m_identity.model);
}

// A load the window no longer wants ends unseen; the image stays as it was.
void OperatorDesk::AbandonLoad() {
  if (!m_load) return;
  m_load.reset();
  m_face.SetBusy(false);
  m_face.EnableControl(IDC_LOAD_FILE, true);
  m_face.EnableControl(IDC_UPDATE, m_image.HasImage());
}

void OperatorDesk::ReleaseImage() {
  m_image.ReleaseImage();
  m_identity = {};
}

void OperatorDesk::ShowAsEmulated(DifferenceFinder firstDifference) {
  m_firstDifference = std::move(firstDifference);
  if (m_bInitDone) m_face.SetTitle(Title());
}

void OperatorDesk::ClearLog() { m_face.ClearLog(); }

// Machines' messages reach the log: nothing in them may reorder or split a line.
void OperatorDesk::AppendLogLine(const std::string& text) { m_face.AppendLogLine(ForTerminal(text)); }

void OperatorDesk::ReplaceFirstLogLine(const std::string& text) { m_face.ReplaceFirstLogLine(ForTerminal(text)); }

void OperatorDesk::SetSendLengthText(const std::string& text) { m_face.SetControlText(IDC_SEND_LENGTH, text); }

// A bar outside its range stays at its nearest end.
void OperatorDesk::SetProgressPos(int position) { m_face.SetProgressPos(std::clamp(position, 0, PROGRESS_MAX)); }

// Load File and Update come back when the worker is done (OnWorkerDone).
void OperatorDesk::FinishUpdateSuccess() { AppendLogLine(LOG_UPDATE_SUCCESS); }

void OperatorDesk::FinishUpdateFailure(const FailureReason& reason) {
  AppendLogLine(LOG_UPDATE_FAILED);
  // A played-back machine falls silent at the first frame unlike its
  // recording: that frame, not the silence, is what went wrong.
  std::string difference;
  if (m_firstDifference) {
    difference = m_firstDifference(m_target ? m_target->location : reason.location);
    if (!difference.empty()) AppendLogLine(difference);
  }
  // A stop the operator asked for needs no explanation.
  if (reason.cause == FailureCause::Interrupted) return;
  // The log keeps its short lines, and capitals would spoil the way out; the
  // cause goes in a box once the worker is done, as a box opened inside this
  // report would show the reports queued behind it from within this one.
  std::string text = DescribeFailure(reason) + ".";
  if (text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  // The first sentence names the place when it knows it, so this one says only
  // which machine stood there; its name and serial are the machine's own words.
  if (m_target && reason.phase != UpdatePhase::Connect) {
    const bool placeSaid = !reason.location.empty() && reason.location == m_target->location;
    const std::string machine = placeSaid ? DescribeMachineKind(*m_target) : DescribeMachine(*m_target);
    text += "\nIt was " + ForTerminal(machine) + ".";
  }
  // The sentence names the last machine; with several, say what each did.
  if (m_openFailures.size() > 1) {
    for (const std::string& line : m_openFailures) text += "\n" + line;
  }
  if (!difference.empty()) text += "\n" + ForTerminal(difference);
  m_failureText = std::move(text);
}

void OperatorDesk::ReportOpenFailure(const OpenFailure& failure) {
  if (failure.error.kind == LinkErrorKind::None) return;
  std::string text = DescribeOpenFailure(failure.error);
  if (std::find(m_openFailures.begin(), m_openFailures.end(), text) == m_openFailures.end()) {
    m_openFailures.push_back(std::move(text));
  }
}

void OperatorDesk::ReportTarget(const MachineIdentity& machine) {
  m_target = machine;
  // Beside the machine, in the log and so in any picture of it: this one is
  // a recording, whatever its serial says.
  if (machine.emulated) AppendLogLine(std::string(LOG_EMULATED_PREFIX) + DescribeMachine(machine));
}

void OperatorDesk::ExplainFailure() {
  if (m_failureText.empty()) return;
  const std::string text = std::exchange(m_failureText, {});
  // Written by the worker before it handed the desk its end.
  const std::string recording = m_lastRecording;
  if (!m_face.ShowFailure(text, !recording.empty())) return;
  const std::filesystem::path from = files::PathOf(recording);
  const std::optional<std::string> to = m_face.ChooseRecordingPath(files::Utf8Of(from.filename()));
  if (!to) return;
  std::error_code error;
  std::filesystem::copy_file(from, files::PathOf(*to), std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    m_face.ShowMessage(Fill(MSG_SAVE_RECORDING_FAILED, DecodeOutsideText(*to), DecodeOutsideText(error.message())));
  }
}

// Ending mid-update can leave the machine without working firmware, so that
// one case asks first; on Yes, End sees the worker out.
bool OperatorDesk::MayClose() {
  if (m_endWhenDone) return false;  // already on its way out
  if (!IsUpdateRunning()) return true;
  return m_face.AskYesNo(MSG_CONFIRM_CLOSE);
}

// However the window is ended, a running worker stops after its current step
// and gives the machine back on its own thread; the window ends when the desk
// hears that the worker is done, so its thread never waits for USB.
void OperatorDesk::End(DeskEnd how) {
  if (IsUpdateRunning()) {
    if (!m_endWhenDone) m_endWhenDone = how;
    m_session.Stop(FailureCause::Interrupted);
    return;
  }
  // A load under way is dropped: the window is going, and never waits for a disk.
  AbandonLoad();
  // The machine went back with the worker; on the cancel path the image goes now.
  if (how == DeskEnd::Cancel) ReleaseImage();
  m_face.EndWindow(how);
}

bool OperatorDesk::StopForExit(std::chrono::milliseconds bound) {
  if (!IsUpdateRunning()) return true;
  m_session.Stop(FailureCause::Interrupted);
  return m_recorded.wait_for(bound) == std::future_status::ready;
}

}  // namespace varnholt
