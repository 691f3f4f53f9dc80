// Setting and clearing environment variables in a test, on POSIX and Windows.
#pragma once

#include <cstdlib>

namespace varnholt::test {

#ifdef _WIN32
inline void SetEnvironment(const char* name, const char* value) { _putenv_s(name, value); }
// An empty value removes the variable on Windows.
inline void ClearEnvironment(const char* name) { _putenv_s(name, ""); }
#else
inline void SetEnvironment(const char* name, const char* value) { setenv(name, value, 1); }
inline void ClearEnvironment(const char* name) { unsetenv(name); }
#endif

}  // namespace varnholt::test
