# The library's interface as abidw (Debian's abigail-tools) describes it, kept
# in abi/libnivellum.abi: the exported functions and variables and the types
# they reach, without the types of the private headers. The package test
# compares the built library with it; a change of the interface is a
# deliberate commit of the file that
#   cmake --build build --target nivellum_abi_baseline
# writes anew. An incompatible change also takes a new soname.
#
# Described only from builds with debug information and without sanitizers,
# whose instrumentation is no part of the interface.

set(NIVELLUM_ABI_BASELINE ${PROJECT_SOURCE_DIR}/abi/libnivellum.abi)
set(nivellum_abi_described FALSE)
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$" AND NOT NIVELLUM_SANITIZE
   AND NOT NIVELLUM_SANITIZE_THREAD)
  set(nivellum_abi_described TRUE)
endif()

find_program(NIVELLUM_ABIDW abidw)
find_program(NIVELLUM_ABIDIFF abidiff)
set(nivellum_abi_headers "")
foreach(header IN LISTS NIVELLUM_PUBLIC_HEADERS)
  list(APPEND nivellum_abi_headers --header-file ${PROJECT_SOURCE_DIR}/${header})
endforeach()
# No paths of this machine in the file: the same library gives the same text.
set(NIVELLUM_ABIDW_ARGS ${nivellum_abi_headers} --drop-private-types --drop-undefined-syms
  --no-corpus-path --short-locs --no-comp-dir-path --type-id-style hash)

if(nivellum_abi_described AND NIVELLUM_ABIDW)
  add_custom_target(nivellum_abi_baseline
    COMMAND ${NIVELLUM_ABIDW} ${NIVELLUM_ABIDW_ARGS} --out-file ${NIVELLUM_ABI_BASELINE}
      $<TARGET_FILE:nivellum_shared>
    DEPENDS nivellum_shared
    COMMENT "Writing abi/libnivellum.abi from the built library"
    VERBATIM)
endif()
