cmake_policy(SET CMP0057 NEW)
# Generates, from the tables in docs/result-codes.md, the C++ table of result
# codes and their meanings for the command-line client and the header that
# names every code for the sources, so that the code, the client and the docs
# never differ.
#   cmake -DIN=docs/result-codes.md -DEVENTS=docs/event-codes.md
#         -DOUT=result_codes.inc -DHEADER=codes.h -P ResultCodes.cmake
#
# Each row is | codes | names | where | meaning |. Its source is the section
# the row stands in: rows before any "## " heading are the library's own
# results (kLibrary), rows under a heading that names "server" are those a
# server sends in its replies (kServer), rows under any other heading are the
# device reply conversions (kDevice), which a server passes on as well. The
# rows of EVENTS are event and attribute codes: they are named in the
# header, but are no results, so the table of results leaves them out.
# The code cell may name one code, a list ("53, 80, 81") or ranges
# ("14 to 21, 26, 35"); every code it covers gets the row's meaning. Two rows
# of one section for the same code are joined with "; ".
# The names cell holds `kName`s separated by commas: for a row of one code,
# every name stands for it; for a row of several codes, one name per code in
# order. A name stands for one number wherever it appears.
# One list of lines: the result tables, then (after "@events") the events.
file(READ ${IN} text)
if(EVENTS)
  file(READ ${EVENTS} events)
  string(APPEND text "\n@events\n${events}")
endif()
file(WRITE ${OUT}.all "${text}")
file(STRINGS ${OUT}.all lines)
set(source kLibrary)
set(keys "")
set(names "")
set(header_body "")
foreach(line IN LISTS lines)
  if(line STREQUAL "@events")
    set(source kEvent)
    continue()
  endif()
  if(line MATCHES "^##? ")
    if(source STREQUAL "kEvent")
    elseif(line MATCHES "^# ")
      continue()
    elseif(line MATCHES "[Ss]erver")
      set(source kServer)
    else()
      set(source kDevice)
    endif()
    string(REGEX REPLACE "^##? " "" heading "${line}")
    string(APPEND header_body "\n// ${heading}\n")
    continue()
  endif()
  if(NOT line MATCHES "^\\| [0-9]")
    continue()
  endif()
  string(REGEX MATCH "^\\| ([0-9][0-9, to]*) \\| ([^|]*) \\|[^|]*\\| (.*) \\|$" _ "${line}")
  set(cell "${CMAKE_MATCH_1}")
  set(name_cell "${CMAKE_MATCH_2}")
  set(text "${CMAKE_MATCH_3}")
  if(cell STREQUAL "")
    message(FATAL_ERROR "ResultCodes: cannot read the row: ${line}")
  endif()
  string(REPLACE "`" "" text "${text}")
  string(REPLACE "\\|" "|" text "${text}")
  string(REGEX REPLACE " ?\\*\\([^)]*added[^)]*\\)\\*" "" text "${text}")
  string(STRIP "${text}" text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "," ";" parts "${cell}")
  set(codes "")
  foreach(part IN LISTS parts)
    string(STRIP "${part}" part)
    if(part MATCHES "^([0-9]+) to ([0-9]+)$")
      foreach(code RANGE ${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
        list(APPEND codes ${code})
      endforeach()
    elseif(part MATCHES "^[0-9]+$")
      list(APPEND codes ${part})
    else()
      message(FATAL_ERROR "ResultCodes: cannot read the code cell \"${cell}\"")
    endif()
  endforeach()
  # The names: one code with any number of names, or one name per code.
  string(REPLACE "`" "" name_cell "${name_cell}")
  string(REPLACE "," ";" row_names "${name_cell}")
  list(TRANSFORM row_names STRIP)
  list(LENGTH codes code_count)
  list(LENGTH row_names name_count)
  if(name_count EQUAL 0 OR (code_count GREATER 1 AND NOT name_count EQUAL code_count))
    message(FATAL_ERROR "ResultCodes: the row needs one name per code: ${line}")
  endif()
  set(index 0)
  foreach(name IN LISTS row_names)
    if(NOT name MATCHES "^k[A-Z][A-Za-z0-9]*$")
      message(FATAL_ERROR "ResultCodes: \"${name}\" is no constant name: ${line}")
    endif()
    if(code_count EQUAL 1)
      set(value ${codes})
    else()
      list(GET codes ${index} value)
      math(EXPR index "${index} + 1")
    endif()
    if(name IN_LIST names)
      if(NOT value_${name} EQUAL value)
        message(FATAL_ERROR "ResultCodes: ${name} stands for ${value_${name}} and ${value}")
      endif()
      continue()
    endif()
    list(APPEND names ${name})
    set(value_${name} ${value})
    string(APPEND header_body "inline constexpr int ${name} = ${value};\n")
  endforeach()
  if(source STREQUAL "kEvent")
    continue()
  endif()
  foreach(code IN LISTS codes)
    set(key ${source}_${code})
    if(key IN_LIST keys)
      string(APPEND text_${key} "; ${text}")
    else()
      list(APPEND keys ${key})
      set(text_${key} "${text}")
    endif()
  endforeach()
endforeach()
set(body "")
foreach(key IN LISTS keys)
  string(REGEX MATCH "^(k[A-Za-z]+)_([0-9]+)$" _ "${key}")
  string(APPEND body "    {ResultSource::${CMAKE_MATCH_1}, ${CMAKE_MATCH_2}, \"${text_${key}}\"},\n")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from docs/result-codes.md; do not edit.\n${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
if(HEADER)
  file(WRITE ${HEADER}.tmp
      "// Generated from docs/result-codes.md and docs/event-codes.md by\n"
      "// cmake/ResultCodes.cmake; do not edit. Every result code and every event or\n"
      "// attribute code with a fixed meaning to the library, by name; the two pages\n"
      "// say what each one means.\n"
      "#ifndef TRAXCOMM_CODES_H_\n#define TRAXCOMM_CODES_H_\n\n"
      "namespace traxcomm {\nnamespace codes {\n\n"
      "// Results of the library\n${header_body}\n"
      "}  // namespace codes\n}  // namespace traxcomm\n\n#endif  // TRAXCOMM_CODES_H_\n")
  file(COPY_FILE ${HEADER}.tmp ${HEADER} ONLY_IF_DIFFERENT)
endif()
