# Install layout and the Debian packages. Included last from the top-level
# CMakeLists.txt, after every target exists.
#
# Four install components, one Debian package each, as Debian lays out a
# library:
#   program      -> nivellum         the program, desktop entry, icons,
#                                    AppStream metadata, its manual page
#   tools        -> nivellum-tools   nivellum-convert and its manual page
#   library      -> libnivellum2     libnivellum.so.2 and its versioned file
#   development  -> libnivellum-dev  public headers, libnivellum.so, CMake
#                                    package, pkg-config file, reference
# Install rules without a component (app/) fall into `program`, the default
# set in the top-level CMakeLists.txt. A fifth, `documents`, is the licence
# and the changelog of a plain `cmake --install`; the packages carry Debian's
# own forms of both instead.

include(CMakePackageConfigHelpers)

set(NIVELLUM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Nivellum)

install(TARGETS nivellum_shared EXPORT NivellumTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT library
    NAMELINK_COMPONENT development)

# The public headers, and only they: what the shared library exports
# (NIVELLUM_API) is declared here. They keep the paths the sources use
# ("platform/Picture.h", "nivellum/Version.h") below include/nivellum, the
# target's install include directory, so a caller's includes read the same
# in this tree and against the package. Everything else in the tree (the
# window layer, the libpng binding, the system backends, text rendering) is
# private.
foreach(header IN LISTS NIVELLUM_PUBLIC_HEADERS)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nivellum/${dir}
    COMPONENT development)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/generated/nivellum/Version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nivellum/nivellum
  COMPONENT development)

install(EXPORT NivellumTargets
  NAMESPACE Nivellum::
  FILE NivellumTargets.cmake
  DESTINATION ${NIVELLUM_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/NivellumConfig.cmake.in
  ${PROJECT_BINARY_DIR}/NivellumConfig.cmake
  INSTALL_DESTINATION ${NIVELLUM_CMAKE_DIR})
# The major version is the library's SONAME: within it the interface holds.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/NivellumConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/NivellumConfig.cmake
  ${PROJECT_BINARY_DIR}/NivellumConfigVersion.cmake
  DESTINATION ${NIVELLUM_CMAKE_DIR}
  COMPONENT development)

# pkg-config finds the prefix from the file's own place, so the file serves
# any prefix, a staging one included.
file(RELATIVE_PATH NIVELLUM_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" NIVELLUM_PC_TO_PREFIX "${NIVELLUM_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/nivellum.pc.in ${PROJECT_BINARY_DIR}/nivellum.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nivellum.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# ---------------------------------------------------------------------------
# What a desktop expects: manual pages (installed compressed), the desktop
# entry, icons and AppStream metadata.

set(NIVELLUM_APPSTREAM_ID example.nivellum.nivellum)
set(compressed_dir ${PROJECT_BINARY_DIR}/compressed)
set(compressed_files "")
# gzip -n: no name or time stamp inside, so the packages build reproducibly.
function(nivellum_compress source name out_var)
  set(out ${compressed_dir}/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${compressed_dir}/${name}
    COMMAND gzip -9nf ${compressed_dir}/${name}
    DEPENDS ${source}
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

set(man_pages "${PROJECT_SOURCE_DIR}/tools/nivellum-convert.1|tools")
if(NIVELLUM_BUILD_APP)
  list(APPEND man_pages "${PROJECT_SOURCE_DIR}/app/nivellum.1|program")
endif()
foreach(entry IN LISTS man_pages)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 page)
  list(GET entry 1 component)
  get_filename_component(name ${page} NAME)
  nivellum_compress(${page} ${name} gz)
  list(APPEND compressed_files ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()

# The desktop entry and the 32 x 32 icon are installed from app/.
if(NIVELLUM_BUILD_APP)
  install(FILES ${PROJECT_SOURCE_DIR}/app/${NIVELLUM_APPSTREAM_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
    COMPONENT program)
  # The larger icons repeat the 32 x 32 pixels (tools/make_nivellum_icon.py).
  foreach(size 48 64 128)
    install(FILES ${PROJECT_SOURCE_DIR}/app/icons/${size}x${size}/nivellum.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
      COMPONENT program)
  endforeach()
endif()

# ---------------------------------------------------------------------------
# `cpack -G DEB` in the build directory: the three packages.

# The card's author, reached at the project's web address.
string(REGEX REPLACE "^https?://([^/]+).*$" "\\1" NIVELLUM_HOMEPAGE_HOST "${PROJECT_HOMEPAGE_URL}")
set(NIVELLUM_MAINTAINER "Velmorin <packages@${NIVELLUM_HOMEPAGE_HOST}>"
  CACHE STRING "Maintainer of the Debian packages")

set(NIVELLUM_PACKAGE_program nivellum)
set(NIVELLUM_PACKAGE_tools nivellum-tools)
set(NIVELLUM_PACKAGE_library libnivellum${NIVELLUM_SOVERSION})
set(NIVELLUM_PACKAGE_development libnivellum-dev)

# Debian's own files for each package: the machine-readable copyright and the
# changelog (a native package's, so changelog.gz). A plain `cmake --install`
# gets the licence and the changelog as they are, under share/doc/nivellum.
nivellum_compress(${PROJECT_SOURCE_DIR}/cmake/debian/changelog changelog changelog_gz)
list(APPEND compressed_files ${changelog_gz})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT documents)
foreach(component program tools library development)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${changelog_gz}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${NIVELLUM_PACKAGE_${component}}
    COMPONENT ${component}
    EXCLUDE_FROM_ALL)
endforeach()
add_custom_target(nivellum_compressed_files ALL DEPENDS ${compressed_files})

# The library's control files: an shlibs file for the packages built against
# it, and the ldconfig trigger (no maintainer scripts).
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/shlibs.in ${PROJECT_BINARY_DIR}/debian/shlibs @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/triggers ${PROJECT_BINARY_DIR}/debian/triggers COPYONLY)

set(CPACK_PACKAGE_NAME nivellum)
set(CPACK_PACKAGE_VENDOR "Velmorin")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${PROJECT_HOMEPAGE_URL}")
set(CPACK_PACKAGE_CONTACT "${NIVELLUM_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools library development)
if(NIVELLUM_BUILD_APP)
  list(PREPEND CPACK_COMPONENTS_ALL program)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE nivellum)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NIVELLUM_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")

# The descriptions: a synopsis that does not start with the package's name,
# then the long text.
set(library_text
  "The image library under the Nivellum monitor test card: a bitmap class with
a grey palette, a BMP writer and a tolerant BMP loader, a PNG codec over
libpng, and a picture-format registry that loads files by extension.")

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME ${NIVELLUM_PACKAGE_program})
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION
  "monitor test card for black level and white level
Nivellum shows a 400 x 450 grey test card pixel for pixel, for judging a
monitor's black level and white level, and writes it as grey.png and grey.bmp
when its window closes. nivellum --export writes the same files without a
display, for another screen (a television, a phone, a projector) or a script.

Depends on nivellum-tools, whose PNG and BMP converter it used to include.")
# Qt's Wayland platform is a plugin, which dpkg-shlibdeps cannot see; without
# it the program runs through Xwayland, which a scaling compositor blurs. The
# converter came in this package before it had one of its own: the
# dependency keeps it on the machines that had it.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS
  "${NIVELLUM_PACKAGE_tools} (= ${PROJECT_VERSION}), qt6-wayland")

# The converter needs no window system: the library is linked into it, and
# dpkg-shlibdeps finds libpng, FreeType and fontconfig.
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${NIVELLUM_PACKAGE_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "PNG and BMP converter of the Nivellum test card
nivellum-convert converts PNG files to BMP and back, one file or many at once
on threads of their own, and describes a file's header and texts. Every
output is written through a temporary file, so a failed conversion leaves an
earlier file as it was. It needs no window system.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${NIVELLUM_PACKAGE_library})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
  "PNG and BMP image library of the Nivellum test card
${library_text}

This package holds the shared library.")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/debian/shlibs ${PROJECT_BINARY_DIR}/debian/triggers)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${NIVELLUM_PACKAGE_development})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "PNG and BMP image library of the Nivellum test card - development files
${library_text}

This package holds the headers, the CMake package Nivellum::nivellum, the
pkg-config file nivellum.pc and the reference documentation in HTML. The
headers need C++20.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${NIVELLUM_PACKAGE_library} (= ${PROJECT_VERSION})")

# Depends come from dpkg-shlibdeps; the programs carry the library linked in.
# For the library itself, CPack's own shlibdeps run would also
# add ldconfig calls to its maintainer scripts, where Debian wants the trigger:
# cmake/NivellumCPackProject.cmake runs dpkg-shlibdeps on it instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS OFF)
set(CPACK_NIVELLUM_LIBRARY_FILE ${PROJECT_BINARY_DIR}/libnivellum.so.${PROJECT_VERSION})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/NivellumCPackProject.cmake)

include(CPack)
