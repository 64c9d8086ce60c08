# Makes the Windows zip and installer from the built programs (cmake -P).
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)
# In: BUILD_DIR, SOURCE_DIR, VERSION, HOMEPAGE, PROGRAMS (.exe paths separated
#     by "|"), LIBPNG_LICENSE, ZLIB_LICENSE, STRIP.
string(REPLACE "|" ";" PROGRAMS "${PROGRAMS}")
set(name nivellum-${VERSION}-win64)
set(stage ${BUILD_DIR}/package/${name})
file(REMOVE_RECURSE ${BUILD_DIR}/package)
file(MAKE_DIRECTORY ${stage})

# Text files with Windows line ends, so that Notepad shows them as meant.
function(copy_text from to)
  file(READ ${from} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${stage}/${to} "${text}")
endfunction()

set(installed)
foreach(program IN LISTS PROGRAMS)
  get_filename_component(file ${program} NAME)
  execute_process(COMMAND ${STRIP} -o ${stage}/${file} ${program} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot strip ${program}")
  endif()
  list(APPEND installed ${file})
endforeach()
copy_text(${SOURCE_DIR}/cmake/windows/README.txt README.txt)
copy_text(${SOURCE_DIR}/LICENSE LICENSE.txt)
copy_text(${LIBPNG_LICENSE} LICENSE-libpng.txt)
copy_text(${ZLIB_LICENSE} LICENSE-zlib.txt)
list(APPEND installed README.txt LICENSE.txt LICENSE-libpng.txt LICENSE-zlib.txt)

# The zip: one folder holding everything.
set(zip ${BUILD_DIR}/${name}.zip)
file(REMOVE ${zip})
execute_process(COMMAND zip -q -X -r ${zip} ${name}
  WORKING_DIRECTORY ${BUILD_DIR}/package RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "zip failed")
endif()

# The installer; its Start-menu entry opens the program, or the tool's
# folder's README when the program is not part of this build.
if("nivellum.exe" IN_LIST installed)
  set(START_PROGRAM nivellum.exe)
  set(ICON_PROGRAM nivellum.exe)
else()
  set(START_PROGRAM README.txt)
  set(ICON_PROGRAM nivellum-convert.exe)
endif()
set(UNINSTALL_FILES "")
foreach(file IN LISTS installed)
  string(APPEND UNINSTALL_FILES "  Delete \"$INSTDIR\\${file}\"\n")
endforeach()
set(PROJECT_VERSION ${VERSION})
set(PROJECT_HOMEPAGE_URL ${HOMEPAGE})
set(SETUP_FILE ${BUILD_DIR}/${name}-setup.exe)
set(STAGE_DIR ${stage})
set(PROGRAM_ICON ${SOURCE_DIR}/app/nivellum.ico)
configure_file(${SOURCE_DIR}/cmake/windows/nivellum.nsi.in ${BUILD_DIR}/package/nivellum.nsi @ONLY)
file(REMOVE ${SETUP_FILE})
execute_process(COMMAND makensis -V2 -NOCD ${BUILD_DIR}/package/nivellum.nsi
  WORKING_DIRECTORY ${BUILD_DIR}/package RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT EXISTS ${SETUP_FILE})
  message(FATAL_ERROR "makensis failed")
endif()
