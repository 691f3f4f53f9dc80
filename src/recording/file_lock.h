// Advisory locks on files being written, so that another run can tell a
// file still being written from one a killed run left behind.
#pragma once

namespace varnholt::recording {

// Takes the exclusive lock without waiting; false when another open of the
// file holds it (or locks are not to be had).
bool TryLockFile(int fd);
void UnlockFile(int fd);

}  // namespace varnholt::recording
