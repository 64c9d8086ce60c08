# Windows packages (target windows_packages, made by scripts/windows.sh):
#   nivellum-<version>-win64.zip        one folder nivellum-<version>-win64/
#                                       with the programs, README.txt and the
#                                       licences of Nivellum, libpng and zlib
#   nivellum-<version>-win64-setup.exe  NSIS installer: for everyone or for
#                                       the user alone, Start-menu shortcut,
#                                       Apps-list entry, optional PATH,
#                                       uninstaller; /S for silent
# The program nivellum.exe and its console twin nivellum.com go in whenever
# this build has them.
set(windows_programs $<TARGET_FILE:nivellum-convert>)
set(windows_program_targets nivellum-convert)
if(TARGET nivellum_program)
  list(PREPEND windows_programs $<TARGET_FILE:nivellum_program> $<TARGET_FILE:nivellum_console>)
  list(APPEND windows_program_targets nivellum_program nivellum_console)
endif()
find_program(NIVELLUM_MINGW_STRIP x86_64-w64-mingw32-strip REQUIRED)
# Left by scripts/windows/build-libpng.sh beside the library it built.
set(NIVELLUM_LIBPNG_LICENSE ${NIVELLUM_WINDOWS_PREFIX}/LICENSE-libpng.txt CACHE FILEPATH
  "libpng's licence")
set(NIVELLUM_ZLIB_LICENSE /usr/share/doc/libz-mingw-w64-dev/copyright CACHE FILEPATH
  "zlib's licence as Debian ships it")
# "|" rather than ";": a list would come apart into several arguments.
string(JOIN "|" windows_programs ${windows_programs})
add_custom_target(windows_packages
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DVERSION=${PROJECT_VERSION}
    -DHOMEPAGE=${PROJECT_HOMEPAGE_URL}
    "-DPROGRAMS=${windows_programs}"
    -DLIBPNG_LICENSE=${NIVELLUM_LIBPNG_LICENSE}
    -DZLIB_LICENSE=${NIVELLUM_ZLIB_LICENSE}
    -DSTRIP=${NIVELLUM_MINGW_STRIP}
    -P ${PROJECT_SOURCE_DIR}/cmake/windows/MakePackages.cmake
  DEPENDS ${windows_program_targets}
  BYPRODUCTS ${PROJECT_BINARY_DIR}/nivellum-${PROJECT_VERSION}-win64.zip
    ${PROJECT_BINARY_DIR}/nivellum-${PROJECT_VERSION}-win64-setup.exe
  VERBATIM)
