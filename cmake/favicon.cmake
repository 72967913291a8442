# The page's favicon is the program's icon, inline in one line of the page's
# head (a data: URL, so the server needs no route for it). This script makes
# that line from the SVG and either prints it or checks that the page holds
# it:
#   cmake -DSVG=packaging/brivola-dorarodu.svg -P cmake/favicon.cmake
#   cmake -DSVG=… -DPAGE=src/page/page.html -P cmake/favicon.cmake
# The URL is the SVG's text with the line breaks between tags dropped, its
# double quotes made single and the characters that a URL or the attribute
# cannot hold percent-encoded.
file(READ ${SVG} svg)
string(STRIP "${svg}" svg)
string(REGEX REPLACE ">\n *<" "><" svg "${svg}")
if(svg MATCHES "\n")
  message(FATAL_ERROR "${SVG}: a line break inside a tag; break lines between tags only")
endif()
string(REPLACE "%" "%25" svg "${svg}")
string(REPLACE "\"" "'" svg "${svg}")
string(REPLACE "#" "%23" svg "${svg}")
string(REPLACE "<" "%3C" svg "${svg}")
string(REPLACE ">" "%3E" svg "${svg}")
set(line "<link rel=\"icon\" type=\"image/svg+xml\" href=\"data:image/svg+xml,${svg}\">")

if(NOT DEFINED PAGE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${line}")
  return()
endif()
file(STRINGS ${PAGE} page_lines REGEX "^<link rel=\"icon\"")
if(NOT page_lines STREQUAL line)
  message(FATAL_ERROR "The icon line of ${PAGE} is not ${SVG}; put this line in its head:\n${line}")
endif()
