# The Windows build (cross-compiled with cmake/toolchain-mingw64.cmake):
# included from the top-level CMakeLists.txt after the library's sources.

# The picture formats register themselves from static initialisers in
# png/PngGraphic.cpp (which also registers "BMP"). Nothing calls into that
# object, so a plain static link would drop it together with the
# registrations; every program takes the whole library instead.
target_link_options(nivellum INTERFACE
  "LINKER:--whole-archive" "$<TARGET_FILE:nivellum>" "LINKER:--no-whole-archive")

# The window layer's Win32 backend and the program, once they are in the tree.
if(NIVELLUM_BUILD_APP AND EXISTS ${PROJECT_SOURCE_DIR}/platform/forms/FormsWin32.cpp)
  add_subdirectory(platform/forms)
  add_subdirectory(app)
endif()

# GoogleTest built from Debian's sources (package googletest) with the cross
# compiler: Debian ships no MinGW build of it.
macro(nivellum_windows_gtest)
  set(NIVELLUM_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${NIVELLUM_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endmacro()
