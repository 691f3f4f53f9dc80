// What the tests expect of the system, by meaning: the codes a refusal
// carries and a path that names a device, on POSIX and on Windows.
#pragma once

#ifdef _WIN32
namespace varnholt::test {
inline constexpr int MISSING_FILE_CODE = 2;  // ERROR_FILE_NOT_FOUND
inline constexpr int FOLDER_CODE = 336;      // ERROR_DIRECTORY_NOT_SUPPORTED
inline constexpr char DEVICE_PATH[] = "NUL";
// Windows keeps to the zone it is set to and never reads TZ.
inline constexpr bool ZONE_FROM_TZ = false;
// Privacy comes from the folder's access rules, not from mode bits.
inline constexpr bool POSIX_MODES = false;
// Names are UTF-16: bytes that are not UTF-8 name no file.
inline constexpr bool BYTE_NAMES = false;
}  // namespace varnholt::test
#else
#include <cerrno>
namespace varnholt::test {
inline constexpr int MISSING_FILE_CODE = ENOENT;
inline constexpr int FOLDER_CODE = EISDIR;
inline constexpr char DEVICE_PATH[] = "/dev/null";
inline constexpr bool ZONE_FROM_TZ = true;
inline constexpr bool POSIX_MODES = true;
inline constexpr bool BYTE_NAMES = true;
}  // namespace varnholt::test
#endif
