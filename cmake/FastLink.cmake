# A faster linker for the many test programs, when asked (scripts/test asks):
# lld, when installed; the system's linker otherwise.
option(VARNHOLT_FAST_LINK "Link with lld when it is installed" OFF)

if(VARNHOLT_FAST_LINK)
  find_program(VARNHOLT_LD_LLD ld.lld)
  if(VARNHOLT_LD_LLD AND MINGW AND CMAKE_HOST_UNIX)
    # Debian's mingw-w64 gcc always runs the GNU ld it was built with and
    # ignores -fuse-ld=lld. Its collect2 only passes the arguments on, and
    # lld reads the same ones (-m i386pep picks its Windows side), so a
    # collect2 of ours, found first through -B, runs lld in its place.
    set(lld_dir "${CMAKE_BINARY_DIR}/mingw-lld")
    file(CONFIGURE OUTPUT "${lld_dir}/collect2"
         CONTENT "#!/bin/sh\n# Links with lld in place of GNU ld (cmake/FastLink.cmake).\nexec \"@VARNHOLT_LD_LLD@\" \"$@\"\n"
         @ONLY)
    file(CHMOD "${lld_dir}/collect2" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
    add_link_options("-B${lld_dir}/")
    message(STATUS "Linker: ${VARNHOLT_LD_LLD} (through ${lld_dir}/collect2)")
  elseif(VARNHOLT_LD_LLD)
    add_link_options(-fuse-ld=lld)
    message(STATUS "Linker: ${VARNHOLT_LD_LLD}")
  endif()
endif()
