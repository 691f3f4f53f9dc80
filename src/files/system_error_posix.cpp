// The system's reason for a failure on POSIX.
#include "files/system_error.h"

#include <cerrno>
#include <cstring>

namespace varnholt::files {

int LastSystemError() { return errno; }

std::string SystemErrorText(int code) { return std::strerror(code); }

int DiskFullError() { return ENOSPC; }

}  // namespace varnholt::files
