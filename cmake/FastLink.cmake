# A faster linker for the many test programs, when asked (scripts/test asks):
# lld, when installed; the system's linker otherwise.
option(VARNHOLT_FAST_LINK "Link with lld when it is installed" OFF)

if(VARNHOLT_FAST_LINK)
  find_program(VARNHOLT_LD_LLD ld.lld)
  if(VARNHOLT_LD_LLD)
    add_link_options(-fuse-ld=lld)
    message(STATUS "Linker: ${VARNHOLT_LD_LLD}")
  endif()
endif()
