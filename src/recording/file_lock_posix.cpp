// The advisory locks on POSIX: flock, held by the open file description.
#include "recording/file_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace varnholt::recording {

bool TryLockFile(int fd) {
  int rc = 0;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void UnlockFile(int fd) { flock(fd, LOCK_UN); }

}  // namespace varnholt::recording
