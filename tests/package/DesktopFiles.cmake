# Installs the programs' packages into a scratch prefix and checks what a
# desktop reads from it: the desktop entry (desktop-file-validate, not even a
# hint), the AppStream metadata (appstreamcli, no network), the compressed
# manual pages (man renders them without a warning) and the icons (the
# 32 x 32 one repeated pixel for pixel).
#
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DPYTHON=... -DICON_CHECK=...
#       -DSOURCE_ICON=... -DWITH_APP=ON|OFF -P DesktopFiles.cmake

function(check_quiet what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
    message(FATAL_ERROR "${what} (${status}):\n${out}\n${err}")
  endif()
endfunction()

set(staging ${WORK_DIR}/staging)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
# The program and the converter, which has a package of its own.
foreach(component program tools)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${staging} --component ${component}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install --component ${component} failed (${status}):\n${out}")
  endif()
endforeach()

# Manual pages: gzip files, rendered the way lintian does, warnings on stderr.
set(expected_pages nivellum-convert.1.gz)
if(WITH_APP)
  list(APPEND expected_pages nivellum.1.gz)
endif()
file(GLOB pages RELATIVE ${staging}/share/man/man1 ${staging}/share/man/man1/*)
list(SORT pages)
list(SORT expected_pages)
if(NOT pages STREQUAL expected_pages)
  message(FATAL_ERROR "manual pages '${pages}', expected '${expected_pages}'")
endif()
foreach(page IN LISTS pages)
  set(path ${staging}/share/man/man1/${page})
  file(READ ${path} magic LIMIT 2 HEX)
  if(NOT magic STREQUAL "1f8b")
    message(FATAL_ERROR "${page} is not gzip-compressed")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANROFFSEQ= MANWIDTH=80
      man --warnings -E UTF-8 -l -Tutf8 -Z ${path}
    RESULT_VARIABLE status OUTPUT_VARIABLE rendered ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "" OR NOT rendered MATCHES "NAME")
    message(FATAL_ERROR "man on ${page} (${status}):\n${warnings}")
  endif()
endforeach()

if(NOT WITH_APP)
  return()
endif()

check_quiet("desktop-file-validate"
  desktop-file-validate ${staging}/share/applications/nivellum.desktop)

set(metainfo ${staging}/share/metainfo/example.nivellum.nivellum.metainfo.xml)
execute_process(COMMAND appstreamcli validate --no-net ${metainfo}
  RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE report)
# Infos may remain (the .example domain is not a known one); nothing worse.
if(NOT status EQUAL 0 OR report MATCHES "(^|\n)[EW]: ")
  message(FATAL_ERROR "appstreamcli validate --no-net (${status}):\n${report}")
endif()

check_quiet("icons"
  ${PYTHON} ${ICON_CHECK} ${SOURCE_ICON} ${staging}/share/icons/hicolor 32 48 64 128)
