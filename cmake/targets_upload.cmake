# The upload client's extra build steps: the built-in root certificates and
# the by-hand fake of the Marbo service.

# The public roots the program trusts, taken from the build machine's bundle
# (Debian's ca-certificates) and compiled in: the program never reads a
# certificate store at run time.
set(BRIVOLA_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of the root certificates built into the program")
if(NOT EXISTS "${BRIVOLA_CA_BUNDLE}")
  message(FATAL_ERROR "No CA bundle at ${BRIVOLA_CA_BUNDLE}: install ca-certificates "
                      "or set BRIVOLA_CA_BUNDLE")
endif()
embed_file(${BRIVOLA_CA_BUNDLE} ca_roots kCaRoots)
target_sources(brivola PRIVATE ${ca_roots})

# marbo-fake: a friendly stand-in for the service, to try the program by hand.
add_executable(marbo-fake src/upload/marbo_fake_main.cc)
target_compile_options(marbo-fake PRIVATE ${warnings})
target_link_libraries(marbo-fake PRIVATE brivola_testsupport)
