# The Windows program: a GUI-subsystem executable (no console window), with
# the icon, a version resource and an application manifest (UTF-8 code page,
# long paths), stripped. Its resource script and manifest carry the version
# of project().
if(WIN32)
  enable_language(RC)
  set(app_manifest ${CMAKE_BINARY_DIR}/generated/app_win32.manifest)
  set(app_rc ${CMAKE_BINARY_DIR}/generated/app_win32.rc)
  configure_file(src/platform/app_win32.manifest.in ${app_manifest} @ONLY)
  configure_file(src/platform/app_win32.rc.in ${app_rc} @ONLY)
  target_sources(brivola-dorarodu PRIVATE ${app_rc})
  set_source_files_properties(${app_rc} PROPERTIES OBJECT_DEPENDS "${app_manifest};${icon_ico}")
  add_dependencies(brivola-dorarodu icons)
  target_link_options(brivola-dorarodu PRIVATE -mwindows -s)
  target_link_libraries(brivola PUBLIC shell32 ole32 uuid iphlpapi)
endif()
