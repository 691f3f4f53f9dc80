# Run by CPack on the staged installer files before makensis: the DLLs lose
# their debug sections (CPack's strip reaches only the programs), and nothing
# imports a DLL that is not shipped or Windows' own.
file(GLOB dlls "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.dll")
if(dlls)
  execute_process(COMMAND ${VARNHOLT_STRIP} --strip-unneeded ${dlls} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot strip the installer's DLLs")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${VARNHOLT_OBJDUMP} -DFOLDER=${CPACK_TEMPORARY_INSTALL_DIRECTORY}
                        -P ${VARNHOLT_IMPORT_CHECK}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installer's files import a DLL it does not ship")
endif()
