# The library's own libpng stays inside it: libnivellum.so exports none of
# libpng's functions, prefixed or not (FreeType's libpng16.so.16 shares the
# process) nor its row unfilters, holds libpng and the unfilters libpng's hook
# installs (png/filters/), and needs no libpng16.so.16 itself. So does its
# ISA-L: no isal_ function exported, its inflate and its choice of code at run
# time inside, no libisal.so.2 needed.
#
# cmake -DLIBRARY=... -DNM=... -DREADELF=... -P PrivateLibpngSymbols.cmake

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE exported RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm -D failed (${status})")
endif()
string(REGEX MATCHALL "[ \t]((nivellum_)?(png|z|unfilter)|isal|adler32|crc(32|64)|decode_huffman_code)_[A-Za-z0-9_]*\n" leaked "${exported}")
if(leaked)
  message(FATAL_ERROR "libnivellum.so exports libpng's or ISA-L's functions:\n${leaked}")
endif()

execute_process(COMMAND ${NM} ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed (${status})")
endif()
foreach(name nivellum_png_create_read_struct nivellum_png_init_filter_functions_nivellum
    nivellum_unfilter_install isal_inflate decode_huffman_code_block_stateless_04)
  if(NOT symbols MATCHES "[ \t][tT] ${name}\n")
    message(FATAL_ERROR "libnivellum.so does not hold ${name}")
  endif()
endforeach()

execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf -d failed (${status})")
endif()
if(dynamic MATCHES "libpng|libisal")
  message(FATAL_ERROR "libnivellum.so needs a libpng or ISA-L of the system:\n${dynamic}")
endif()
