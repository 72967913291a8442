# A source made at build time from one file of the tree by a script of
# cmake/ (given INPUT, OUTPUT and SYMBOL), remade whenever either changes.
function(generate_from input output script symbol comment)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/${script}
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/${script}
    COMMENT "${comment}"
    VERBATIM)
endfunction()

# embed_file(<input> <output variable> <symbol>): turns a file into a source
# that defines `extern const std::string_view <symbol>` with its exact bytes,
# so that nothing is read from disk at run time.
function(embed_file input out_var symbol)
  get_filename_component(stem ${input} NAME_WE)
  set(output ${CMAKE_BINARY_DIR}/generated/${symbol}.cc)
  generate_from(${input} ${output} embed_run.cmake ${symbol} "Embedding ${stem}")
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()

# embed_inline_hashes(<input> <output variable> <prefix>): turns the inline
# <script> and <style> elements of an HTML file into a source that defines
# `extern const std::string_view <prefix>ScriptHashes` and
# `<prefix>StyleHashes`, the Content-Security-Policy sources that allow
# exactly those elements. It reads the same file as embed_file, so the policy
# follows every edit of the page.
function(embed_inline_hashes input out_var prefix)
  get_filename_component(stem ${input} NAME_WE)
  set(output ${CMAKE_BINARY_DIR}/generated/${prefix}InlineHashes.cc)
  generate_from(${input} ${output} inline_hashes_run.cmake ${prefix}
                "Hashing the inline script and style of ${stem}")
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()
