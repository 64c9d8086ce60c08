# The label font, pinned for tests: a private fontconfig file whose only
# fonts are Debian's fonts-dejavu-core faces, so that the label face is DejaVu
# Sans Bold whatever this machine's fontconfig prefers. Written into the
# calling folder's build folder; sets var to the file, for FONTCONFIG_FILE.
function(nivellum_test_fontconfig var)
  set(fonts ${CMAKE_CURRENT_BINARY_DIR}/fonts)
  file(MAKE_DIRECTORY ${fonts})
  foreach(face DejaVuSans.ttf DejaVuSans-Bold.ttf)
    file(CREATE_LINK /usr/share/fonts/truetype/dejavu/${face} ${fonts}/${face} SYMBOLIC)
  endforeach()
  set(config ${CMAKE_CURRENT_BINARY_DIR}/fonts.conf)
  file(WRITE ${config}
    "<?xml version=\"1.0\"?>\n<fontconfig><dir>${fonts}</dir>"
    "<cachedir>${CMAKE_CURRENT_BINARY_DIR}/fontcache</cachedir></fontconfig>\n")
  set(${var} ${config} PARENT_SCOPE)
endfunction()
