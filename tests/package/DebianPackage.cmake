# Builds the Debian package with cpack into a scratch folder, checks its control
# fields and file list, unpacks it and runs the tool from the unpacked tree.
#
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DVERSION=... -DHOMEPAGE=... -DWITH_APP=ON|OFF

function(run what out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run("cpack" ignored ${CMAKE_COMMAND} -E chdir ${BUILD_DIR}
  cpack -G DEB -B ${WORK_DIR} --config ${BUILD_DIR}/CPackConfig.cmake)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(deb ${WORK_DIR}/nivellum_${VERSION}_${arch}.deb)
if(NOT EXISTS ${deb})
  file(GLOB made ${WORK_DIR}/*.deb)
  message(FATAL_ERROR "expected ${deb}, cpack made: ${made}")
endif()

# Control fields.
set(fields
  "Package=nivellum"
  "Version=${VERSION}"
  "Architecture=${arch}"
  "Section=graphics"
  "Homepage=${HOMEPAGE}")
foreach(field IN LISTS fields)
  string(REPLACE "=" ";" pair ${field})
  list(GET pair 0 key)
  list(GET pair 1 expected)
  run("dpkg-deb -f ${key}" value dpkg-deb -f ${deb} ${key})
  string(STRIP "${value}" value)
  if(NOT value STREQUAL expected)
    message(FATAL_ERROR "${key}: '${value}', expected '${expected}'")
  endif()
endforeach()
run("dpkg-deb -f" control dpkg-deb -f ${deb} Maintainer Description Depends)
foreach(pattern "Maintainer: [^\n]+ <[^>\n]+@[^>\n]+>" "Description: Nivellum monitor test generator\n "
    "Depends: [^\n]*libpng16-16" "Depends: [^\n]*libfreetype6" "Depends: [^\n]*libfontconfig1"
    "Depends: [^\n]*libc6")
  if(NOT control MATCHES "${pattern}")
    message(FATAL_ERROR "control fields do not match '${pattern}':\n${control}")
  endif()
endforeach()
if(control MATCHES "Depends: [^\n]*nivellum")
  message(FATAL_ERROR "the package depends on itself:\n${control}")
endif()

# Contents: the paths as dpkg-deb lists them ("./usr/..."), links included.
run("dpkg-deb -c" listing dpkg-deb -c ${deb})
set(required
  usr/bin/nivellum-convert
  usr/lib/libnivellum.so.${VERSION}
  usr/lib/libnivellum.so.1
  usr/lib/libnivellum.so
  usr/include/nivellum/nivellum/Version.h
  usr/include/nivellum/platform/Picture.h
  usr/include/nivellum/platform/Graphics.h
  usr/include/nivellum/bitmap/BMPExtImage.h
  usr/include/nivellum/png/PngImage.h
  usr/lib/cmake/Nivellum/NivellumConfig.cmake
  usr/lib/cmake/Nivellum/NivellumConfigVersion.cmake
  usr/lib/cmake/Nivellum/NivellumTargets.cmake)
if(WITH_APP)
  list(APPEND required
    usr/bin/nivellum
    usr/share/applications/nivellum.desktop
    usr/share/icons/hicolor/32x32/apps/nivellum.png)
endif()
foreach(path IN LISTS required)
  string(REGEX REPLACE "([.+])" "\\\\\\1" escaped ${path})
  if(NOT listing MATCHES " \\./${escaped}( |\n|$)")
    message(FATAL_ERROR "${path} is missing from the package:\n${listing}")
  endif()
endforeach()
# The Qt window layer is the program's own, not part of the library's headers.
if(listing MATCHES "include/nivellum/platform/forms")
  message(FATAL_ERROR "the window layer's headers are in the package:\n${listing}")
endif()

# Unpacked anywhere, the tool finds the library beside it.
run("dpkg-deb -x" ignored dpkg-deb -x ${deb} ${WORK_DIR}/root)
run("the unpacked nivellum-convert" version ${WORK_DIR}/root/usr/bin/nivellum-convert --version)
if(NOT version STREQUAL "nivellum-convert ${VERSION}\n")
  message(FATAL_ERROR "the unpacked tool says '${version}'")
endif()
run("ldd" libraries ldd ${WORK_DIR}/root/usr/bin/nivellum-convert)
if(NOT libraries MATCHES "libnivellum\\.so\\.1 => ${WORK_DIR}/root/usr/bin/\\.\\./lib/libnivellum\\.so\\.1")
  message(FATAL_ERROR "the unpacked tool does not load its own library:\n${libraries}")
endif()
