# Makes the one-file page: index.html with page.js and the one-file module
# (its wasm inside, as base64) written into the page in place of their
# <script src> tags.
#   cmake -DPAGE=index.html -DSCRIPT_DIR=dir -DMODULE=module.js -DOUTPUT=out.html -P SingleFile.cmake
file(READ ${PAGE} page)
file(READ ${SCRIPT_DIR}/page.js page_script)
file(READ ${MODULE} module_script)
foreach(script page_script module_script)
  # The browser would end the inline script at this text.
  string(FIND "${${script}}" "</script" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${script} holds </script and cannot be inlined")
  endif()
endforeach()
set(module_tag "<script src=\"nivellum-card.js\"></script>")
set(page_tag "<script src=\"page.js\"></script>")
foreach(tag module_tag page_tag)
  string(FIND "${page}" "${${tag}}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "index.html lacks ${${tag}}")
  endif()
endforeach()
string(REPLACE "${module_tag}" "<script>\n${module_script}</script>" page "${page}")
string(REPLACE "${page_tag}" "<script>\n${page_script}</script>" page "${page}")
file(WRITE ${OUTPUT} "${page}")
