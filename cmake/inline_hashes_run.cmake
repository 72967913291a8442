# Script half of embed_inline_hashes: writes, for the inline <script> and
# <style> elements of INPUT, the sources of a Content-Security-Policy that
# allow exactly their texts ('sha256-…' each, space-separated; 'none' when
# the page has no such element).
file(READ ${INPUT} page)

# The digest as the policy names it: base64 of its bytes, from CMake's hex.
function(hex_to_base64 hex out_var)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" hex_len)
  set(out "")
  set(i 0)
  while(i LESS hex_len)
    string(SUBSTRING "${hex}" ${i} 6 group)
    string(LENGTH "${group}" group_len)
    math(EXPR chars "${group_len} / 2 + 1")
    while(group_len LESS 6)
      string(APPEND group "0")
      math(EXPR group_len "${group_len} + 1")
    endwhile()
    math(EXPR value "0x${group}")
    foreach(k RANGE 3)
      if(k LESS chars)
        math(EXPR sextet "(${value} >> (18 - 6 * ${k})) & 63")
        string(SUBSTRING "${alphabet}" ${sextet} 1 c)
        string(APPEND out "${c}")
      else()
        string(APPEND out "=")
      endif()
    endforeach()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# The browser hashes the element's text as it stands between the tags: a
# raw-text element decodes no references, but its parser turns CR LF into LF,
# so a CR here would make a hash that matches nothing.
function(inline_sources tag out_var)
  set(open "<${tag}>")
  set(close "</${tag}>")
  string(LENGTH "${open}" open_len)
  string(LENGTH "${close}" close_len)
  set(rest "${page}")
  set(sources "")
  string(FIND "${rest}" "<${tag}" at)
  while(NOT at EQUAL -1)
    string(SUBSTRING "${rest}" ${at} ${open_len} head)
    if(NOT head STREQUAL open)
      message(FATAL_ERROR "${INPUT}: a <${tag}> with attributes or a source; the policy allows "
                          "bare inline elements only")
    endif()
    math(EXPR start "${at} + ${open_len}")
    string(SUBSTRING "${rest}" ${start} -1 rest)
    string(FIND "${rest}" "${close}" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "${INPUT}: <${tag}> without ${close}")
    endif()
    string(SUBSTRING "${rest}" 0 ${end} text)
    string(FIND "${text}" "\r" cr)
    if(NOT cr EQUAL -1)
      message(FATAL_ERROR "${INPUT}: a carriage return inside <${tag}>")
    endif()
    string(SHA256 digest "${text}")
    hex_to_base64(${digest} digest)
    string(APPEND sources " 'sha256-${digest}'")
    math(EXPR next "${end} + ${close_len}")
    string(SUBSTRING "${rest}" ${next} -1 rest)
    string(FIND "${rest}" "<${tag}" at)
  endwhile()
  string(STRIP "${sources}" sources)
  if(sources STREQUAL "")
    set(sources "'none'")
  endif()
  set(${out_var} "${sources}" PARENT_SCOPE)
endfunction()

inline_sources(script scripts)
inline_sources(style styles)
file(WRITE ${OUTPUT}
"// Generated from ${INPUT}; do not edit.\n"
"#include <string_view>\n"
"extern const std::string_view ${SYMBOL}ScriptHashes(\"${scripts}\");\n"
"extern const std::string_view ${SYMBOL}StyleHashes(\"${styles}\");\n")
