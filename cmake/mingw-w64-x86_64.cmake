# Cross-building the Windows programs on Debian with mingw-w64.
# The -posix compilers: the default (win32 thread model) ones lack
# std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TIDE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TIDE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TIDE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TIDE_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TIDE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe each: no libstdc++/winpthread DLLs to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs the test programs (and test discovery) under wine, with the
# private prefix and code page 950 that build-windows.sh prepares.
get_filename_component(TIDE_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${TIDE_SOURCE_ROOT}/scripts/wine-run.sh")
