# Fails when the symbols that the stub port defines and the port checklist names differ.
#
#   cmake -DNM=<nm> -DLIBRARY=<the stub's archive> -DCHECKLIST=<platform/README.md> -DSTAMP=<file>
#         -P CheckChecklist.cmake
#
# A checklist symbol is the first cell of a row of the checklist's table, in backticks, without the
# namespace `platform::`; a stub's is a symbol that the archive defines for other objects (nm's T, D,
# B and R), demangled. Both are compared by name alone, the parameter list dropped, as a sorted list,
# so that an overload counts once per row.

file(READ ${CHECKLIST} text)
string(FIND "${text}" "\n## The port checklist\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${CHECKLIST}: no section \"The port checklist\"")
endif()
string(SUBSTRING "${text}" ${start} -1 text)
string(SUBSTRING "${text}" 1 -1 text)
string(FIND "${text}" "\n## " end)
string(SUBSTRING "${text}" 0 ${end} text)
string(REGEX MATCHALL "\n\\| `[^`]+` \\|" rows "${text}")
set(listed)
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\n\\| `([^`(]+).*$" "\\1" name "${row}")
  list(APPEND listed "${name}")
endforeach()

execute_process(COMMAND ${NM} -C --defined-only -g ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(defined)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ [TDBR] (.+)$")
    # Square brackets would keep a CMake list from splitting.
    string(REGEX REPLACE "\\[abi:[a-z0-9_]+\\]" "" symbol "${CMAKE_MATCH_1}")
    string(REPLACE "[" "(" symbol "${symbol}")
    string(REPLACE "]" ")" symbol "${symbol}")
    list(APPEND defined "${symbol}")
  endif()
endforeach()
# A constructor or destructor is defined twice (the complete and the base object's), under one name.
list(REMOVE_DUPLICATES defined)
set(stubbed)
foreach(symbol IN LISTS defined)
  string(REGEX REPLACE "\\(.*$" "" symbol "${symbol}")
  string(REGEX REPLACE "^platform::" "" symbol "${symbol}")
  list(APPEND stubbed "${symbol}")
endforeach()

list(SORT listed)
list(SORT stubbed)
if(NOT listed STREQUAL stubbed)
  set(onlyListed ${listed})
  list(REMOVE_ITEM onlyListed ${stubbed})
  set(onlyStubbed ${stubbed})
  list(REMOVE_ITEM onlyStubbed ${listed})
  message(FATAL_ERROR "the port checklist (${CHECKLIST}) and the stub port differ:\n"
                      "  listed, not stubbed: ${onlyListed}\n  stubbed, not listed: ${onlyStubbed}\n"
                      "  listed: ${listed}\n  stubbed: ${stubbed}")
endif()
list(LENGTH listed count)
file(WRITE ${STAMP} "${count} symbols\n")
