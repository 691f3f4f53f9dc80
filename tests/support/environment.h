// The test process's surroundings on POSIX and Windows: setting and clearing
// environment variables, and its own id for names no other run takes.
#pragma once

#include <cstdlib>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace varnholt::test {

#ifdef _WIN32
inline void SetEnvironment(const char* name, const char* value) { _putenv_s(name, value); }
// An empty value removes the variable on Windows.
inline void ClearEnvironment(const char* name) { _putenv_s(name, ""); }
inline int ProcessId() { return _getpid(); }
#else
inline void SetEnvironment(const char* name, const char* value) { setenv(name, value, 1); }
inline void ClearEnvironment(const char* name) { unsetenv(name); }
inline int ProcessId() { return static_cast<int>(getpid()); }
#endif

}  // namespace varnholt::test
