# The fuzz targets: one per function that reads bytes from outside the
# program, each a `*_fuzz.cc` beside the code it drives, with its seed inputs
# in fuzz/corpus/<name>/ (<name> is the file's stem without "_fuzz").
#
# With BRIVOLA_FUZZ (clang; `make fuzz` sets it up in build-fuzz) each is a
# libFuzzer program fuzz_<name>, and the program's code is built with
# coverage, ASan and UBSan. Otherwise each is linked with a replay main and
# ctest runs it over its corpus, so that the test builds (ASan and TSan
# included) catch a regression in seconds. The Windows build has no replays:
# the same code is replayed on Linux.
set(fuzz_sources
  src/api/file_name_fuzz.cc
  src/api/request_head_fuzz.cc
  src/base/json_fuzz.cc
  src/core/network_settings_fuzz.cc
  src/core/settings_fuzz.cc
  src/history/history_line_fuzz.cc
  src/net/http_url_fuzz.cc
  src/net/retry_after_fuzz.cc
  src/upload/answer_message_fuzz.cc
  src/upload/journal_fuzz.cc)

option(BRIVOLA_FUZZ "Build the fuzz targets as libFuzzer programs (clang)" OFF)

if(WIN32 AND NOT BRIVOLA_FUZZ)
  return()
endif()

# What the targets link besides the program's code: a temporary folder for
# the request handling.
add_library(fuzz_support OBJECT src/platform/test_temp_dir.cc)
target_compile_options(fuzz_support PRIVATE ${warnings})
target_link_libraries(fuzz_support PUBLIC brivola)

if(BRIVOLA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BRIVOLA_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # UBSan stops at its first report, so that the fuzzer keeps the input.
  set(fuzz_instrument -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  target_compile_options(brivola PRIVATE ${fuzz_instrument})
  target_compile_options(fuzz_support PUBLIC ${fuzz_instrument})
  target_link_options(fuzz_support PUBLIC -fsanitize=fuzzer,address,undefined)
  add_custom_target(fuzz)
else()
  add_library(fuzz_replay_main OBJECT src/fuzz_replay_main.cc)
  target_compile_options(fuzz_replay_main PRIVATE ${warnings})
  target_link_libraries(fuzz_replay_main PUBLIC brivola)
endif()

foreach(source ${fuzz_sources})
  get_filename_component(stem ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${stem})
  if(BRIVOLA_FUZZ)
    set(exe fuzz_${name})
    add_executable(${exe} ${source})
    add_dependencies(fuzz ${exe})
  else()
    set(exe fuzz_${name}_replay)
    add_executable(${exe} ${source})
    target_link_libraries(${exe} PRIVATE fuzz_replay_main)
    add_test(NAME fuzz_replay.${name} COMMAND ${exe} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  target_compile_options(${exe} PRIVATE ${warnings})
  target_link_libraries(${exe} PRIVATE fuzz_support)
endforeach()
