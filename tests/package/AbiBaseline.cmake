# The shared library's public surface: it exports names of namespace nivellum
# only, keeps its soname, and its interface is the one abi/libnivellum.abi
# describes (abidiff finds no change, compatible or not).
#
# cmake -DLIBRARY=... -DSONAME=... -DBASELINE=... -DABIDIFF=... -P AbiBaseline.cmake

function(run what out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

run("readelf -d" dynamic readelf -d ${LIBRARY})
if(NOT dynamic MATCHES "Library soname: \\[${SONAME}\\]")
  message(FATAL_ERROR "${LIBRARY} has not the soname ${SONAME}:\n${dynamic}")
endif()

run("nm -D" symbols nm -D --defined-only -C ${LIBRARY})
string(REPLACE "\n" ";" lines "${symbols}")
set(strangers "")
foreach(line IN LISTS lines)
  if(line STREQUAL "" OR line MATCHES "nivellum::" OR line MATCHES " A NIVELLUM_")
    continue()
  endif()
  string(APPEND strangers "${line}\n")
endforeach()
if(NOT strangers STREQUAL "")
  message(FATAL_ERROR "${LIBRARY} exports names outside namespace nivellum:\n${strangers}")
endif()

execute_process(COMMAND ${ABIDIFF} ${BASELINE} ${LIBRARY}
  RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "abidiff ${BASELINE} ${LIBRARY} (${status}): the library's interface "
    "changed. If that is meant, write the baseline anew (cmake --build <build> --target "
    "nivellum_abi_baseline) and commit it; an incompatible change also takes a new soname.\n"
    "${report}\n${errors}")
endif()
