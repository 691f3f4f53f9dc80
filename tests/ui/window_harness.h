// A main window on a scripted link, with its file chooser, message boxes and
// close question answered by the test instead of by a person. The update runs
// on the window's worker; tests wait for what they expect to see.
#pragma once

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_link.h"
#include "thread_gate.h"
#include "ui/4630ROMLOADDlg.h"
#include "ui/log_pane.h"

namespace varnholt::test {

class WindowHarness {
 public:
  // Ticks follow each other at once unless a test needs the real pace, to
  // keep an update going while it looks.
  explicit WindowHarness(int devices, std::chrono::milliseconds tickPeriod = std::chrono::milliseconds(0)) {
    // Each update's history line and recording stay in the harness's folder.
    qputenv("XDG_STATE_HOME", QDir(m_dir.path()).filePath("state").toUtf8());
    auto link = std::make_unique<ScriptedLink>();
    for (int i = 0; i < devices; ++i) link->AddDevice("machine " + std::to_string(i));
    m_link = link.get();
    window = std::make_unique<CMy4630ROMLOADDlg>(std::move(link));
    window->SetTickPeriod(tickPeriod);
    window->SetMessageSink([this](QWidget* owner, const QString& text) { Shown(owner, text); });
    // A failure's box is a message like the others; it asks to save the
    // recording when saveRecordingTo is set.
    window->SetFailureBox([this](QWidget* owner, const QString& text, bool offerSave) {
      Shown(owner, text);
      saveOffered.push_back(offerSave);
      return offerSave && saveRecordingTo.has_value();
    });
    window->SetSaveChooser([this](QWidget*, const std::string& suggested) {
      suggestedNames.push_back(suggested);
      return saveRecordingTo;
    });
    window->SetFileChooser([this](QWidget*) { return nextChoice; });
    window->SetCloseConfirmer([this](QWidget*, const QString& text) {
      questions.push_back(text);
      return closeAnswer;
    });
    window->SetAboutHandler([this](QWidget*) { ++aboutCount; });
  }

  ScriptedLink& link() { return *m_link; }

  // A box the window showed, with what stood around it.
  void Shown(QWidget* owner, const QString& text) {
    messageOwners.push_back(owner);
    ownerShownAtMessage.push_back(owner->isVisible());
    logAtMessage.push_back(log()->toPlainText());
    messages.push_back(text);
  }

  // Shows the window, which initialises it first, as a real start does.
  void Start() { window->show(); }

  QPushButton* button(const char* name) const { return window->findChild<QPushButton*>(QLatin1String(name)); }
  QLineEdit* field(const char* name) const { return window->findChild<QLineEdit*>(QLatin1String(name)); }
  LogPane* log() const { return window->findChild<LogPane*>(QLatin1String(NAME_LOG)); }
  QProgressBar* progress() const { return window->findChild<QProgressBar*>(QLatin1String(NAME_PROGRESS)); }

  // Writes a file into the harness's own folder and returns its path.
  std::string WriteFile(const QString& name, const QByteArray& bytes) {
    const QString path = QDir(m_dir.path()).filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write(bytes);
    return QFile::encodeName(path).toStdString();
  }
  std::string PathOf(const QString& name) const { return QFile::encodeName(QDir(m_dir.path()).filePath(name)).toStdString(); }
  std::string MissingPath() const { return QFile::encodeName(QDir(m_dir.path()).filePath("absent.kvf")).toStdString(); }

  // Chooses the file and waits until the window has taken in what its load
  // thread found; the bound only guards against hanging the suite.
  void LoadChosen(const std::optional<std::string>& path) {
    nextChoice = path;
    button(NAME_LOAD_FILE)->click();
    QVERIFY(QTest::qWaitFor([this] { return !window->IsLoading(); }, 120000));
  }

  // Until the worker is done and the window has shown all it reported; the
  // bound only guards against hanging the suite.
  [[nodiscard]] bool WaitUntilIdle(int boundMs = 120000) {
    return QTest::qWaitFor([this] { return !window->IsUpdateRunning(); }, boundMs);
  }

  // Replies of a machine that takes an image of `length` bytes and reports done.
  void ScriptSuccessfulUpdate(std::uint32_t length, const std::vector<std::string>& messagesFromMachine = {}) {
    ScriptEndlessUpdate(length);
    for (const std::string& text : messagesFromMachine) link().Queue(MessageReply(text));
    link().Queue(DoneReply());
  }

  // Replies of a machine that takes the image and then says nothing more: on
  // its own the update never ends.
  void ScriptEndlessUpdate(std::uint32_t length) {
    link().Queue(AckReply());  // connect
    for (std::uint32_t offset = 0; offset <= length; offset += 496) link().Queue(AckReply());
    link().Queue(AckReply());  // end frame
  }

  std::unique_ptr<CMy4630ROMLOADDlg> window;
  std::optional<std::string> nextChoice;
  QStringList messages;
  std::vector<QWidget*> messageOwners;
  std::vector<bool> ownerShownAtMessage;
  QStringList logAtMessage;  // the log as it read when each message came
  QStringList questions;
  std::vector<bool> saveOffered;            // per failure box
  std::optional<std::string> saveRecordingTo;  // where to save a failure's recording; nothing: not asked
  std::vector<std::string> suggestedNames;
  bool closeAnswer = false;
  int aboutCount = 0;

 private:
  ScriptedLink* m_link = nullptr;
  QTemporaryDir m_dir;
};

// An image of `length` bytes whose first bytes are `tag`.
inline QByteArray ImageBytes(int length, const QByteArray& tag = QByteArray()) {
  QByteArray bytes(length, '\x5A');
  for (int i = 0; i < tag.size() && i < length; ++i) bytes[i] = tag[i];
  return bytes;
}

}  // namespace varnholt::test
