// Whether a file asked for may take a recording: only a regular file, or a
// name not taken yet, is ever replaced, and never the image being sent.
#pragma once

#include <string>

namespace varnholt::files {
class Folder;
}

namespace varnholt::recording {

// Empty when a recording may go to path; otherwise one sentence that names
// path and says why not: a symbolic link (or junction), a FIFO, a device,
// a socket, a folder, or the same file as imagePath (by identity, whatever the name).
// A path not there yet is fine when its folder is.
std::string CheckRecordingTarget(const std::string& path, const std::string& imagePath);

// The same for a name in an open folder, as the recorder checks it again at
// write time: empty when missing or a regular file. shown names it for people.
std::string CheckReplaceable(const files::Folder& folder, const std::string& name, const std::string& shown);

}  // namespace varnholt::recording
