# The program's icon: one SVG in the tree, from which the build draws the PNG
# sizes (rsvg-convert, of librsvg2-bin) and, for Windows, one ICO holding
# them (icotool, of icoutils). The packages, the desktop entry and the
# Windows resources take these; cmake/targets_windows.cmake uses icon_ico.
set(icon_svg ${CMAKE_SOURCE_DIR}/packaging/brivola-dorarodu.svg)
set(icon_dir ${CMAKE_BINARY_DIR}/icons)
find_program(BRIVOLA_RSVG_CONVERT rsvg-convert REQUIRED)
file(MAKE_DIRECTORY ${icon_dir})

# The sizes that Windows and the desktops ask for; each is drawn from the SVG
# at its own size, not scaled from a larger picture.
set(icon_sizes 16 24 32 48 64 128 256)
set(icon_pngs)
foreach(size ${icon_sizes})
  set(png ${icon_dir}/brivola-dorarodu-${size}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${BRIVOLA_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${icon_svg}
    DEPENDS ${icon_svg}
    COMMENT "Drawing the ${size} px icon"
    VERBATIM)
  list(APPEND icon_pngs ${png})
endforeach()
set(icon_outputs ${icon_pngs})

if(WIN32)
  find_program(BRIVOLA_ICOTOOL icotool REQUIRED)
  set(icon_ico ${icon_dir}/brivola-dorarodu.ico)
  # Up to 48 px as bitmaps, which every reader of ICO files takes; the larger
  # sizes as PNG inside the ICO (-r), as Windows stores them, a fifth of the
  # bytes.
  set(ico_args)
  foreach(size ${icon_sizes})
    if(size GREATER 48)
      list(APPEND ico_args -r)
    endif()
    list(APPEND ico_args ${icon_dir}/brivola-dorarodu-${size}.png)
  endforeach()
  add_custom_command(
    OUTPUT ${icon_ico}
    COMMAND ${BRIVOLA_ICOTOOL} -c -o ${icon_ico} ${ico_args}
    DEPENDS ${icon_pngs}
    COMMENT "Packing the Windows icon"
    VERBATIM)
  list(APPEND icon_outputs ${icon_ico})
endif()

add_custom_target(icons ALL DEPENDS ${icon_outputs})

# The page carries the icon inline (cmake/favicon.cmake): it must be this one.
if(BUILD_TESTING AND NOT WIN32)
  add_test(NAME page_favicon_is_the_icon
           COMMAND ${CMAKE_COMMAND} -DSVG=${icon_svg} -DPAGE=${CMAKE_SOURCE_DIR}/src/page/page.html
                   -P ${CMAKE_SOURCE_DIR}/cmake/favicon.cmake)
  set_tests_properties(page_favicon_is_the_icon PROPERTIES LABELS unit)
endif()
