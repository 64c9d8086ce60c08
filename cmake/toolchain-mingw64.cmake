# Cross-compiles the Windows programs on Debian with MinGW-w64 (64-bit).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DNIVELLUM_WINDOWS_PREFIX=<prefix holding libpng> ...
# The posix thread model: the default win32 model of GCC 12 has no std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NIVELLUM_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NIVELLUM_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NIVELLUM_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${NIVELLUM_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${NIVELLUM_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${NIVELLUM_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "Ranlib")

# Libraries and headers come from the MinGW sysroot and our own prefix (libpng
# built from Debian's source), never from the build machine; programs do.
set(CMAKE_FIND_ROOT_PATH /usr/${NIVELLUM_MINGW_TRIPLET})
if(DEFINED NIVELLUM_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${NIVELLUM_WINDOWS_PREFIX})
elseif(DEFINED ENV{NIVELLUM_WINDOWS_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{NIVELLUM_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static archives only, so that libz.a wins over the import library libz.dll.a
# and each program imports system DLLs alone.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# ctest and custom commands run the cross-built programs under Wine, through
# a wrapper that keeps Wine off their pipes.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run.sh)
