set(TRAXCOMM_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wno-format-nonliteral)
if(TRAXCOMM_WERROR)
  list(APPEND TRAXCOMM_WARNINGS -Werror)
endif()

# traxcomm_target(NAME): the project's warnings for one target.
function(traxcomm_warnings target)
  target_compile_options(${target} PRIVATE ${TRAXCOMM_WARNINGS})
endfunction()
