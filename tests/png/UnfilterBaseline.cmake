# The baseline level's unfilters run on every x86-64 processor: the object
# they are built in holds no instruction beyond SSE2 (no SSSE3, SSE4.1 or AVX),
# whatever the compiler chose to inline into it.
#
# cmake -DOBJECTS=<the filter library's objects, ;-separated> -DOBJDUMP=... -P UnfilterBaseline.cmake

set(object "")
foreach(candidate ${OBJECTS})
  if(candidate MATCHES "PngUnfilterSse2")
    set(object ${candidate})
  endif()
endforeach()
if(NOT object)
  message(FATAL_ERROR "no baseline unfilter object among: ${OBJECTS}")
endif()
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${object}
  OUTPUT_VARIABLE code RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump -d failed (${status})")
endif()
if(NOT code MATCHES "paddb")
  message(FATAL_ERROR "${object} holds no SSE2 code: not the unfilters?")
endif()
# SSSE3: pshufb phadd* phsub* pmaddubsw pmulhrsw psign* pabs* palignr.
# SSE4.1: pblend* blendv* blendp* dpp* insertps extractps pextr[bdq] pinsr[bdq]
# pmin/pmax of the new widths, pmovsx/zx, pmuldq pmulld ptest pcmpeqq packusdw
# round* movntdqa. AVX and later: the v-prefixed forms.
string(REGEX MATCHALL
  "\t(pshufb|phadd[a-z]*|phsub[a-z]*|pmaddubsw|pmulhrsw|psign[bwd]|pabs[bwd]|palignr|pblend[a-z]*|blendv[a-z]*|blendp[sd]|dpp[sd]|insertps|extractps|pextr[bdq]|pinsr[bdq]|pmins[bd]|pminu[wd]|pmaxs[bd]|pmaxu[wd]|pmov[sz]x[a-z]*|pmuldq|pmulld|ptest|pcmpeqq|packusdw|round[ps][sd]|movntdqa|v[a-z0-9]+) "
  above "${code}")
if(above)
  list(REMOVE_DUPLICATES above)
  message(FATAL_ERROR "the baseline unfilters use instructions beyond SSE2:${above}")
endif()
