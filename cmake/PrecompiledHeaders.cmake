# Precompiled headers for the Windows cross build: mingw's compiler spends
# most of a source's time reading the standard library's and GoogleTest's
# headers, so each is read once per build and shared by every target that
# compiles with the same options. Linux builds are left as they are.

# varnholt_use_precompiled(target FROM pch_target): target's C++ sources start
# from pch_target's precompiled header. A source the header does not fit
# (other options) still compiles, reading the headers itself, and says so
# (-Winvalid-pch, never an error). ccache keeps such compiles only when told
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

# The C++ targets defined in DIR and its subfolders, into OUT.
function(varnholt_cxx_targets_under dir out)
  set(found "")
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(sources ${target} SOURCES)
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$" AND sources MATCHES "\\.cpp(;|$)")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    varnholt_cxx_targets_under("${subdir}" more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Called once every folder is read: the project's own libraries and programs
# in src/ share the standard headers they include most.
function(varnholt_share_src_precompiled)
  varnholt_precompiled_target(varnholt_src_pch HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstring> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread> <utility>
    <variant> <vector>)
  varnholt_warnings(varnholt_src_pch)
  get_property(subdirs DIRECTORY "${PROJECT_SOURCE_DIR}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    if(subdir MATCHES "^${PROJECT_SOURCE_DIR}/src/")
      varnholt_cxx_targets_under("${subdir}" targets)
      foreach(target IN LISTS targets)
        varnholt_use_precompiled(${target} FROM varnholt_src_pch)
      endforeach()
    endif()
  endforeach()
endfunction()

if(WIN32)
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL varnholt_share_src_precompiled)
endif()
