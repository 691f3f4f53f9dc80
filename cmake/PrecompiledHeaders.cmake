# Precompiled headers, for the Windows cross build's test programs: mingw's
# compiler spends seconds of each test source reading GoogleTest's and the
# standard library's headers (about a sixth of the source's time). The
# project's own sources gain too little from it to be worth a header.

# varnholt_use_precompiled(target FROM pch_target): target's C++ sources start
# from pch_target's precompiled header. A source the header does not fit
# (other options) still compiles, reading the headers itself, and says so
# (CMake's -Winvalid-pch, kept a warning). ccache keeps such compiles only when told
# that the header's macros and time stamps may be taken as they are.
function(varnholt_use_precompiled target)
  cmake_parse_arguments(ARG "" "FROM" "" ${ARGN})
  if(NOT target STREQUAL ARG_FROM)
    target_precompile_headers(${target} REUSE_FROM ${ARG_FROM})
  endif()
  target_compile_options(${target} PRIVATE -Wno-error=invalid-pch)
  get_target_property(launcher ${target} CXX_COMPILER_LAUNCHER)
  if(launcher MATCHES "ccache" AND NOT launcher MATCHES "CCACHE_SLOPPINESS")
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
                 ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${launcher})
  endif()
endfunction()

# varnholt_precompiled_target(name HEADERS ... LIBS ...): a target that only
# makes the precompiled header of HEADERS (found through LIBS).
function(varnholt_precompiled_target name)
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS" ${ARGN})
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "// Carries a precompiled header; nothing of its own.\n")
  add_library(${name} OBJECT "${source}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
  varnholt_use_precompiled(${name} FROM ${name})
endfunction()
