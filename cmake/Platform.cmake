# What differs between the Linux build and the Windows cross build, decided
# once: VARNHOLT_PLATFORM names the platform files a library compiles
# (thing_posix.cpp or thing_windows.cpp), and the third-party libraries are
# found here under the names the libraries link.
if(WIN32)
  set(VARNHOLT_PLATFORM windows)
else()
  set(VARNHOLT_PLATFORM posix)
endif()

find_package(PkgConfig REQUIRED)

if(NOT WIN32)
  pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
  return()
endif()

# Windows 10 (1809) and later; wide-character Windows functions only.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

# libusb has no mingw-w64 package: built from Debian's source into this build tree.
set(VARNHOLT_LIBUSB_PREFIX "${CMAKE_BINARY_DIR}/libusb-prefix" CACHE PATH "libusb built for Windows")
if(NOT EXISTS "${VARNHOLT_LIBUSB_PREFIX}/lib/libusb-1.0.dll.a")
  execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/windows-libusb" "${CMAKE_BINARY_DIR}"
                  RESULT_VARIABLE libusb_status)
  if(NOT libusb_status EQUAL 0)
    message(FATAL_ERROR "libusb for Windows could not be had: scripts/windows-libusb said why above")
  endif()
endif()
add_library(PkgConfig::LIBUSB SHARED IMPORTED)
set_target_properties(PkgConfig::LIBUSB PROPERTIES
  IMPORTED_LOCATION "${VARNHOLT_LIBUSB_PREFIX}/bin/libusb-1.0.dll"
  IMPORTED_IMPLIB "${VARNHOLT_LIBUSB_PREFIX}/lib/libusb-1.0.dll.a")
# SYSTEM: libusb.h's zero-length arrays are not ours to warn about.
target_include_directories(PkgConfig::LIBUSB SYSTEM INTERFACE "${VARNHOLT_LIBUSB_PREFIX}/include/libusb-1.0")

# Header-only libraries from the host, through a folder that holds only their
# headers: the host's /usr/include is for glibc and never on this path.
set(VARNHOLT_HEADER_ONLY "${CMAKE_BINARY_DIR}/header-only")
file(COPY /usr/include/nlohmann DESTINATION "${VARNHOLT_HEADER_ONLY}")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${VARNHOLT_HEADER_ONLY}")

# Wine finds a program's DLLs beside it: the libraries the programs import
# are copied there, for the tests and for the ZIP.
set(VARNHOLT_RUNTIME_DLLS
  "${VARNHOLT_LIBUSB_PREFIX}/bin/libusb-1.0.dll"
  /usr/x86_64-w64-mingw32/bin/libgcrypt-20.dll
  /usr/x86_64-w64-mingw32/bin/libgpg-error-0.dll)
file(COPY ${VARNHOLT_RUNTIME_DLLS} DESTINATION "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
# zlib's licence allows it inside the programs: one DLL fewer to ship.
set(ZLIB_USE_STATIC_LIBS ON)
