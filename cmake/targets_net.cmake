# The HTTP client's extra build step: the built-in root certificates.

# The public roots the program trusts, taken from the build machine's bundle
# (Debian's ca-certificates) and compiled in. The system's own stores are
# read only when the user asks to trust them (red.json).
set(BRIVOLA_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of the root certificates built into the program")
if(NOT EXISTS "${BRIVOLA_CA_BUNDLE}")
  message(FATAL_ERROR "No CA bundle at ${BRIVOLA_CA_BUNDLE}: install ca-certificates "
                      "or set BRIVOLA_CA_BUNDLE")
endif()
embed_file(${BRIVOLA_CA_BUNDLE} ca_roots kCaRoots)
target_sources(brivola PRIVATE ${ca_roots})
