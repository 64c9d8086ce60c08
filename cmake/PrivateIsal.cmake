# The ISA-L under the private libpng's zlib shim (png/zshim/): built at
# configure time from Debian's source package, with one patch of ours that
# makes its inflate refuse the Huffman codes zlib refuses
# (scripts/build-private-isal.sh, scripts/patches/). Static and
# position-independent; the library that links it keeps its symbols local
# (--exclude-libs, cmake/PrivateLibpng.cmake), so libnivellum.so needs no
# libisal.so.2 and exports no isal_ function.
#
# Gives the imported target nivellum_isal: inflate and deflate (igzip), with
# ISA-L's run-time choice of code for the processor.

set(nivellum_isal_dir ${PROJECT_BINARY_DIR}/private-isal)
# NIVELLUM_PRIVATE_ISAL_CFLAGS: flags of its own for ISA-L's C code (the fuzz
# build instruments it), compiled with this build's C compiler.
set(NIVELLUM_PRIVATE_ISAL_CFLAGS "" CACHE STRING "Extra C flags for the private ISA-L")
nivellum_build_private(isal ISA-L ${nivellum_isal_dir} NIVELLUM_ISAL_CFLAGS
  "${NIVELLUM_PRIVATE_ISAL_CFLAGS}")
# A changed patch or script builds it again at the next configure.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/scripts/build-private-isal.sh
  ${PROJECT_SOURCE_DIR}/scripts/patches/isal-inflate-zlib-refusals.patch)

add_library(nivellum_isal STATIC IMPORTED GLOBAL)
set_target_properties(nivellum_isal PROPERTIES
  IMPORTED_LOCATION ${nivellum_isal_dir}/prefix/lib/libnivellum_isal.a
  INTERFACE_INCLUDE_DIRECTORIES ${nivellum_isal_dir}/prefix/include)
