# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread model, which
# std::thread and std::mutex need). The libraries built for Windows (OpenSSL, zstd) live under
# KORVAT_WIN_DEPS, which ./dev win fills once per build tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_triplet}-windres)
set(CMAKE_AR ${_triplet}-gcc-ar-posix)
set(CMAKE_RANLIB ${_triplet}-gcc-ranlib-posix)

if(NOT KORVAT_WIN_DEPS AND DEFINED ENV{KORVAT_WIN_DEPS})
  set(KORVAT_WIN_DEPS $ENV{KORVAT_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${_triplet} ${KORVAT_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(KORVAT_WIN_DEPS)
  # pkg-config must see only the Windows builds, never the host's .pc files.
  set(ENV{PKG_CONFIG_LIBDIR} ${KORVAT_WIN_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Programs run under Wine where the build runs them (test discovery, ctest).
# Debian keeps the 64-bit loader itself in /usr/lib/wine; /usr/bin/wine may want the 32-bit one.
find_program(KORVAT_WINE NAMES wine64 wine PATHS /usr/lib/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVAT_WINE})
