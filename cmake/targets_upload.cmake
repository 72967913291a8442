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

# Both stand-ins are built from the tests' fakes, so they come with the tests.
if(NOT BUILD_TESTING)
  return()
endif()

# marbo-fake: a friendly stand-in for the service, to try the program by hand.
add_executable(marbo-fake src/upload/marbo_fake_main.cc)
target_compile_options(marbo-fake PRIVATE ${warnings})
target_link_libraries(marbo-fake PRIVATE brivola_testsupport)

# bench-sink: a service that reads each body at memory speed and throws it
# away, the far end of the large-upload benchmark (scripts/bench_big.sh).
# Like the benchmarks, Linux only.
if(NOT WIN32)
  add_executable(bench-sink src/upload/bench_sink_main.cc)
  target_compile_options(bench-sink PRIVATE ${warnings})
  target_link_libraries(bench-sink PRIVATE brivola_testsupport)
endif()
