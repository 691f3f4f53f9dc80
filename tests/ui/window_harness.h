// A main window on a scripted link, with its file chooser, message boxes and
// close question answered by the test instead of by a person.
#pragma once

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_link.h"
#include "ui/4630ROMLOADDlg.h"
#include "ui/log_pane.h"

namespace varnholt::test {

class WindowHarness {
 public:
  explicit WindowHarness(int devices) {
    auto link = std::make_unique<ScriptedLink>();
    for (int i = 0; i < devices; ++i) link->AddDevice("machine " + std::to_string(i));
    m_link = link.get();
    window = std::make_unique<CMy4630ROMLOADDlg>(std::move(link));
    window->SetMessageSink([this](QWidget* owner, const QString& text) {
      messageOwners.push_back(owner);
      ownerShownAtMessage.push_back(owner->isVisible());
      messages.push_back(text);
    });
    window->SetFileChooser([this](QWidget*) { return nextChoice; });
    window->SetCloseConfirmer([this](QWidget*, const QString& text) {
      questions.push_back(text);
      return closeAnswer;
    });
    window->SetAboutHandler([this](QWidget*) { ++aboutCount; });
  }

  ScriptedLink& link() { return *m_link; }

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
  std::string MissingPath() const { return QFile::encodeName(QDir(m_dir.path()).filePath("absent.kvf")).toStdString(); }

  void LoadChosen(const std::optional<std::string>& path) {
    nextChoice = path;
    button(NAME_LOAD_FILE)->click();
  }

  // Ticks the way the timer would, until the update ends or the cap is reached.
  void TickUntilIdle(int cap = 10000) {
    for (int i = 0; i < cap && window->IsUpdateRunning(); ++i) window->OnTimer();
  }

  // Replies of a machine that takes an image of `length` bytes and reports done.
  void ScriptSuccessfulUpdate(std::uint32_t length, const std::vector<std::string>& messagesFromMachine = {}) {
    link().Queue(AckReply());  // connect
    for (std::uint32_t offset = 0; offset <= length; offset += 496) link().Queue(AckReply());
    link().Queue(AckReply());  // end frame
    for (const std::string& text : messagesFromMachine) link().Queue(MessageReply(text));
    link().Queue(DoneReply());
  }

  std::unique_ptr<CMy4630ROMLOADDlg> window;
  std::optional<std::string> nextChoice;
  QStringList messages;
  std::vector<QWidget*> messageOwners;
  std::vector<bool> ownerShownAtMessage;
  QStringList questions;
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
