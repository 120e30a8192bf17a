# Cross-compiles for 64-bit Windows with MinGW-w64 (the posix-threads flavour of the GCC cross compiler).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FOLDERVIEW_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FOLDERVIEW_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FOLDERVIEW_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${FOLDERVIEW_MINGW_PREFIX}-windres)

# Headers and libraries come from the cross sysroot only; programs (cmake's own helpers) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${FOLDERVIEW_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets the build run cross-built helpers where it needs to (tests under an emulator).
find_program(FOLDERVIEW_WINE wine)
if(FOLDERVIEW_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FOLDERVIEW_WINE})
endif()
