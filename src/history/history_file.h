// The history file: history.jsonl in the state folder (state_folder.h), one
// record per line, appended by every update from either front end.
#pragma once

#include <string>
#include <vector>

#include "history/history_record.h"

namespace varnholt::history {

inline constexpr char HISTORY_FOLDER_NAME[] = "varnholt-updater";
inline constexpr char HISTORY_FILE_NAME[] = "history.jsonl";

// $XDG_STATE_HOME/varnholt-updater, or ~/.local/state/varnholt-updater when
// XDG_STATE_HOME is unset or not absolute; %LOCALAPPDATA%\Varnholt Updater
// on Windows; empty when none is known.
std::string DefaultHistoryFolder();

// Makes the missing parents (as mkdir -p does) and folder itself (0700 on POSIX).
// Returns why it failed, empty on success.
std::string MakeStateFolders(const std::string& folder);

struct ReadResult {
  std::vector<UpdateRecord> records;  // in the file's order
  std::vector<std::string> warnings;  // one per damaged line, and a file that cannot be read
  bool missing = false;               // no history yet
  bool unreadable = false;            // the file is there but cannot be read
};

class HistoryFile {
 public:
  explicit HistoryFile(std::string folder) : m_folder(std::move(folder)) {}

  const std::string& Folder() const { return m_folder; }
  std::string Path() const;

  // Adds one line with a single write on a file opened for appending only
  // (O_APPEND; FILE_APPEND_DATA on Windows), so that lines from updates
  // running at once never interleave; a line that lands
  // on another one cut short is written once more on a line of its own.
  // Creates the folder (0700) and the file (0600); follows no symbolic link
  // or junction in either, and refuses a file that is not a regular one. Returns why it
  // failed, empty on success.
  std::string Append(const UpdateRecord& record) const;

  // Every record that can be read; a damaged line is skipped with a warning.
  // The folder and the file are taken as Append takes them: never through a
  // symbolic link, and only a regular file (a FIFO would never end).
  ReadResult Read() const;

 private:
  std::string m_folder;
};

}  // namespace varnholt::history
