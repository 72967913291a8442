# The Windows program: a GUI-subsystem executable (no console window), with a
# version resource and an application manifest (UTF-8 code page, long paths),
# stripped.
if(WIN32)
  enable_language(RC)
  target_sources(brivola-dorarodu PRIVATE src/platform/app_win32.rc)
  set_source_files_properties(src/platform/app_win32.rc PROPERTIES
    OBJECT_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/app_win32.manifest)
  target_link_options(brivola-dorarodu PRIVATE -mwindows -s)
  target_link_libraries(brivola PUBLIC shell32 ole32 uuid iphlpapi)
endif()
