#!/bin/sh
# Doxygen's input filter for the public headers: a comment line (// ...)
# becomes a documentation line (/// ...) of what follows it, and a comment
# after a member on its line documents that member.
exec sed -e 's#^\( *\)//\( \|$\)#\1///\2#' -e 's#\([;,]\) *// #\1 ///< #' "$1"
