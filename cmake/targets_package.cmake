# The packages, both at the version of project(): on Windows an MSI that
# wixl (msitools) builds from packaging/brivola-dorarodu.wxs with every
# build; on Linux a Debian package that CPack builds (`make package`).

set(BRIVOLA_MAINTAINER "Brivola Dorarodu <soporte@brivola-dorarodu.example>" CACHE STRING
    "Maintainer of the packages, as \"Name <address>\"")
set(BRIVOLA_PUBLISHER "Brivola Dorarodu" CACHE STRING
    "Publisher of the program, shown by the packages")

if(WIN32)
  find_program(BRIVOLA_WIXL wixl REQUIRED)
  find_program(BRIVOLA_MSIINFO msiinfo REQUIRED)
  find_program(BRIVOLA_MSIBUILD msibuild REQUIRED)
  set(wxs ${CMAKE_SOURCE_DIR}/packaging/brivola-dorarodu.wxs)
  function(brivola_msi version output)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DWIXL=${BRIVOLA_WIXL} -DMSIINFO=${BRIVOLA_MSIINFO}
              -DMSIBUILD=${BRIVOLA_MSIBUILD} -DWXS=${wxs} -DVERSION=${version}
              -DPUBLISHER=${BRIVOLA_PUBLISHER} -DEXE=$<TARGET_FILE_NAME:brivola-dorarodu>
              -DICON=icons/brivola-dorarodu.ico -DOUTPUT=${output}
              -DAPP_USER_MODEL_ID=${BRIVOLA_APP_USER_MODEL_ID}
              -P ${CMAKE_SOURCE_DIR}/cmake/msi_build.cmake
      DEPENDS brivola-dorarodu ${icon_ico} ${wxs} ${CMAKE_SOURCE_DIR}/cmake/msi_build.cmake
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      COMMENT "Building the installer ${output}"
      VERBATIM)
  endfunction()

  set(msi ${CMAKE_BINARY_DIR}/brivola-dorarodu-${PROJECT_VERSION}.msi)
  brivola_msi(${PROJECT_VERSION} ${msi})
  add_custom_target(msi ALL DEPENDS ${msi})

  # The upgrade test installs these over the real one: a rebuild of it (a
  # product code of its own), then the same program under the next version.
  math(EXPR next_patch "${PROJECT_VERSION_PATCH} + 1")
  set(next_version ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${next_patch})
  set(rebuilt_msi ${CMAKE_BINARY_DIR}/upgrade-test/brivola-dorarodu-${PROJECT_VERSION}.msi)
  set(next_msi ${CMAKE_BINARY_DIR}/upgrade-test/brivola-dorarodu-${next_version}.msi)
  brivola_msi(${PROJECT_VERSION} ${rebuilt_msi})
  brivola_msi(${next_version} ${next_msi})
  add_custom_target(msi-upgrade-test DEPENDS ${rebuilt_msi} ${next_msi})
  file(WRITE ${CMAKE_BINARY_DIR}/msi-test.env
       "version=${PROJECT_VERSION}\nmsi=${msi}\nrebuilt_msi=${rebuilt_msi}\n"
       "next_version=${next_version}\nnext_msi=${next_msi}\n"
       "publisher='${BRIVOLA_PUBLISHER}'\napp_user_model_id=${BRIVOLA_APP_USER_MODEL_ID}\n")
  return()
endif()

# What the Debian package installs, below the prefix (/usr in the package).
include(GNUInstallDirs)
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/brivola-dorarodu)
set(package_dir ${CMAKE_BINARY_DIR}/packaging)
find_program(BRIVOLA_GZIP gzip REQUIRED)

# The man page and the changelog carry the version and go in gzipped, as
# Debian keeps them; -n leaves the time out of the file, so that equal input
# gives an equal package.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/brivola-dorarodu.1 ${package_dir}/brivola-dorarodu.1 @ONLY)
configure_file(packaging/changelog.in ${package_dir}/changelog @ONLY)
configure_file(packaging/copyright ${package_dir}/copyright @ONLY)
set(gzipped)
foreach(name brivola-dorarodu.1 changelog)
  add_custom_command(
    OUTPUT ${package_dir}/${name}.gz
    COMMAND ${BRIVOLA_GZIP} -9nkf ${package_dir}/${name}
    DEPENDS ${package_dir}/${name}
    VERBATIM)
  list(APPEND gzipped ${package_dir}/${name}.gz)
endforeach()
add_custom_target(package_files ALL DEPENDS ${gzipped})

install(TARGETS brivola-dorarodu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/brivola-dorarodu.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size ${icon_sizes})
  install(FILES ${icon_dir}/brivola-dorarodu-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME brivola-dorarodu.png)
endforeach()
# Offered, not installed as an autostart entry: a user who wants it copies
# it to ~/.config/autostart (README, man page).
install(FILES packaging/brivola-dorarodu-fondo.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/brivola-dorarodu)
install(FILES ${package_dir}/brivola-dorarodu.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${package_dir}/copyright ${package_dir}/changelog.gz DESTINATION ${doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brivola-dorarodu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${BRIVOLA_PUBLISHER})
set(CPACK_PACKAGE_CONTACT ${BRIVOLA_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "envía ficheros al servicio web Marbo")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Brivola Dorarodu envía ficheros (mensajes EDI, listas CSV, listas de carga XML\n"
    "o cualquier otro fichero) al servicio web Marbo en nombre de un usuario. Su\n"
    "interfaz es una página web en español que el programa sirve en 127.0.0.1 y\n"
    "abre en una ventana de Chromium. También vigila una carpeta, envía lo que\n"
    "aparece en ella y guarda un historial de cada envío.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the program links (dpkg-shlibdeps); the app
# window wants Chromium, but the page opens in any browser without it.
# libproxy alone reads only the proxy variables: its gsettings plugin adds
# the desktop's proxy settings, its webkit plugin runs PAC files.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium, libproxy1-plugin-gsettings")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS libproxy1-plugin-webkit)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
