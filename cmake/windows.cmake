# The libraries of the Windows build. Header-only Boost and nlohmann/json are
# Debian's, reached through a staging folder of links to their own folders:
# /usr/include itself would bring glibc's headers into a mingw build.
# libcurl and OpenSSL are cross-built from Debian's sources by
# scripts/build_win_deps.sh into BRIVOLA_WIN_DEPS; GoogleTest from Debian's
# /usr/src/googletest.
set(BRIVOLA_WIN_DEPS "" CACHE PATH "Prefix of the cross-built libcurl and OpenSSL")
if(NOT EXISTS "${BRIVOLA_WIN_DEPS}/lib/libcurl.a")
  message(FATAL_ERROR "No cross-built libcurl in BRIVOLA_WIN_DEPS=\"${BRIVOLA_WIN_DEPS}\": "
                      "run scripts/build_win_deps.sh (make windows does)")
endif()

set(staging ${CMAKE_BINARY_DIR}/staging/include)
file(MAKE_DIRECTORY ${staging})
foreach(dir boost nlohmann)
  if(NOT EXISTS ${staging}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${staging}/${dir} SYMBOLIC)
  endif()
endforeach()

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN)
# One self-contained executable: no mingw runtime DLLs beside it.
add_link_options(-static -static-libgcc -static-libstdc++)

# -O2 as on Linux: at -O3 GCC 12 warns falsely (-Wrestrict) inside
# libstdc++'s own string code.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

find_package(Threads REQUIRED)

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${staging})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${staging})

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${BRIVOLA_WIN_DEPS}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${BRIVOLA_WIN_DEPS}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${BRIVOLA_WIN_DEPS}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${BRIVOLA_WIN_DEPS}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${BRIVOLA_WIN_DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;ws2_32;crypt32;bcrypt;advapi32")

if(BUILD_TESTING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # It names its targets GTest::gtest and GTest::gmock itself.
endif()

# Tests run under Wine, in a prefix of this build's own (made on first use).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine_run.sh)
