# Installs the build into a staging prefix, builds the consumer project against
# it with find_package(Nivellum), and once more with the compiler alone through
# pkg-config; converts PNG files with both and has Pillow compare the BMP each
# writes with the PNG.
#
# cmake -DBUILD_DIR=... -DCONSUMER_DIR=... -DWORK_DIR=... -DGENERATOR=...
#       -DCXX=... -DLIBDIR=... -DVERSION=...
#       -DPYTHON=... -DCOMPARE=... -DPNGSUITE=... -DPNG_NAMES=a,b [-DCONSUMER_FLAGS=...]
#       -DSOURCE_DIR=... -DPUBLIC_HEADERS=a;b
#       -P InstalledConsumer.cmake

cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
endfunction()

set(staging ${WORK_DIR}/staging)
set(consumer_build ${WORK_DIR}/consumer)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${staging})

# The licence and the changelog come with a plain install, as they are.
foreach(pair "LICENSE|LICENSE" "changelog|cmake/debian/changelog")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 installed)
  list(GET pair 1 source)
  file(READ ${SOURCE_DIR}/${source} wanted)
  set(path ${staging}/share/doc/nivellum/${installed})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "cmake --install put no ${installed} in share/doc/nivellum")
  endif()
  file(READ ${path} got)
  if(NOT got STREQUAL wanted)
    message(FATAL_ERROR "${path} is not ${source}")
  endif()
endforeach()
# Only the public headers: what the library exports is declared there.
file(GLOB_RECURSE headers RELATIVE ${staging}/include/nivellum ${staging}/include/nivellum/*)
list(SORT headers)
set(public ${PUBLIC_HEADERS} nivellum/Version.h)
list(SORT public)
if(NOT headers STREQUAL public)
  message(FATAL_ERROR "installed headers '${headers}', expected '${public}'")
endif()

# Only the staging prefix may satisfy find_package: no package registry, no
# system prefixes that could hold another copy.
set(isolated
  -DCMAKE_PREFIX_PATH=${staging}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF)
run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${consumer_build}
  -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}" ${isolated})
file(STRINGS ${consumer_build}/CMakeCache.txt found REGEX "^Nivellum_DIR:")
if(NOT found STREQUAL "Nivellum_DIR:PATH=${staging}/${LIBDIR}/cmake/Nivellum")
  message(FATAL_ERROR "the consumer found ${found}, not the staged package")
endif()
run("building the consumer" ${CMAKE_COMMAND} --build ${consumer_build})

# The same consumer through pkg-config, which must find only the staged file
# and take the prefix from where that file lies.
set(pc_env ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_PATH
  PKG_CONFIG_LIBDIR=${staging}/${LIBDIR}/pkgconfig)
execute_process(COMMAND ${pc_env} pkg-config --modversion nivellum
  RESULT_VARIABLE status OUTPUT_VARIABLE pc_version ERROR_VARIABLE pc_error
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config --modversion nivellum: '${pc_version}', expected '${VERSION}'\n${pc_error}")
endif()
execute_process(COMMAND ${pc_env} pkg-config --cflags --libs nivellum
  RESULT_VARIABLE status OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs nivellum failed")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
# ${pcfiledir}/../../.. and the like: compare real paths.
set(resolved "")
foreach(given IN LISTS pc_flags)
  if(given MATCHES "^(-[IL])(.+)$")
    get_filename_component(path "${CMAKE_MATCH_2}" REALPATH)
    list(APPEND resolved "${CMAKE_MATCH_1}${path}")
  endif()
endforeach()
get_filename_component(real_staging "${staging}" REALPATH)
foreach(wanted IN ITEMS "-I${real_staging}/include/nivellum" "-L${real_staging}/${LIBDIR}")
  if(NOT wanted IN_LIST resolved)
    message(FATAL_ERROR "pkg-config gives '${pc_flags}', without ${wanted}")
  endif()
endforeach()
separate_arguments(consumer_flag_list UNIX_COMMAND "${CONSUMER_FLAGS}")
set(pc_consumer ${WORK_DIR}/consumer-pkg-config)
run("building the consumer through pkg-config" ${CXX} -std=c++20 ${consumer_flag_list}
  ${CONSUMER_DIR}/main.cpp -o ${pc_consumer} ${pc_flags} -Wl,-rpath,${staging}/${LIBDIR})

# The package promises its major version only.
set(probe ${WORK_DIR}/probe)
foreach(wanted 1.0 1.3.0.3 2.0 0.9)
  file(WRITE ${probe}/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.25)\nproject(probe CXX)\nfind_package(Nivellum ${wanted} REQUIRED)\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${probe} -B ${probe}/build-${wanted} ${isolated}
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(wanted VERSION_LESS 1.0 OR wanted VERSION_GREATER_EQUAL 2.0)
    set(expected_ok FALSE)
  elseif(wanted VERSION_LESS_EQUAL 1.3.0.3)
    set(expected_ok TRUE)
  endif()
  if(status EQUAL 0)
    set(ok TRUE)
  else()
    set(ok FALSE)
  endif()
  if(NOT ok STREQUAL expected_ok)
    message(FATAL_ERROR "find_package(Nivellum ${wanted}): found ${ok}, expected ${expected_ok}")
  endif()
endforeach()

# RGB and grey files without gAMA, where the codec's gamma handling leaves the
# pixels as Pillow reads them.
string(REPLACE "," ";" names "${PNG_NAMES}")
if(names STREQUAL "")
  message(FATAL_ERROR "no PNG_NAMES to convert")
endif()
foreach(name IN LISTS names)
  set(png ${PNGSUITE}/${name}.png)
  set(bmp ${WORK_DIR}/${name}.bmp)
  run("consumer ${png}" ${consumer_build}/consumer ${png} ${bmp})
  run("comparing ${bmp} with ${png}" ${PYTHON} ${COMPARE} ${png} ${bmp})
  set(pc_bmp ${WORK_DIR}/${name}-pkg-config.bmp)
  run("pkg-config consumer ${png}" ${pc_consumer} ${png} ${pc_bmp})
  run("comparing ${pc_bmp} with ${png}" ${PYTHON} ${COMPARE} ${png} ${pc_bmp})
endforeach()
