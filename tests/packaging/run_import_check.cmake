# Runs the import check and holds it to what a row expects: a pass, or a
# failure that names the DLL MISSING.
execute_process(COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${OBJDUMP} -DFILES=${FILES} -DSHIPPED=${SHIPPED} -P ${CHECK}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
message("${out}${err}")
if(MISSING STREQUAL "")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the check failed where every import is shipped or Windows' own")
  endif()
elseif(status EQUAL 0)
  message(FATAL_ERROR "the check passed although ${MISSING} is not shipped")
else()
  string(FIND "${err}" "imports ${MISSING}," at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check failed without naming ${MISSING}")
  endif()
endif()
