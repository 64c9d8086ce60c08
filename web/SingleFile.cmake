# Writes page.js into index.html in place of its <script src> tag, for the
# site; with MODULE, also the one-file module (its wasm inside, as base64), for
# the page that opens from disk.
#   cmake -DPAGE=index.html -DSCRIPT_DIR=dir [-DMODULE=module.js] -DOUTPUT=out.html -P SingleFile.cmake
file(READ ${PAGE} page)
set(tags page_tag)
set(page_tag "<script src=\"page.js\"></script>")
file(READ ${SCRIPT_DIR}/page.js page_tag_script)
if(MODULE)
  list(APPEND tags module_tag)
  set(module_tag "<script src=\"nivellum-card.js\"></script>")
  file(READ ${MODULE} module_tag_script)
endif()
foreach(tag IN LISTS tags)
  # The browser would end the inline script at this text.
  string(FIND "${${tag}_script}" "</script" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "The script of ${${tag}} holds </script and cannot be inlined")
  endif()
  string(FIND "${page}" "${${tag}}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "index.html lacks ${${tag}}")
  endif()
  string(REPLACE "${${tag}}" "<script>\n${${tag}_script}</script>" page "${page}")
endforeach()
file(WRITE ${OUTPUT} "${page}")
