set(TRAXCOMM_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wno-format-nonliteral)
# The lock annotations (src/platform/thread_annotations.h) mean something
# only to clang; with another compiler the option does nothing.
if(TRAXCOMM_THREAD_SAFETY AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND TRAXCOMM_WARNINGS -Wthread-safety -Werror=thread-safety)
elseif(TRAXCOMM_THREAD_SAFETY)
  message(WARNING "TRAXCOMM_THREAD_SAFETY needs clang; ${CMAKE_CXX_COMPILER_ID} does not check locks")
endif()
if(TRAXCOMM_WERROR)
  list(APPEND TRAXCOMM_WARNINGS -Werror)
endif()

# traxcomm_target(NAME): the project's warnings for one target.
function(traxcomm_warnings target)
  target_compile_options(${target} PRIVATE ${TRAXCOMM_WARNINGS})
endfunction()
