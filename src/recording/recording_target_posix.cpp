// What a path is, on POSIX: lstat and fstatat, never following a last link.
#include "recording/recording_target.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace varnholt::recording {

namespace {

// The sentence for anything but a regular file.
std::string NotReplaceable(const std::string& path, mode_t mode) {
  // Sorts a path by its mode bits and errno, giving an empty string when a recording may go there.
  // CheckRecordingTarget works from a path and also looks at the parent folder and the image,
  // while CheckReplaceable looks up a name relative to an open folder descriptor.
  const char* what = S_ISLNK(mode)                   ? "a symbolic link"
                     : S_ISFIFO(mode)                ? "a FIFO (named pipe)"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                     : S_ISSOCK(mode)                ? "a socket"
                     : S_ISDIR(mode)                 ? "a folder"
                                                     : "not a regular file";
  return path + " is " + what + ", which a recording never replaces";
}

}  // namespace

std::string CheckRecordingTarget(const std::string& path, const std::string& imagePath) {
  if (path.empty()) return "no file was named for the recording";
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    // ENOENT also comes when a folder on the way is missing, so the parent is examined next to
    // tell a free name from a bad path.
    if (errno != ENOENT) return "cannot check " + path + ": " + std::strerror(errno);
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    struct stat folderInfo {};
    // Here stat does follow links, so a symbolic link to a folder is accepted as the parent.
    const bool there = stat(folder.c_str(), &folderInfo) == 0;
    if (there && S_ISDIR(folderInfo.st_mode)) return {};
    std::string why = path;
    why.append(": its folder ").append(folder);
    return why.append(there ? std::string(" is not a folder") : ": " + std::string(std::strerror(errno)));
  }
  if (!S_ISREG(info.st_mode)) return NotReplaceable(path, info.st_mode);
  struct stat image {};
  // Device and inode together identify a file, so a hard link to the image is caught under another
  // name. If the image cannot be examined, the comparison is skipped.
  if (!imagePath.empty() && stat(imagePath.c_str(), &image) == 0 && image.st_dev == info.st_dev &&
      image.st_ino == info.st_ino)
    return path + " is the image being sent (" + imagePath + "), which a recording never replaces";
  return {};
}

std::string CheckReplaceable(int folderFd, const std::string& name, const std::string& shown) {
  struct stat info {};
  if (fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::string() : "cannot check " + shown + ": " + std::strerror(errno);
  return S_ISREG(info.st_mode) ? std::string() : NotReplaceable(shown, info.st_mode);
}

}  // namespace varnholt::recording
