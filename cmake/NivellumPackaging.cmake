# Install layout of the library, its CMake package, and the Debian package.
# Included last from the top-level CMakeLists.txt, after every target exists.

include(CMakePackageConfigHelpers)

set(NIVELLUM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Nivellum)

install(TARGETS nivellum EXPORT NivellumTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# Headers keep the paths the sources use ("platform/Picture.h",
# "nivellum/Version.h") below include/nivellum, the target's install include
# directory. The window layer needs Qt and stays out.
foreach(dir platform bitmap png)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nivellum/${dir}
    FILES_MATCHING PATTERN "*.h"
    PATTERN "forms" EXCLUDE)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/generated/nivellum/Version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nivellum/nivellum)

install(EXPORT NivellumTargets
  NAMESPACE Nivellum::
  FILE NivellumTargets.cmake
  DESTINATION ${NIVELLUM_CMAKE_DIR})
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
  DESTINATION ${NIVELLUM_CMAKE_DIR})

# ---------------------------------------------------------------------------
# `cpack -G DEB` in the build directory: one package with the program, the
# tool, the desktop entry and icon, the library, its headers and its CMake
# package.

# The card's author, reached at the project's web address.
string(REGEX REPLACE "^https?://([^/]+).*$" "\\1" NIVELLUM_HOMEPAGE_HOST "${PROJECT_HOMEPAGE_URL}")
set(NIVELLUM_MAINTAINER "Velmorin <packages@${NIVELLUM_HOMEPAGE_HOST}>"
  CACHE STRING "Maintainer of the Debian package")

set(CPACK_PACKAGE_NAME nivellum)
set(CPACK_PACKAGE_VENDOR "Velmorin")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "Shows a 400 x 450 grey test card for judging a monitor's black level and
white level, and writes it as grey.png and grey.bmp when its window closes.
Includes nivellum-convert, a PNG and BMP converter, and the image library
libnivellum with its headers and CMake package.")
set(CPACK_PACKAGE_HOMEPAGE_URL "${PROJECT_HOMEPAGE_URL}")
set(CPACK_PACKAGE_CONTACT "${NIVELLUM_MAINTAINER}")
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NIVELLUM_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs find libnivellum in the package itself; an shlibs file and the
# ldconfig trigger come with a shared library installed in the system path.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_GENERATOR DEB)

include(CPack)
