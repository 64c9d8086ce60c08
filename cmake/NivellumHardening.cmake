# Debian's hardening flags, as dpkg-buildflags gives them with every hardening
# feature on: _FORTIFY_SOURCE, the stack protector, format checks, and relro
# with immediate binding (-z now). Optimisation and debug flags stay the build
# type's, so that a hardened build differs from a plain one only in the checks.
#
# Left out where they do not apply: sanitizer builds (the sanitizers check what
# the fortified functions would, and intercept them), Windows cross builds, and
# machines without dpkg-buildflags.
option(NIVELLUM_HARDEN "Build with Debian's hardening flags (dpkg-buildflags)" ON)

function(nivellum_dpkg_buildflags variable kind)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${NIVELLUM_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${status})")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # The build type chooses optimisation and debug information; prefix maps
  # would tie the flags to this checkout.
  list(FILTER flags EXCLUDE REGEX "^-O|^-g|^-f(file|debug|macro)-prefix-map=")
  set(${variable} "${flags}" PARENT_SCOPE)
endfunction()

set(NIVELLUM_HARDENING_FLAGS "")
set(NIVELLUM_HARDENED OFF)
# Sanitizers, whether ours or those of a project that includes this one (the
# fuzz targets), come in as compile options before this point.
get_directory_property(nivellum_inherited_options COMPILE_OPTIONS)
if(NIVELLUM_HARDEN AND NOT WIN32 AND NOT NIVELLUM_SANITIZE AND NOT NIVELLUM_SANITIZE_THREAD
   AND NOT nivellum_inherited_options MATCHES "-fsanitize")
  find_program(NIVELLUM_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NIVELLUM_DPKG_BUILDFLAGS)
    nivellum_dpkg_buildflags(hardening_cppflags CPPFLAGS)
    nivellum_dpkg_buildflags(hardening_cxxflags CXXFLAGS)
    nivellum_dpkg_buildflags(hardening_ldflags LDFLAGS)
    foreach(flag IN LISTS hardening_cppflags)
      if(flag MATCHES "^-D_FORTIFY_SOURCE")
        # glibc's fortified functions need an optimised build and warn without
        # one.
        add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
      else()
        add_compile_options(${flag})
      endif()
    endforeach()
    add_compile_options(${hardening_cxxflags})
    add_link_options(${hardening_ldflags})
    set(NIVELLUM_HARDENING_FLAGS ${hardening_cppflags} ${hardening_cxxflags} ${hardening_ldflags})
    set(NIVELLUM_HARDENED ON)
    message(STATUS "Hardening flags: ${NIVELLUM_HARDENING_FLAGS}")
  else()
    message(WARNING "dpkg-buildflags not found (package dpkg-dev): building without hardening flags")
  endif()
endif()
