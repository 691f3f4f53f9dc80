// The system's reason for a failed call, as one sentence for our messages:
// errno and strerror on POSIX, GetLastError and FormatMessageW on Windows.
#pragma once

#include <string>

namespace varnholt::files {

// The calling thread's last error, read at once after the failed call.
int LastSystemError();
std::string SystemErrorText(int code);
// The code for a disk that takes nothing more (ENOSPC, ERROR_DISK_FULL).
int DiskFullError();

}  // namespace varnholt::files
