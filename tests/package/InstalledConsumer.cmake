# Installs the build into a staging prefix, builds the consumer project against
# it with find_package(Nivellum), converts PNG files with it and has Pillow
# compare the BMP it writes with the PNG.
#
# cmake -DBUILD_DIR=... -DCONSUMER_DIR=... -DWORK_DIR=... -DGENERATOR=...
#       -DPYTHON=... -DCOMPARE=... -DPNGSUITE=... -DPNG_NAMES=a,b [-DCONSUMER_FLAGS=...]
#       -P InstalledConsumer.cmake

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
if(NOT found STREQUAL "Nivellum_DIR:PATH=${staging}/lib/cmake/Nivellum")
  message(FATAL_ERROR "the consumer found ${found}, not the staged package")
endif()
run("building the consumer" ${CMAKE_COMMAND} --build ${consumer_build})

# The package promises its major version only.
set(probe ${WORK_DIR}/probe)
foreach(wanted 1.0 1.3.0.3 2.0 0.9)
  file(WRITE ${probe}/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.25)\nproject(probe NONE)\nfind_package(Nivellum ${wanted} REQUIRED)\n")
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
endforeach()
