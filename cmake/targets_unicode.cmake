# The tables of unicode_lower() (src/base/unicode_lower.cc), generated at build
# time from the Unicode character database of the build machine (Debian's
# unicode-data), so that lowering needs no library and gives the same result
# on every OS.
set(BRIVOLA_UNICODE_DATA_DIR "/usr/share/unicode" CACHE PATH
    "Folder with UnicodeData.txt, SpecialCasing.txt and DerivedCoreProperties.txt")
set(unicode_inputs)
# The generator expects them in this order.
foreach(name UnicodeData.txt SpecialCasing.txt DerivedCoreProperties.txt)
  set(input "${BRIVOLA_UNICODE_DATA_DIR}/${name}")
  if(NOT EXISTS "${input}")
    message(FATAL_ERROR "No ${input}: install unicode-data or set BRIVOLA_UNICODE_DATA_DIR")
  endif()
  list(APPEND unicode_inputs ${input})
endforeach()
find_program(BRIVOLA_AWK NAMES awk mawk gawk REQUIRED)

set(unicode_tables ${CMAKE_BINARY_DIR}/generated/unicode_lower_tables.cc)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
# Written aside and renamed, so that a failed run leaves no table that looks
# up to date.
add_custom_command(
  OUTPUT ${unicode_tables}
  COMMAND ${BRIVOLA_AWK} -v out=${unicode_tables}.tmp -f ${CMAKE_SOURCE_DIR}/cmake/unicode_lower.awk
          ${unicode_inputs}
  COMMAND ${CMAKE_COMMAND} -E rename ${unicode_tables}.tmp ${unicode_tables}
  DEPENDS ${unicode_inputs} ${CMAKE_SOURCE_DIR}/cmake/unicode_lower.awk
  COMMENT "Generating the Unicode lower-case tables"
  VERBATIM)
target_sources(brivola PRIVATE ${unicode_tables})
