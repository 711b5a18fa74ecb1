# nlohmann-json for the Windows cross-build: the header-only library that
# Debian's nlohmann-json3-dev puts in /usr/include/nlohmann, seen through a
# directory of its own so that no other host header reaches the MinGW
# compiler.
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(_json_headers ${CMAKE_BINARY_DIR}/host-headers/nlohmann-json)
  if(NOT EXISTS ${_json_headers}/nlohmann)
    file(MAKE_DIRECTORY ${_json_headers})
    file(CREATE_LINK /usr/include/nlohmann ${_json_headers}/nlohmann SYMBOLIC)
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                        INTERFACE_INCLUDE_DIRECTORIES ${_json_headers})
  set(nlohmann_json_FOUND TRUE)
  set(nlohmann_json_VERSION 3.11.2)
endif()
