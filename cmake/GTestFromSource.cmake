# A cross build has no GoogleTest for its target: it builds Debian's copy of
# the sources (package googletest, /usr/src/googletest) with the cross
# compiler under the names that find_package(GTest) gives.
set(TRAXCOMM_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources, for cross builds")
if(NOT EXISTS ${TRAXCOMM_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "no GoogleTest sources in ${TRAXCOMM_GTEST_SOURCE} (apt-get install googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${TRAXCOMM_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# GoogleTest names its targets GTest::gtest, GTest::gtest_main and
# GTest::gmock itself.
