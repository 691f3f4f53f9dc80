# The distribution's hardening flags, as Debian builds its own packages:
# fortified functions, stack protector, RELRO and BIND_NOW. PIE is the
# compiler's default on Debian. Sanitizer and fuzzer builds go without.
option(VARNHOLT_HARDENING "Build with the distribution's hardening flags (dpkg-buildflags)" ON)

# Windows: address-space randomisation and no-execute data, as the system's
# own programs; the stack protector there would need one more DLL.
if(VARNHOLT_HARDENING AND WIN32)
  add_link_options(-Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
elseif(VARNHOLT_HARDENING AND NOT VARNHOLT_SANITIZE AND NOT VARNHOLT_SANITIZE_THREAD AND NOT VARNHOLT_FUZZ)
  find_program(VARNHOLT_DPKG_BUILDFLAGS dpkg-buildflags)
  set(varnholt_compile_flags "")
  set(varnholt_link_flags "")
  if(VARNHOLT_DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      # From the source folder, so that its file-prefix-map names our sources.
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${VARNHOLT_DPKG_BUILDFLAGS} --get ${kind}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      if(kind STREQUAL "LDFLAGS")
        list(APPEND varnholt_link_flags ${flags})
      else()
        list(APPEND varnholt_compile_flags ${flags})
      endif()
    endforeach()
  else()
    set(varnholt_compile_flags -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security)
    set(varnholt_link_flags -Wl,-z,relro -Wl,-z,now)
  endif()
  # The build type chooses optimisation and debug information.
  list(FILTER varnholt_compile_flags EXCLUDE REGEX "^-O|^-g$")
  # Fortified functions need an optimised build, and warn without one.
  if(CMAKE_BUILD_TYPE STREQUAL "" OR CMAKE_BUILD_TYPE STREQUAL "Debug")
    list(FILTER varnholt_compile_flags EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
  endif()
  add_compile_options(${varnholt_compile_flags})
  add_link_options(${varnholt_link_flags})
  message(STATUS "Hardening: ${varnholt_compile_flags} ${varnholt_link_flags}")
endif()
