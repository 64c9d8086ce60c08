# Which libpng the library's codec uses on Linux.
#
# NIVELLUM_SYSTEM_LIBPNG=OFF (the default): a private libpng, built at
# configure time from Debian's source package
# (scripts/build-private-libpng.sh), unchanged, static inside libnivellum.so,
# over a zlib interface whose inflate and deflate run on ISA-L where it reads
# and writes as zlib would (png/zshim/), its row unfilters the library's own
# vectorised ones (png/filters/, through libpng's PNG_FILTER_OPTIMIZATIONS
# hook). ON: Debian's libpng16.so.16 and zlib. The private libpng's
# functions carry libpng's own prefix (nivellum_png_...) and are kept local to
# the library (--exclude-libs), so that FreeType's libpng16.so.16 in the same
# process is never confused with it. The Windows and web builds keep their own libpng over zlib.
#
# Sets NIVELLUM_PRIVATE_LIBPNG (ON when the private copy is used) and gives
# nivellum_link_libpng(target), which links a library's codec to the chosen
# libpng.

option(NIVELLUM_SYSTEM_LIBPNG "Build against Debian's libpng and zlib (OFF: a private libpng over ISA-L, with vectorised unfilters)" OFF)

set(NIVELLUM_PRIVATE_LIBPNG OFF)
if(NOT NIVELLUM_SYSTEM_LIBPNG AND NOT WIN32 AND NOT EMSCRIPTEN)
  set(NIVELLUM_PRIVATE_LIBPNG ON)
endif()

function(nivellum_link_libpng target)
  if(NIVELLUM_PRIVATE_LIBPNG)
    if(COMMAND nivellum_warnings)
      nivellum_warnings(nivellum_zshim)
      nivellum_warnings(nivellum_filters)
    endif()
    target_link_libraries(${target} PRIVATE nivellum_private_png)
    # The archive's symbols stay inside the library that links it.
    target_link_options(${target} PRIVATE
      LINKER:--exclude-libs,libpng16.a:libnivellum_zshim.a:libnivellum_filters.a:libnivellum_isal.a)
  else()
    target_link_libraries(${target} PRIVATE PNG::PNG ZLIB::ZLIB)
  endif()
endfunction()

if(NOT NIVELLUM_PRIVATE_LIBPNG)
  return()
endif()

# Builds one of the private libraries at configure time with its script
# (scripts/build-private-NAME.sh DIR), in this build's C compiler, with the
# extra C flags CFLAGS passed in the variable FLAGS_VARIABLE.
function(nivellum_build_private name what dir flags_variable cflags)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env CC=${CMAKE_C_COMPILER} "${flags_variable}=${cflags}"
      ${PROJECT_SOURCE_DIR}/scripts/build-private-${name}.sh ${dir}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "The private ${what} could not be built (see above); "
      "-DNIVELLUM_SYSTEM_LIBPNG=ON builds against Debian's libpng instead.")
  endif()
endfunction()

set(nivellum_libpng_dir ${PROJECT_BINARY_DIR}/private-libpng)
# NIVELLUM_PRIVATE_LIBPNG_CFLAGS: flags of its own for libpng (the fuzz build
# instruments it), compiled with this build's C compiler.
set(NIVELLUM_PRIVATE_LIBPNG_CFLAGS "" CACHE STRING "Extra C flags for the private libpng")
nivellum_build_private(libpng libpng ${nivellum_libpng_dir} NIVELLUM_LIBPNG_CFLAGS
  "${NIVELLUM_PRIVATE_LIBPNG_CFLAGS}")

# zlib's interface for it: inflate and deflate on ISA-L (our own build of
# it, cmake/PrivateIsal.cmake), zlib taking over any stream ISA-L does not
# read or write exactly as zlib would.
include(${CMAKE_CURRENT_LIST_DIR}/PrivateIsal.cmake)
add_library(nivellum_zshim STATIC ${PROJECT_SOURCE_DIR}/png/zshim/ZlibShim.cpp
  ${PROJECT_SOURCE_DIR}/png/zshim/ZlibShimDeflate.cpp)
set_target_properties(nivellum_zshim PROPERTIES POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden)
target_link_libraries(nivellum_zshim PRIVATE ZLIB::ZLIB nivellum_isal)

# The row unfilters libpng's hook installs. PngFilterHook.c reaches into
# libpng's private png_struct, so it alone sees libpng's private headers (the
# unpacked source and the build's generated ones).
# Each instruction-set level is a file of its own, built with that level's
# flags; the processor's level is chosen at run time.
set(nivellum_filters_dir ${PROJECT_SOURCE_DIR}/png/filters)
add_library(nivellum_filters STATIC ${nivellum_filters_dir}/PngUnfilter.cpp
  ${nivellum_filters_dir}/PngUnfilterSse2.cpp ${nivellum_filters_dir}/PngUnfilterSse41.cpp
  ${nivellum_filters_dir}/PngFilterHook.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set_source_files_properties(${nivellum_filters_dir}/PngUnfilterSse41.cpp PROPERTIES
    COMPILE_OPTIONS "-mssse3;-msse4.1")
endif()
set_target_properties(nivellum_filters PROPERTIES POSITION_INDEPENDENT_CODE ON
  C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
target_include_directories(nivellum_filters PRIVATE ${nivellum_libpng_dir}/prefix/include
  INTERFACE ${PROJECT_SOURCE_DIR}/png/filters)
set_source_files_properties(${nivellum_filters_dir}/PngFilterHook.c PROPERTIES
  COMPILE_DEFINITIONS "Z_PREFIX;PNG_FILTER_OPTIMIZATIONS=png_init_filter_functions_nivellum"
  COMPILE_OPTIONS "-isystem;${nivellum_libpng_dir}/libpng;-isystem;${nivellum_libpng_dir}/build")
target_link_libraries(nivellum_filters PRIVATE ZLIB::ZLIB)

add_library(nivellum_private_png STATIC IMPORTED GLOBAL)
set_target_properties(nivellum_private_png PROPERTIES
  IMPORTED_LOCATION ${nivellum_libpng_dir}/prefix/lib/libpng16.a
  INTERFACE_INCLUDE_DIRECTORIES ${nivellum_libpng_dir}/prefix/include
  INTERFACE_LINK_LIBRARIES "nivellum_zshim;nivellum_filters;ZLIB::ZLIB;m")

# A second copy of the library for the tests that stand in for libpng's
# functions (its create functions and allocator hook, failing on request): in
# libnivellum.so those calls are bound inside the library and cannot be
# reached from outside. This copy is built from the same sources and the same
# archive, but exports the prefixed functions, so that a test program's own
# definitions come first. Only the fault tests link it.
function(nivellum_interposable_library name)
  get_target_property(sources nivellum SOURCES)
  add_library(${name} SHARED ${sources})
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES)
    get_target_property(value nivellum ${property})
    if(value)
      set_property(TARGET ${name} PROPERTY ${property} ${value})
    endif()
    get_target_property(value nivellum INTERFACE_${property})
    if(value)
      set_property(TARGET ${name} PROPERTY INTERFACE_${property} ${value})
    endif()
  endforeach()
  get_target_property(libraries nivellum LINK_LIBRARIES)
  target_link_libraries(${name} PRIVATE ${libraries})
endfunction()

# Each package with a binary that links the library says why it carries a
# libpng of its own: the shared library, and the programs, which link the
# library's objects statically.
file(READ ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides-private-libpng
  nivellum_libpng_override_reason)
foreach(entry "library;libnivellum${NIVELLUM_SOVERSION};usr/lib/*/libnivellum.so.*"
    "tools;nivellum-tools;usr/bin/nivellum-convert" "program;nivellum;usr/bin/nivellum")
  list(GET entry 0 component)
  list(GET entry 1 package)
  list(GET entry 2 path)
  set(override ${PROJECT_BINARY_DIR}/debian/lintian-overrides/${package})
  file(WRITE ${override}
    "${nivellum_libpng_override_reason}${package}: embedded-library libpng [${path}]\n")
  install(FILES ${override} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    COMPONENT ${component})
endforeach()
