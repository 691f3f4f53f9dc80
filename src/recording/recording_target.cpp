// What a path is, asked without following a last link, on any platform.
#include "recording/recording_target.h"

#include "files/folder.h"
#include "files/native_path.h"

namespace varnholt::recording {

namespace {

// The sentence for anything but a regular file.
std::string NotReplaceable(const std::string& path, files::EntryKind kind) {
  // Answers with an empty string when the target may be used and a sentence when it may not.
  // CheckRecordingTarget asks for the path's kind first: a missing name moves the question to its
  // parent folder, and a regular file is then compared with the image. CheckReplaceable sorts the
  // kinds of a name inside an open folder, without the image comparison.
  return path + " is " + files::Describe(kind) + ", which a recording never replaces";
}

}  // namespace

std::string CheckRecordingTarget(const std::string& path, const std::string& imagePath) {
  if (path.empty()) return "no file was named for the recording";
  std::string why;
  const files::EntryKind kind = files::KindOfPath(path, why);
  if (kind == files::EntryKind::Unknown) return "cannot check " + path + ": " + why;
  if (kind == files::EntryKind::Missing) {
    const std::string parent = files::Utf8Of(files::PathOf(path).parent_path());
    // A bare name such as "run.jsonl.gz" has an empty parent, which stands for the current folder.
    const std::string folder = parent.empty() ? std::string(".") : parent;
    const files::Folder::Opened opened = files::Folder::Open(folder, true);
    if (opened.folder) return {};
    why = path;
    why.append(": its folder ").append(folder);
    return opened.error.kind == files::FileError::Kind::NotFolder ? why.append(" is not a folder")
                                                                  : why.append(": ").append(opened.error.why);
  }
  if (kind != files::EntryKind::Regular) return NotReplaceable(path, kind);
  const std::optional<files::FileId> target = files::IdOfPath(path);
  // Two empty optionals compare equal, so without the test of target two failed lookups would pass
  // for the same file.
  if (!imagePath.empty() && target && files::IdOfPath(imagePath) == target)
    return path + " is the image being sent (" + imagePath + "), which a recording never replaces";
  return {};
}

std::string CheckReplaceable(const files::Folder& folder, const std::string& name, const std::string& shown) {
  std::string why;
  const files::EntryKind kind = folder.KindOf(name, why);
  if (kind == files::EntryKind::Missing || kind == files::EntryKind::Regular) return {};
  if (kind == files::EntryKind::Unknown) return "cannot check " + shown + ": " + why;
  return NotReplaceable(shown, kind);
}

}  // namespace varnholt::recording
