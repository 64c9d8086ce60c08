# Builds the four Debian packages with cpack into a scratch folder, checks
# their control fields, control files and file lists, has lintian check them,
# unpacks them together and runs the tool from the unpacked tree.
#
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DVERSION=... -DHOMEPAGE=... -DLIBDIR=...
#       -DWITH_APP=ON|OFF -DWITH_DOCS=ON|OFF -P DebianPackage.cmake

function(run what out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

function(require_matches what text)
  foreach(pattern IN LISTS ARGN)
    if(NOT text MATCHES "${pattern}")
      message(FATAL_ERROR "${what} does not match '${pattern}':\n${text}")
    endif()
  endforeach()
endfunction()

function(forbid_matches what text)
  foreach(pattern IN LISTS ARGN)
    if(text MATCHES "${pattern}")
      message(FATAL_ERROR "${what} matches '${pattern}':\n${text}")
    endif()
  endforeach()
endfunction()

# A path as dpkg-deb -c lists it (" ./usr/...", links followed by " -> ").
function(listed_pattern path out_var)
  string(REGEX REPLACE "([.+])" "\\\\\\1" escaped ${path})
  set(${out_var} " \\./${escaped}( |\n|$)" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run("cpack" ignored ${CMAKE_COMMAND} -E chdir ${BUILD_DIR}
  cpack -G DEB -B ${WORK_DIR} --config ${BUILD_DIR}/CPackConfig.cmake)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)

set(packages nivellum-tools libnivellum2 libnivellum-dev)
if(WITH_APP)
  list(PREPEND packages nivellum)
endif()
file(GLOB made RELATIVE ${WORK_DIR} ${WORK_DIR}/*.deb)
list(SORT made)
set(expected_files "")
foreach(package IN LISTS packages)
  list(APPEND expected_files ${package}_${VERSION}_${arch}.deb)
endforeach()
list(SORT expected_files)
if(NOT made STREQUAL expected_files)
  message(FATAL_ERROR "cpack made '${made}', expected '${expected_files}'")
endif()

# What each package holds, what it must not, its section, its synopsis and
# its Depends.
set(nivellum_files "")
if(WITH_APP)
  list(APPEND nivellum_files
    usr/bin/nivellum
    usr/share/man/man1/nivellum.1.gz
    usr/share/applications/nivellum.desktop
    usr/share/metainfo/example.nivellum.nivellum.metainfo.xml
    usr/share/icons/hicolor/32x32/apps/nivellum.png
    usr/share/icons/hicolor/48x48/apps/nivellum.png
    usr/share/icons/hicolor/64x64/apps/nivellum.png
    usr/share/icons/hicolor/128x128/apps/nivellum.png)
endif()
# Paths each package must not hold (patterns on the path, links' names only).
set(nivellum_forbidden "libnivellum\\.so" "usr/include" "nivellum-convert")
set(nivellum_section graphics)
set(nivellum_depends "nivellum-tools \\(= ${VERSION}\\)")
if(WITH_APP)
  # Qt's Wayland platform is a plugin that dpkg-shlibdeps cannot find.
  list(APPEND nivellum_depends "libqt6widgets6" "qt6-wayland" "libc6" "libstdc\\+\\+6")
endif()

# The converter without a window system.
set(nivellum-tools_files usr/bin/nivellum-convert usr/share/man/man1/nivellum-convert.1.gz)
set(nivellum-tools_forbidden "libnivellum\\.so" "usr/include" "usr/bin/nivellum( |\n|$)"
  "man1/nivellum\\.1")
set(nivellum-tools_section graphics)
set(nivellum-tools_depends "libpng16-16" "libfreetype6" "libfontconfig1" "libc6" "libstdc\\+\\+6")
set(nivellum-tools_forbidden_depends "qt6" "libqt" "libnivellum")

set(libnivellum2_files usr/${LIBDIR}/libnivellum.so.${VERSION} usr/${LIBDIR}/libnivellum.so.2)
set(libnivellum2_forbidden "libnivellum\\.so( |\n|$)" "usr/bin" "usr/include" "cmake/Nivellum")
set(libnivellum2_section libs)
set(libnivellum2_depends "libpng16-16" "libfreetype6" "libfontconfig1" "libc6" "libstdc\\+\\+6")
if(PRIVATE_LIBPNG)
  # The library, and the programs that link it, carry their own libpng, over
  # their own ISA-L and the system's zlib.
  set(nivellum-tools_depends "zlib1g" "libfreetype6" "libfontconfig1" "libc6" "libstdc\\+\\+6")
  list(APPEND nivellum-tools_forbidden_depends "libpng16-16" "libisal")
  set(libnivellum2_depends "zlib1g" "libfreetype6" "libfontconfig1" "libc6" "libstdc\\+\\+6")
  set(libnivellum2_forbidden_depends "libpng16-16" "libisal")
endif()

set(libnivellum-dev_files
  usr/${LIBDIR}/libnivellum.so
  usr/${LIBDIR}/pkgconfig/nivellum.pc
  usr/include/nivellum/nivellum/Version.h
  usr/include/nivellum/platform/Picture.h
  usr/include/nivellum/platform/Graphics.h
  usr/include/nivellum/bitmap/BMPExtImage.h
  usr/include/nivellum/png/PngImage.h
  usr/include/nivellum/platform/Export.h
  usr/include/nivellum/platform/Exceptions.h
  usr/${LIBDIR}/cmake/Nivellum/NivellumConfig.cmake
  usr/${LIBDIR}/cmake/Nivellum/NivellumConfigVersion.cmake
  usr/${LIBDIR}/cmake/Nivellum/NivellumTargets.cmake)
# The reference: the rules page and a page per class.
if(WITH_DOCS)
  list(APPEND libnivellum-dev_files
    usr/share/doc/libnivellum-dev/html/index.html
    usr/share/doc/libnivellum-dev/html/library_rules.html
    usr/share/doc/libnivellum-dev/html/classnivellum_1_1TPngImage.html
    usr/share/doc/libnivellum-dev/html/classnivellum_1_1ECorruptImage.html
    usr/share/doc-base/libnivellum-dev)
endif()
# The Qt window layer is the program's own, not part of the library's headers.
# Nor are the private headers: the libpng binding, the system backends, text
# rendering, the web build's stand-ins.
set(libnivellum-dev_forbidden "libnivellum\\.so\\.1" "usr/bin" "include/nivellum/platform/forms"
  "include/nivellum/platform/web" "PngBinding\\.h" "BitmapImage\\.h" "SysUtilsBackend\\.h"
  "TextRender\\.h" "Win32Text\\.h" "TemporaryFile\\.h" "PixelMemory\\.h" "BmpWriter\\.h")
set(libnivellum-dev_section libdevel)
set(libnivellum-dev_depends "libnivellum2 \\(= ${VERSION}\\)")

foreach(package IN LISTS packages)
  set(deb ${WORK_DIR}/${package}_${VERSION}_${arch}.deb)

  set(fields
    "Package=${package}"
    "Source=nivellum"
    "Version=${VERSION}"
    "Architecture=${arch}"
    "Section=${${package}_section}"
    "Homepage=${HOMEPAGE}")
  foreach(field IN LISTS fields)
    string(REPLACE "=" ";" pair ${field})
    list(GET pair 0 key)
    list(GET pair 1 expected)
    run("dpkg-deb -f ${key}" value dpkg-deb -f ${deb} ${key})
    string(STRIP "${value}" value)
    if(NOT value STREQUAL expected)
      message(FATAL_ERROR "${package}: ${key}: '${value}', expected '${expected}'")
    endif()
  endforeach()
  run("dpkg-deb -f" control dpkg-deb -f ${deb} Maintainer Description Depends)
  require_matches("${package}'s control fields" "${control}" "Maintainer: [^\n]+ <[^>\n]+@[^>\n]+>")
  string(TOLOWER "${control}" control_lower)
  forbid_matches("${package}'s synopsis" "${control_lower}" "description: ${package}")
  string(REGEX MATCH "Depends: [^\n]*" depends "${control}")
  require_matches("${package}'s Depends" "${depends}" ${${package}_depends})
  forbid_matches("${package}'s Depends" "${depends}" "[ ,]${package}[ ,(]" ${${package}_forbidden_depends})

  # Debian's own files, and the library's shlibs and ldconfig trigger in place
  # of maintainer scripts.
  set(doc usr/share/doc/${package})
  run("dpkg-deb -c" listing dpkg-deb -c ${deb})
  foreach(path IN LISTS ${package}_files ITEMS ${doc}/copyright ${doc}/changelog.gz)
    listed_pattern(${path} pattern)
    require_matches("${package}'s file list" "${listing}" "${pattern}")
  endforeach()
  # Forbidden patterns apply to the paths, not to where links point.
  set(path_patterns "")
  foreach(pattern IN LISTS ${package}_forbidden)
    list(APPEND path_patterns " \\./[^ \n]*${pattern}")
  endforeach()
  forbid_matches("${package}'s file list" "${listing}" ${path_patterns})

  set(control_dir ${WORK_DIR}/control/${package})
  file(MAKE_DIRECTORY ${WORK_DIR}/control)
  run("dpkg-deb -e" ignored dpkg-deb -e ${deb} ${control_dir})
  foreach(script preinst postinst prerm postrm)
    if(EXISTS ${control_dir}/${script})
      message(FATAL_ERROR "${package} has a ${script} script")
    endif()
  endforeach()
  if(package STREQUAL "libnivellum2")
    file(READ ${control_dir}/triggers triggers)
    require_matches("libnivellum2's triggers" "${triggers}" "^activate-noawait ldconfig\n$")
    file(READ ${control_dir}/shlibs shlibs)
    require_matches("libnivellum2's shlibs" "${shlibs}" "^libnivellum 2 libnivellum2 \\(>= ${VERSION}\\)\n$")
  endif()
endforeach()

# Debian's checker: informational tags may remain, errors and warnings not.
execute_process(COMMAND lintian --fail-on error,warning --display-info ${made}
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR report MATCHES "(^|\n)[EW]: ")
  message(FATAL_ERROR "lintian (${status}):\n${report}\n${errors}")
endif()
# A hardened build leaves lintian nothing to say about hardening.
if(HARDENED AND report MATCHES "hardening-no-(bindnow|fortify-functions|relro)")
  message(FATAL_ERROR "lintian finds the build not hardened:\n${report}")
endif()

# Unpacked together anywhere, the programs run.
foreach(package IN LISTS packages)
  run("dpkg-deb -x" ignored dpkg-deb -x ${WORK_DIR}/${package}_${VERSION}_${arch}.deb ${WORK_DIR}/root)
endforeach()
run("the unpacked nivellum-convert" version ${WORK_DIR}/root/usr/bin/nivellum-convert --version)
if(NOT version STREQUAL "nivellum-convert ${VERSION}\n")
  message(FATAL_ERROR "the unpacked tool says '${version}'")
endif()
set(programs nivellum-convert)
if(WITH_APP)
  list(APPEND programs nivellum)
endif()
# The programs carry the library linked in: its internals are theirs, and
# libnivellum.so.2 exports only what the installed headers declare. The
# converter loads no Qt.
foreach(program IN LISTS programs)
  run("ldd ${program}" libraries ldd ${WORK_DIR}/root/usr/bin/${program})
  forbid_matches("the unpacked ${program}'s libraries" "${libraries}" "libnivellum")
endforeach()
run("ldd nivellum-convert" libraries ldd ${WORK_DIR}/root/usr/bin/nivellum-convert)
forbid_matches("the unpacked nivellum-convert's libraries" "${libraries}" "libQt" "libxcb" "libwayland")
