# Checks that every DLL the given programs and DLLs import is shipped beside
# them or is part of Windows itself, so that the ZIP never fails on a PC with
# "a DLL was not found".
# cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DFOLDER=DIR -P check_imports.cmake
#   every .exe and .dll in DIR, against the DLLs in DIR
# cmake -DOBJDUMP=... "-DFILES=a.exe;b.dll" "-DSHIPPED=b.dll;c.dll" -P check_imports.cmake
#   the files given, against the DLL names given
cmake_minimum_required(VERSION 3.25)

if(NOT OBJDUMP)
  message(FATAL_ERROR "check_imports: OBJDUMP is not set")
endif()
if(FOLDER)
  file(GLOB FILES LIST_DIRECTORIES false "${FOLDER}/*.exe" "${FOLDER}/*.dll")
  file(GLOB shipped_paths LIST_DIRECTORIES false "${FOLDER}/*.dll")
  set(SHIPPED "")
  foreach(path IN LISTS shipped_paths)
    get_filename_component(name "${path}" NAME)
    list(APPEND SHIPPED "${name}")
  endforeach()
endif()
if(NOT FILES)
  message(FATAL_ERROR "check_imports: no program to check (FOLDER or FILES)")
endif()

# Windows 10 1809 and later has these; the api-ms-win-* sets are its own
# forwarders. Names compare without case, as Windows' loader does.
set(windows_dlls
  advapi32.dll bcrypt.dll cfgmgr32.dll comctl32.dll comdlg32.dll crypt32.dll
  gdi32.dll kernel32.dll msvcrt.dll ntdll.dll ole32.dll oleaut32.dll
  setupapi.dll shell32.dll shlwapi.dll ucrtbase.dll user32.dll userenv.dll
  winusb.dll ws2_32.dll)
string(TOLOWER "${SHIPPED}" shipped)

set(missing "")
foreach(file IN LISTS FILES)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "check_imports: ${file} does not exist")
  endif()
  execute_process(COMMAND "${OBJDUMP}" -p "${file}"
                  OUTPUT_VARIABLE dump ERROR_VARIABLE dump_error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "check_imports: ${OBJDUMP} cannot read ${file}: ${dump_error}")
  endif()
  get_filename_component(file_name "${file}" NAME)
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
  foreach(line IN LISTS imports)
    string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" key)
    if(key IN_LIST windows_dlls OR key IN_LIST shipped OR key MATCHES "^api-ms-win-")
      continue()
    endif()
    list(APPEND missing "${file_name} imports ${dll}, which is neither shipped nor part of Windows")
  endforeach()
endforeach()

if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "DLLs missing from the package:\n  ${text}")
endif()
list(LENGTH FILES count)
message(STATUS "check_imports: every DLL that ${count} programs and DLLs import is shipped or part of Windows")
