// The operator's desk with no toolkit: a face that records what it is asked
// and answers its boxes from the test, a mailbox the test drains on its own
// thread, and a scripted machine. What any window shows and when it may end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desk/operator_desk.h"
#include "files/native_path.h"
#include "history/history_file.h"
#include "resources/dialog_templates.h"
#include "support/scripted_link.h"
#include "support/temp_folder.h"

namespace varnholt {
namespace {

using namespace std::chrono_literals;
using test::AckReply;
using test::DoneReply;
using test::OpenOutcome;
using test::ScriptedLink;

// Bounds that only guard the suite against hanging.
constexpr auto GENEROUS = 120s;

// Calls posted from any thread, run on the test's thread when it drains them.
class DrainedMailbox final : public Mailbox {
 public:
  void Post(std::function<void()> call) override {
    {
      std::lock_guard lock(m_mutex);
      m_calls.push_back(std::move(call));
    }
    m_posted.notify_all();
  }
  bool OnWindowThread() const override { return std::this_thread::get_id() == m_owner; }

  // Runs what comes, in order, until `done` holds; false when the bound passed first.
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + GENEROUS;
    while (!done()) {
      std::function<void()> call;
      {
        std::unique_lock lock(m_mutex);
        if (!m_posted.wait_until(lock, deadline, [this] { return !m_calls.empty(); })) return false;
        call = std::move(m_calls.front());
        m_calls.pop_front();
      }
      call();
    }
    return true;
  }

 private:
  const std::thread::id m_owner = std::this_thread::get_id();
  std::mutex m_mutex;
  std::condition_variable m_posted;
  std::deque<std::function<void()>> m_calls;
};

// Holds a worker at a point the test chooses until the test opens it.
class Gate {
 public:
  void Hold() {
    std::unique_lock lock(m_mutex);
    m_entered = true;
    m_changed.notify_all();
    m_changed.wait_for(lock, GENEROUS, [this] { return m_open; });
  }
  bool WaitEntered() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, GENEROUS, [this] { return m_entered; });
  }
  void Open() {
    {
      std::lock_guard lock(m_mutex);
      m_open = true;
    }
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_entered = false;
  bool m_open = false;
};

// Every request, in order, and the state it leaves; the boxes answer as told.
class RecordingFace final : public DeskFace {
 public:
  void EnableControl(int id, bool enabled) override {
    enabled_[id] = enabled;
    calls.push_back("enable " + std::to_string(id) + (enabled ? " on" : " off"));
  }
  void SetControlText(int id, const std::string& text) override {
    texts[id] = text;
    calls.push_back("text " + std::to_string(id) + " " + text);
  }
  void SetTitle(const std::string& text) override {
    title = text;
    calls.push_back("title " + text);
  }
  void SetBusy(bool on) override {
    busy = on;
    calls.push_back(on ? "busy" : "idle");
  }
  void ClearLog() override {
    log.clear();
    calls.push_back("clear");
  }
  void AppendLogLine(const std::string& text) override {
    log.push_back(text);
    calls.push_back("log " + text);
  }
  void ReplaceFirstLogLine(const std::string& text) override {
    if (log.empty()) log.emplace_back();
    log.front() = text;
  }
  void SetProgressPos(int position) override { progress = position; }
  void ShowMessage(const std::string& text) override {
    messages.push_back(text);
    calls.push_back("message " + text);
  }
  bool AskYesNo(const std::string& text) override {
    questions.push_back(text);
    return answerYes;
  }
  bool ShowFailure(const std::string& text, bool offerSave) override {
    failures.push_back(text);
    saveOffered.push_back(offerSave);
    calls.push_back("failure");
    return offerSave && saveTo.has_value();
  }
  std::optional<std::string> ChooseImageFile() override { return imageChoice; }
  std::optional<std::string> ChooseRecordingPath(const std::string& suggestedName) override {
    suggested.push_back(suggestedName);
    return saveTo;
  }
  void EndWindow(DeskEnd how) override {
    ended.push_back(how);
    calls.push_back(how == DeskEnd::Ok ? "end ok" : "end cancel");
    if (onEnd) onEnd();
  }

  // A control never touched is enabled, as a dialog's controls start.
  bool Enabled(int id) const { return !enabled_.contains(id) || enabled_.at(id); }
  std::string LastLogLine() const { return log.empty() ? std::string() : log.back(); }
  std::ptrdiff_t IndexOf(const std::string& call) const {
    const auto found = std::find(calls.begin(), calls.end(), call);
    return found == calls.end() ? -1 : std::distance(calls.begin(), found);
  }

  // Answers.
  bool answerYes = false;
  std::optional<std::string> imageChoice;
  std::optional<std::string> saveTo;
  std::function<void()> onEnd;

  // What was asked.
  std::vector<std::string> calls;
  std::map<int, bool> enabled_;
  std::map<int, std::string> texts;
  std::string title;
  bool busy = false;
  std::vector<std::string> log;
  int progress = -1;
  std::vector<std::string> messages;
  std::vector<std::string> questions;
  std::vector<std::string> failures;
  std::vector<bool> saveOffered;
  std::vector<std::string> suggested;
  std::vector<DeskEnd> ended;
};

// Each row's test is named after the row.
struct RowName {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
    return row.param.name;
  }
};

// And it is what ctest lists for the row.
template <typename Row>
  requires requires(const Row& row) { std::string(row.name); }
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

// Acknowledges the connect, every data frame of an image of `length` bytes
// and the end frame; what follows is up to the test.
void ScriptTransfer(ScriptedLink& link, std::uint32_t length) {
  link.Queue(AckReply());
  for (std::uint32_t offset = 0; offset <= length; offset += CHUNK_SIZE) link.Queue(AckReply());
  link.Queue(AckReply());
}

class DeskTest : public ::testing::Test {
 protected:
  // A desk over a scripted link with `devices` machines; history and
  // recordings in the test's folder, ticks back to back.
  void Make(int devices) {
    auto link = std::make_unique<ScriptedLink>();
    for (int i = 0; i < devices; ++i) link->AddDevice("machine " + std::to_string(i));
    m_link = link.get();
    SessionOptions options;
    options.source = "window";
    options.historyFolder = files::Utf8Of(m_state.Path());
    options.recording.folder = files::Utf8Of(m_state.Path() / "recordings");
    options.recording.tool = "9.9.9";
    desk = std::make_unique<OperatorDesk>(face, mailbox, std::move(link), options);
    desk->SetTickPeriod(0ms);
  }

  ScriptedLink& link() { return *m_link; }

  std::string WriteImage(const std::string& name, std::size_t length) {
    const std::filesystem::path path = m_state.Path() / name;
    std::ofstream(path, std::ios::binary) << std::string(length, '\x5A');
    return files::Utf8Of(path);
  }

  // Chooses the file and drains until the desk has taken in its load.
  void Load(const std::optional<std::string>& path) {
    face.imageChoice = path;
    desk->OnLoadFile();
    ASSERT_TRUE(mailbox.RunUntil([this] { return !desk->IsLoading(); }));
  }

  [[nodiscard]] bool DrainUntilIdle() {
    return mailbox.RunUntil([this] { return !desk->IsUpdateRunning(); });
  }

  std::vector<history::UpdateRecord> History() const {
    return history::HistoryFile(files::Utf8Of(m_state.Path())).Read().records;
  }

  test::TempFolder m_state{"varnholt-desk"};
  // Before the desk: its pending calls may name the desk, and go with it after.
  DrainedMailbox mailbox;
  RecordingFace face;
  std::unique_ptr<OperatorDesk> desk;

 private:
  ScriptedLink* m_link = nullptr;
};

struct ButtonsAt {
  bool loadFile;
  bool update;
  bool connectUsb;
};

void ExpectButtons(const RecordingFace& face, ButtonsAt want, const char* moment) {
  SCOPED_TRACE(moment);
  EXPECT_EQ(face.Enabled(IDC_LOAD_FILE), want.loadFile);
  EXPECT_EQ(face.Enabled(IDC_UPDATE), want.update);
  EXPECT_EQ(face.Enabled(IDC_CONNECT_USB), want.connectUsb);
  EXPECT_TRUE(face.Enabled(IDC_EXIT));
}

TEST_F(DeskTest, WholeUpdateToSuccessWithTheButtonsAtEachMoment) {
  Make(1);
  desk->InitControls();
  ExpectButtons(face, {true, false, false}, "start with a machine");
  EXPECT_EQ(face.log, std::vector<std::string>{LOG_WELCOME});
  EXPECT_EQ(face.texts[IDC_FILE_LENGTH], "0");
  EXPECT_EQ(face.texts[IDC_SEND_LENGTH], "0");
  EXPECT_EQ(face.texts[IDC_MODEL], MODEL_NONE);
  EXPECT_EQ(face.texts[IDC_MODEL_LABEL], LABEL_DEVICE_MODEL);
  EXPECT_EQ(face.texts[IDC_UPDATE], BUTTON_UPDATE);
  EXPECT_EQ(face.title, MAIN_WINDOW_TITLE);
  EXPECT_TRUE(face.messages.empty());

  Load(WriteImage("image.kvf", 1000));
  ExpectButtons(face, {true, true, false}, "an image loaded");
  EXPECT_EQ(face.texts[IDC_FILE_LENGTH], "0x3E8");
  EXPECT_GE(face.IndexOf("busy"), 0);
  EXPECT_LT(face.IndexOf("busy"), face.IndexOf("idle"));
  EXPECT_FALSE(face.busy);

  ScriptTransfer(link(), 1000);
  link().Queue(DoneReply());
  face.progress = 1234;
  desk->OnStartUpdate();
  ExpectButtons(face, {false, false, false}, "the update started");
  ASSERT_FALSE(face.log.empty());
  EXPECT_EQ(face.log.front(), LOG_START_UPDATE);
  EXPECT_EQ(face.progress, 0);
  EXPECT_TRUE(desk->IsUpdateRunning());

  ASSERT_TRUE(mailbox.RunUntil([this] { return face.LastLogLine() == LOG_UPDATE_SUCCESS; }));
  // Its last report is in, but the worker still has the machine and the records.
  ExpectButtons(face, {false, false, false}, "the update reported success");

  ASSERT_TRUE(DrainUntilIdle());
  ExpectButtons(face, {true, true, false}, "the worker is done");
  EXPECT_EQ(face.progress, PROGRESS_MAX);
  EXPECT_EQ(face.texts[IDC_SEND_LENGTH], "0x3E8");
  EXPECT_TRUE(face.failures.empty());
  EXPECT_FALSE(link().HasHandle());
  const auto records = History();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].result, history::RESULT_SUCCESS);
  EXPECT_EQ(records[0].source, "window");
  EXPECT_EQ(records[0].image.length, 1000u);
}

struct StartCase {
  const char* name;
  int devices;
  bool emulated;
  bool connectUsb;
  std::vector<std::string> messages;
  const char* title;
};

class DeskStartTest : public DeskTest, public ::testing::WithParamInterface<StartCase> {};

// With no machine the box comes before the window's title: the window is
// not on show yet.
TEST_P(DeskStartTest, CountsAndTitles) {
  const StartCase& c = GetParam();
  Make(c.devices);
  if (c.emulated) desk->ShowAsEmulated([](const std::string&) { return std::string(); });
  desk->InitControls();
  EXPECT_EQ(face.Enabled(IDC_CONNECT_USB), c.connectUsb);
  EXPECT_EQ(face.messages, c.messages);
  EXPECT_EQ(face.title, c.title);
  if (!c.messages.empty()) {
    EXPECT_LT(face.IndexOf("message " + c.messages.front()), face.IndexOf(std::string("title ") + c.title));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeskStartTest,
    ::testing::Values(StartCase{"a_machine", 1, false, false, {}, MAIN_WINDOW_TITLE},
                      StartCase{"no_machine", 0, false, true, {MSG_NO_DEVICE}, MAIN_WINDOW_TITLE},
                      StartCase{"emulated", 1, true, false, {}, MAIN_WINDOW_TITLE " (emulated)"}),
    RowName());

TEST_F(DeskTest, EmulatedAfterTheStartRetitlesTheWindow) {
  Make(1);
  desk->InitControls();
  desk->ShowAsEmulated([](const std::string&) { return std::string(); });
  EXPECT_EQ(face.title, std::string(MAIN_WINDOW_TITLE) + EMULATED_TITLE_SUFFIX);
  EXPECT_TRUE(desk->IsEmulated());
}

struct FailureCase {
  const char* name;
  std::function<void(ScriptedLink&)> machine;  // before the start
  std::function<void(ScriptedLink&)> script;   // after the load, before Update
  std::string box;                             // empty: none
  bool offerSave;
};

class DeskFailureTest : public DeskTest, public ::testing::WithParamInterface<FailureCase> {};

// A failure says why and where once the worker is done, after the report
// that ended the update; the log keeps its short line.
TEST_P(DeskFailureTest, IsExplainedOnceTheWorkerIsDone) {
  const FailureCase& c = GetParam();
  Make(0);
  c.machine(link());
  desk->InitControls();
  Load(WriteImage("image.kvf", 1000));
  c.script(link());
  desk->OnStartUpdate();
  ASSERT_TRUE(mailbox.RunUntil([this] { return face.LastLogLine() == LOG_UPDATE_FAILED; }));
  EXPECT_TRUE(face.failures.empty());
  ASSERT_TRUE(DrainUntilIdle());

  ASSERT_EQ(face.failures.size(), 1u);
  EXPECT_EQ(face.failures[0], c.box);
  EXPECT_EQ(face.saveOffered, std::vector<bool>{c.offerSave});
  EXPECT_EQ(face.LastLogLine(), LOG_UPDATE_FAILED);
  // The box comes after the buttons are back: the window works behind it.
  EXPECT_LT(face.IndexOf("enable " + std::to_string(IDC_UPDATE) + " on"), face.IndexOf("failure"));
  EXPECT_TRUE(face.Enabled(IDC_LOAD_FILE));
  EXPECT_TRUE(face.Enabled(IDC_UPDATE));
  const auto records = History();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].result, history::RESULT_FAILED);
}

void Silent(ScriptedLink& link) {
  link.Queue(AckReply());
  link.Queue(AckReply());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeskFailureTest,
    ::testing::Values(
        FailureCase{"locked_machine",
                    [](ScriptedLink& link) { link.AddDevice("locked", {OpenOutcome::FailsWithoutHandle}); },
                    [](ScriptedLink&) {},
                    "Update failed at 1-1 while connecting: no machine could be opened: permission denied opening "
                    "bus 1 port 1: run `varnholt-updater-cli udev-rule --install` as root to let the logged-in "
                    "user reach it.",
                    false},
        FailureCase{"silent_in_the_transfer",
                    [](ScriptedLink& link) {
                      link.AddDevice("Z\xc3\xa4hler");
                      link.devices[0].serial = "SN-7";
                    },
                    Silent,
                    "Update failed at 1-1 during the transfer: no reply to pack 1 after 100 reads.\n"
                    "It was 1209:0001 Z\xc3\xa4hler, serial SN-7.",
                    true},
        // U+202E would turn the rest of the line around.
        FailureCase{"a_serial_that_would_reorder_the_line",
                    [](ScriptedLink& link) {
                      link.AddDevice("Z\xc3\xa4hler");
                      link.devices[0].serial = "\xe2\x80\xaeSN-7";
                    },
                    Silent,
                    "Update failed at 1-1 during the transfer: no reply to pack 1 after 100 reads.\n"
                    "It was 1209:0001 Z\xc3\xa4hler, serial ?SN-7.",
                    true}),
    RowName());

struct SaveCase {
  const char* name;
  const char* to;  // under the test's folder
  bool saved;
};

class DeskSaveTest : public DeskTest, public ::testing::WithParamInterface<SaveCase> {};

// Saved, the copy is the very recording the recordings folder keeps; a
// place that cannot take it is said.
TEST_P(DeskSaveTest, FailureBoxSavesTheRecording) {
  const SaveCase& c = GetParam();
  Make(1);
  const std::filesystem::path to = m_state.Path() / c.to;
  face.saveTo = files::Utf8Of(to);
  desk->InitControls();
  Load(WriteImage("image.kvf", 1000));
  link().Queue(AckReply());  // connect; then silence at pack 0
  desk->OnStartUpdate();
  ASSERT_TRUE(DrainUntilIdle());

  ASSERT_EQ(face.suggested.size(), 1u);
  EXPECT_TRUE(face.suggested[0].ends_with("_1-1_failed.jsonl.gz")) << face.suggested[0];
  const std::filesystem::path kept = m_state.Path() / "recordings" / files::PathOf(face.suggested[0]);
  std::ifstream original(kept, std::ios::binary);
  ASSERT_TRUE(original) << files::Utf8Of(kept);
  const std::string keptBytes{std::istreambuf_iterator<char>(original), {}};
  if (c.saved) {
    std::ifstream copy(to, std::ios::binary);
    ASSERT_TRUE(copy);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), keptBytes);
    EXPECT_TRUE(face.messages.empty());
    return;
  }
  EXPECT_FALSE(std::filesystem::exists(to));
  ASSERT_EQ(face.messages.size(), 1u);
  EXPECT_TRUE(face.messages[0].starts_with("The recording could not be saved to " + files::Utf8Of(to) + ": "))
      << face.messages[0];
}

INSTANTIATE_TEST_SUITE_P(Rows, DeskSaveTest,
                         ::testing::Values(SaveCase{"a_file_the_operator_chose", "update.jsonl.gz", true},
                                           SaveCase{"a_folder_that_is_not_there", "absent/update.jsonl.gz", false}),
                         RowName());

struct CloseCase {
  const char* name;
  bool answerYes;
  bool ended;
};

class DeskCloseTest : public DeskTest, public ::testing::WithParamInterface<CloseCase> {};

// Mid-update the operator is asked. No: the update goes on to its end. Yes:
// the update stops after its step, and the window ends only once the worker
// has recorded it as interrupted and given the machine back; then the image goes.
TEST_P(DeskCloseTest, MidUpdateAsksAndEndsAfterTheWorker) {
  const CloseCase& c = GetParam();
  Make(1);
  desk->InitControls();
  Load(WriteImage("image.kvf", 1000));
  ScriptTransfer(link(), 1000);
  link().Queue(DoneReply());
  Gate gate;
  link().onSend = [&gate, first = true](const CommandFrame&) mutable {
    if (std::exchange(first, false)) gate.Hold();
  };
  struct AtEnd {
    bool running;
    bool handle;
    bool image;
  };
  std::vector<AtEnd> atEnd;
  face.onEnd = [&] { atEnd.push_back({desk->IsUpdateRunning(), link().HasHandle(), desk->Image().HasImage()}); };
  face.answerYes = c.answerYes;
  desk->OnStartUpdate();
  ASSERT_TRUE(gate.WaitEntered());

  const bool may = desk->MayClose();
  EXPECT_EQ(may, c.answerYes);
  EXPECT_EQ(face.questions, std::vector<std::string>{MSG_CONFIRM_CLOSE});
  if (may) desk->End(DeskEnd::Cancel);
  EXPECT_TRUE(face.ended.empty());
  EXPECT_TRUE(desk->IsUpdateRunning());
  // Already on its way out: no second question.
  if (may) {
    EXPECT_FALSE(desk->MayClose());
  }
  EXPECT_EQ(face.questions.size(), 1u);

  gate.Open();
  ASSERT_TRUE(DrainUntilIdle());
  const auto records = History();
  ASSERT_EQ(records.size(), 1u);
  if (!c.ended) {
    EXPECT_TRUE(face.ended.empty());
    EXPECT_EQ(face.LastLogLine(), LOG_UPDATE_SUCCESS);
    EXPECT_EQ(records[0].result, history::RESULT_SUCCESS);
    EXPECT_TRUE(desk->Image().HasImage());
    return;
  }
  EXPECT_EQ(face.ended, std::vector<DeskEnd>{DeskEnd::Cancel});
  ASSERT_EQ(atEnd.size(), 1u);
  EXPECT_FALSE(atEnd[0].running);
  EXPECT_FALSE(atEnd[0].handle);
  EXPECT_FALSE(atEnd[0].image);
  EXPECT_EQ(records[0].result, history::RESULT_INTERRUPTED);
  EXPECT_EQ(face.LastLogLine(), LOG_UPDATE_FAILED);
  // A stop that was asked for needs no explanation.
  EXPECT_TRUE(face.failures.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, DeskCloseTest,
                         ::testing::Values(CloseCase{"answered_no_the_update_goes_on", false, false},
                                           CloseCase{"answered_yes_ends_after_the_worker", true, true}),
                         RowName());

struct IdleEndCase {
  const char* name;
  DeskEnd how;
  bool released;
};

class DeskIdleEndTest : public DeskTest, public ::testing::WithParamInterface<IdleEndCase> {};

// Idle, the window may end at once; the cancel path gives the image back,
// OK (Enter) keeps it.
TEST_P(DeskIdleEndTest, EndsAtOnce) {
  const IdleEndCase& c = GetParam();
  Make(1);
  desk->InitControls();
  Load(WriteImage("image.kvf", 1000));
  EXPECT_TRUE(desk->MayClose());
  EXPECT_TRUE(face.questions.empty());
  desk->End(c.how);
  EXPECT_EQ(face.ended, std::vector<DeskEnd>{c.how});
  EXPECT_EQ(desk->Image().HasImage(), !c.released);
}

INSTANTIATE_TEST_SUITE_P(Rows, DeskIdleEndTest,
                         ::testing::Values(IdleEndCase{"cancel", DeskEnd::Cancel, true},
                                           IdleEndCase{"ok", DeskEnd::Ok, false}),
                         RowName());

struct LoadCase {
  const char* name;
  std::optional<LoadResult> outcome;  // nothing: the chooser was cancelled
  bool named;                         // the file was named, not chosen
  std::vector<std::string> messages;
  bool imageKept;  // the earlier image, 1000 bytes
};

class DeskLoadTest : public DeskTest, public ::testing::WithParamInterface<LoadCase> {};

// A load that fails leaves the window working: Load File is back, Update as
// the image left allows, the busy cursor gone, and the reason said where it must be.
TEST_P(DeskLoadTest, ThatFails) {
  const LoadCase& c = GetParam();
  Make(1);
  desk->InitControls();
  Load(WriteImage("first.kvf", 1000));
  if (c.outcome) {
    desk->SetImageLoader([result = *c.outcome](ImageBuffer& image, const std::string&) {
      if (result.status == LoadStatus::OutOfMemory) image.ReleaseImage();
      return result;
    });
  }
  if (c.named) {
    desk->LoadFile(files::Utf8Of(m_state.Path() / "second.kvf"), true);
    ASSERT_TRUE(mailbox.RunUntil([this] { return !desk->IsLoading(); }));
  } else {
    Load(c.outcome ? std::optional<std::string>(files::Utf8Of(m_state.Path() / "second.kvf")) : std::nullopt);
  }

  EXPECT_EQ(face.messages, c.messages);
  EXPECT_EQ(desk->Image().HasImage(), c.imageKept);
  EXPECT_EQ(face.Enabled(IDC_UPDATE), c.imageKept);
  EXPECT_TRUE(face.Enabled(IDC_LOAD_FILE));
  EXPECT_FALSE(face.busy);
  EXPECT_EQ(face.texts[IDC_FILE_LENGTH], "0x3E8");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeskLoadTest,
    ::testing::Values(
        LoadCase{"cancelled_chooser", std::nullopt, false, {MSG_SELECT_FILE}, true},
        LoadCase{"read_error_says_why", LoadResult{LoadStatus::ReadFailed, "cannot read: I/O error", 5}, false,
                 {"cannot read: I/O error"}, true},
        LoadCase{"read_error_without_words", LoadResult{LoadStatus::ReadFailed, "", 5}, false,
                 {MSG_FILE_OPERATE_FAIL}, true},
        // Bytes that are not UTF-8 are decoded as everywhere, as Latin-1.
        LoadCase{"a_name_not_in_utf8", LoadResult{LoadStatus::ReadFailed, "cannot read \"caf\xe9.kvf\"", 5}, false,
                 {"cannot read \"caf\xc3\xa9.kvf\""}, true},
        LoadCase{"no_memory_drops_the_earlier_image", LoadResult{LoadStatus::OutOfMemory, "not enough memory", 12},
                 false, {MSG_FILE_OPERATE_FAIL}, false},
        LoadCase{"a_chosen_file_that_will_not_open", LoadResult{LoadStatus::OpenFailed, "cannot open", 2}, false,
                 {}, true},
        LoadCase{"a_named_file_that_will_not_open", LoadResult{LoadStatus::OpenFailed, "cannot open", 2}, true,
                 {"cannot open"}, true}),
    RowName());

struct ConnectCase {
  const char* name;
  bool duringUpdate;
};

class DeskConnectTest : public DeskTest, public ::testing::WithParamInterface<ConnectCase> {};

// The link is the worker's during an update: Connect USB pressed then counts
// once the worker is done, never beside it; idle, it counts at once. The
// update itself knows only the count it started with: none.
TEST_P(DeskConnectTest, CountsWhenTheLinkIsFree) {
  const ConnectCase& c = GetParam();
  Make(0);
  desk->InitControls();
  ASSERT_EQ(face.messages, std::vector<std::string>{MSG_NO_DEVICE});
  Load(WriteImage("image.kvf", 1000));
  link().AddDevice("attached later");
  if (c.duringUpdate) desk->OnStartUpdate();

  desk->OnConnectUsb();
  const std::string counted = "enable " + std::to_string(IDC_CONNECT_USB) + " off";
  EXPECT_EQ(face.IndexOf(counted) >= 0, !c.duringUpdate);
  ASSERT_TRUE(DrainUntilIdle());

  EXPECT_FALSE(face.Enabled(IDC_CONNECT_USB));
  EXPECT_EQ(face.messages, std::vector<std::string>{MSG_NO_DEVICE});
  EXPECT_EQ(desk->DeviceCount(), 1u);
  if (c.duringUpdate) {
    EXPECT_EQ(face.LastLogLine(), LOG_UPDATE_FAILED);
    ASSERT_EQ(face.failures.size(), 1u);
    EXPECT_GT(face.IndexOf(counted), face.IndexOf("failure"));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, DeskConnectTest,
                         ::testing::Values(ConnectCase{"idle", false}, ConnectCase{"during_an_update", true}),
                         RowName());

// Text from outside reaches the face made safe; the bar stays in its range.
TEST_F(DeskTest, ViewMakesTextSafeAndKeepsTheBarInRange) {
  Make(1);
  desk->InitControls();
  OperatorView& view = desk->View();
  view.ClearLog();
  view.AppendLogLine("pack \xe2\x80\xae" "21");
  EXPECT_EQ(face.log, std::vector<std::string>{"pack ?21"});
  view.ReplaceFirstLogLine("a\xe2\x80\xa8" "b");
  view.SetProgressPos(PROGRESS_MAX + 5);
  EXPECT_EQ(face.log, std::vector<std::string>{"a?b"});
  EXPECT_EQ(face.progress, PROGRESS_MAX);
  view.SetProgressPos(-3);
  EXPECT_EQ(face.progress, 0);
  view.AppendLogLine("x");
  EXPECT_EQ(face.log, (std::vector<std::string>{"a?b", "x"}));
}

}  // namespace
}  // namespace varnholt
