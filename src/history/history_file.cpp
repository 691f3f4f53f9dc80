// Reading and appending the history file through a folder held open.
#include "history/history_file.h"

#include <sstream>

#include "files/folder.h"
#include "files/native_path.h"
#include "history/state_folder.h"

namespace varnholt::history {

namespace {

std::string Why(const std::string& what, const std::string& path, const files::FileError& error) {
  if (error.kind == files::FileError::Kind::Link) return what + " " + path + ": " + error.why + ", which the history never follows";
  return what + " " + path + ": " + error.why;
}

// The history file, opened for reading or appending in the same guarded way:
// neither our folder nor the file may be a link, and anything but a regular
// file (a FIFO would block us forever, a device may act on being opened) is
// refused before a byte is read or written. On failure nothing is open, with
// why set and error saying what failed.
files::FileHandle OpenHistoryFile(const std::string& folder, const std::string& path, bool append, const char* what,
                                  std::string& why, files::FileError& error) {
  const files::Folder::Opened dir = files::Folder::Open(folder);
  if (!dir.folder) {
    error = dir.error;
    why = Why(what, folder, error);
    return {};
  }
  files::FileHandle file =
      append ? dir.folder->OpenAppend(HISTORY_FILE_NAME, error) : dir.folder->OpenRead(HISTORY_FILE_NAME, error);
  if (!file.IsOpen()) why = Why(what, path, error);
  return file;
}

// One system write per line on a file opened for appending; empty on success.
std::string WriteLine(files::FileHandle& file, const std::string& line, const std::string& path) {
  std::string why;
  return file.WriteAll(line, why) ? std::string() : "cannot write " + path + ": " + why;
}

}  // namespace

std::string DefaultHistoryFolder() { return StateFolder(); }

std::string MakeStateFolders(const std::string& folder) { return files::MakeFolders(folder); }

std::string HistoryFile::Path() const { return files::Utf8Of(files::PathOf(m_folder) / HISTORY_FILE_NAME); }

std::string HistoryFile::Append(const UpdateRecord& record) const {
  if (m_folder.empty() || !files::PathOf(m_folder).is_absolute())
    return std::string("no state folder: ") + NoStateFolderReason();
  std::string why = files::MakeFolders(m_folder);
  if (!why.empty()) return why;
  files::FileError error;
  files::FileHandle file = OpenHistoryFile(m_folder, Path(), true, "cannot open", why, error);
  if (!file.IsOpen()) return why;

  const std::string line = EncodeRecord(record);
  why = WriteLine(file, line, Path());
  if (!why.empty()) return why;
  // A line cut short (a crash, a full disk) must not swallow ours. Only once
  // ours has landed are the bytes before it settled: a look at the end
  // beforehand races with a writer cut off in between. Glued onto a
  // fragment, the line is written again on a line of its own; the glued
  // copy is skipped as damaged with the fragment.
  const std::optional<std::uint64_t> end = file.Position();
  std::uint8_t before = '\n';
  std::string ignored;
  if (end && *end > line.size() && file.ReadAt(*end - line.size() - 1, &before, 1, ignored) == 1 && before != '\n')
    return WriteLine(file, "\n" + line, Path());
  return {};
}

ReadResult HistoryFile::Read() const {
  ReadResult result;
  std::string why;
  files::FileError error;
  files::FileHandle file = OpenHistoryFile(m_folder, Path(), false, "cannot read", why, error);
  if (!file.IsOpen()) {
    result.missing = error.kind == files::FileError::Kind::Missing;
    result.unreadable = !result.missing;
    if (result.unreadable) result.warnings.push_back(why);
    return result;
  }
  std::string text;
  std::uint8_t buffer[65536];
  for (;;) {
    const std::ptrdiff_t n = file.Read(buffer, sizeof buffer, why);
    if (n < 0) {
      result.warnings.push_back("cannot read " + Path() + ": " + why);
      result.unreadable = true;
      break;
    }
    if (n == 0) break;
    text.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  std::istringstream in(text);
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    if (std::optional<UpdateRecord> record = DecodeRecord(line)) {
      result.records.push_back(std::move(*record));
    } else {
      result.warnings.push_back(Path() + " line " + std::to_string(number) + " is damaged; skipped");
    }
  }
  return result;
}

}  // namespace varnholt::history
