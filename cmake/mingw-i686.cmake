# Cross-builds traxcomm for 32-bit Windows with MinGW-w64 (Debian's
# g++-mingw-w64-i686): traxcomm.dll, vwdctl.exe, voltwardd.exe and the
# tests, which CTest runs under Wine.
#   cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TRAXCOMM_MINGW_PREFIX i686-w64-mingw32)

# The POSIX threading flavour of the compiler: std::mutex and
# std::condition_variable need it (the win32 flavour lacks them).
find_program(CMAKE_C_COMPILER NAMES ${TRAXCOMM_MINGW_PREFIX}-gcc-posix ${TRAXCOMM_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${TRAXCOMM_MINGW_PREFIX}-g++-posix ${TRAXCOMM_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TRAXCOMM_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TRAXCOMM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(TRAXCOMM_PLATFORM_BACKEND win32 CACHE STRING "The platform backend")
# voltwardd's header-only command-line parser, from the host.
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/windows CACHE PATH "CLI11 for the cross-build")
# vwdctl's header-only JSON library, from the host in the same way.
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/windows CACHE PATH "nlohmann-json for the cross-build")
# Tests and test discovery run the executables under Wine.
find_program(TRAXCOMM_WINE NAMES wine)
if(TRAXCOMM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TRAXCOMM_WINE})
endif()

# No MinGW run-time DLLs beside ours: libgcc, libstdc++ and winpthreads go
# into each binary. Threads reserve what startThread asks for and start with
# 8,192 committed bytes of stack (the executable's header says how much).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Xlinker --stack -Xlinker 1048576,8192")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
# MinGW's own printf family (C99: %zu, %lld), and localtime_r beside
# localtime_s, for the code that formats outside the platform layer.
set(CMAKE_C_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1 -D_POSIX_THREAD_SAFE_FUNCTIONS")
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1 -D_POSIX_THREAD_SAFE_FUNCTIONS")
