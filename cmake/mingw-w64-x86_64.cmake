# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which
# std::thread and std::mutex need). The libraries come from scripts/windows-deps: pass their
# cache folder as QUILLTAP_WINDOWS_DEPS (scripts/configure windows does).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUILLTAP_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUILLTAP_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLTAP_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLTAP_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUILLTAP_MINGW})
if(QUILLTAP_WINDOWS_DEPS)
  file(GLOB QUILLTAP_WINDOWS_PREFIXES LIST_DIRECTORIES true ${QUILLTAP_WINDOWS_DEPS}/prefixes/*)
  list(APPEND CMAKE_FIND_ROOT_PATH ${QUILLTAP_WINDOWS_PREFIXES})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
