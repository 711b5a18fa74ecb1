# CLI11 for the Windows cross-build: the header-only library that Debian's
# libcli11-dev puts in /usr/include/CLI, seen through a directory of its own
# so that no other host header reaches the MinGW compiler.
if(NOT TARGET CLI11::CLI11)
  set(_cli11_headers ${CMAKE_BINARY_DIR}/host-headers/cli11)
  if(NOT EXISTS ${_cli11_headers}/CLI)
    file(MAKE_DIRECTORY ${_cli11_headers})
    file(CREATE_LINK /usr/include/CLI ${_cli11_headers}/CLI SYMBOLIC)
  endif()
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_cli11_headers})
  set(CLI11_FOUND TRUE)
endif()
