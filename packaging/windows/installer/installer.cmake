# The Windows installer: what the ZIP holds and the window, installed per
# machine under Program Files by an NSIS installer (CPack, our own script).
# cmake --build build-windows --target windows-installer
#   -> build-windows/varnholt-updater-VERSION-windows-x64-setup.exe
# Included from packaging/windows/CMakeLists.txt, after the ZIP's install rules.
find_program(VARNHOLT_MAKENSIS makensis)
if(NOT VARNHOLT_MAKENSIS)
  # The tests install it: without makensis they would pass by leaving it out.
  set(level STATUS)
  if(VARNHOLT_BUILD_TESTS)
    set(level FATAL_ERROR)
  endif()
  message(${level} "No makensis (Debian package nsis, VARNHOLT_WINDOWS_PACKAGES in scripts/deps.sh): no Windows installer")
  return()
endif()

set(VARNHOLT_INSTALLER_NAME varnholt-updater-${PROJECT_VERSION}-windows-x64-setup)
set(VARNHOLT_INSTALLER ${CMAKE_BINARY_DIR}/${VARNHOLT_INSTALLER_NAME}.exe)
set(VARNHOLT_INSTALLER_WORK ${CMAKE_CURRENT_BINARY_DIR}/installer)
set(VARNHOLT_IMPORT_CHECK ${CMAKE_CURRENT_SOURCE_DIR}/check_imports.cmake)

# The window is in the ZIP's files; the Start menu entry opens it.
set(VARNHOLT_NSIS_WINDOW_DEFINE "")
if(TARGET varnholt-updater)
  set(VARNHOLT_NSIS_WINDOW_DEFINE "!define WINDOW_PROGRAM \"$<TARGET_FILE_NAME:varnholt-updater>\"")
endif()
set(VARNHOLT_NSIS_ICON "")
if(EXISTS ${PROJECT_SOURCE_DIR}/data/icons/varnholt-updater.ico)
  set(VARNHOLT_NSIS_ICON ${PROJECT_SOURCE_DIR}/data/icons/varnholt-updater.ico)
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/CPackInstallerConfig.cmake.in
               ${VARNHOLT_INSTALLER_WORK}/CPackInstallerConfig.cmake.in @ONLY)
# Generator expressions (the window's file name) resolved at generation time.
file(GENERATE OUTPUT ${VARNHOLT_INSTALLER_WORK}/CPackInstallerConfig.cmake
     INPUT ${VARNHOLT_INSTALLER_WORK}/CPackInstallerConfig.cmake.in)

add_custom_target(windows-installer
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VARNHOLT_INSTALLER_WORK}/_CPack_Packages ${VARNHOLT_INSTALLER}
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${VARNHOLT_INSTALLER_WORK}/CPackInstallerConfig.cmake
  COMMAND ${CMAKE_COMMAND} -E copy ${VARNHOLT_INSTALLER_WORK}/${VARNHOLT_INSTALLER_NAME}.exe ${VARNHOLT_INSTALLER}
  COMMAND ${CMAKE_COMMAND} -E echo "Windows installer: ${VARNHOLT_INSTALLER}"
  WORKING_DIRECTORY ${VARNHOLT_INSTALLER_WORK}
  VERBATIM)
add_dependencies(windows-installer varnholt-updater-cli)
if(TARGET varnholt-updater)
  add_dependencies(windows-installer varnholt-updater)
endif()
