# Read by cpack before it builds the packages. For the Debian packages: the
# descriptions as given, and the Depends of libnivellum2, computed by
# dpkg-shlibdeps from the built library (see NivellumPackaging.cmake for why
# CPack's own run is off for it).

if(CPACK_GENERATOR STREQUAL "DEB")
  # Each package's description starts with its own synopsis; CPack would put
  # the project's summary before it.
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)

  if(NOT EXISTS "${CPACK_NIVELLUM_LIBRARY_FILE}")
    message(FATAL_ERROR "no library at ${CPACK_NIVELLUM_LIBRARY_FILE}: build first")
  endif()
  # dpkg-shlibdeps wants a debian/control beside it, even an empty one.
  set(work "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/nivellum-shlibdeps")
  file(MAKE_DIRECTORY "${work}/debian")
  file(TOUCH "${work}/debian/control")
  execute_process(COMMAND dpkg-shlibdeps -O "-e${CPACK_NIVELLUM_LIBRARY_FILE}"
    WORKING_DIRECTORY "${work}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE substvars
    ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR NOT substvars MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps on ${CPACK_NIVELLUM_LIBRARY_FILE} failed:\n${errors}")
  endif()
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
