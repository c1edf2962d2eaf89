# libFuzzer targets, built only with -DKIV_FUZZ=ON and clang. Each target lives beside the code it
# fuzzes and is linked against the library's own objects, which get the fuzzer's coverage
# instrumentation here. Everything runs under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKIV_FUZZ=ON -DKIV_SANITIZE=address
#   cmake --build build-fuzz --target kiv_fuzzers
#
# scripts/fuzz.sh does this and runs every target for a bounded time.

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR
    "KIV_FUZZ=ON needs clang (libFuzzer): configure with CC=clang CXX=clang++ "
    "(the C++ compiler found is ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}).")
endif()
if(KIV_SANITIZE STREQUAL "thread")
  message(FATAL_ERROR "KIV_FUZZ=ON runs under AddressSanitizer: use -DKIV_SANITIZE=address or none, not thread.")
endif()

set(KIV_FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# Coverage feedback from the library's code, not only from the fuzz targets. When the whole build
# is not already under the sanitizers, the library objects get them too, and every program that
# links them links the runtimes.
target_compile_options(kiv_client_objects PRIVATE -fsanitize=fuzzer-no-link)
if(NOT KIV_SANITIZE STREQUAL "address")
  target_compile_options(kiv_client_objects PRIVATE ${KIV_FUZZ_SANITIZE})
  target_link_options(kiv_client_objects INTERFACE -fsanitize=address,undefined)
endif()
# clang links its sanitizer runtimes into programs only, so the shared object cannot be linked
# with -Wl,--no-undefined from these objects. The fuzz build does not need it.
set_target_properties(kiv_client PROPERTIES EXCLUDE_FROM_ALL ON)

function(kiv_add_fuzzer name source)
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${KIV_FUZZ_SANITIZE})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE kiv_client_static)
  add_dependencies(kiv_fuzzers ${name})
endfunction()

add_custom_target(kiv_fuzzers)
# (a) the frame judge, parser and encoder
kiv_add_fuzzer(fuzz_protocol ${PROJECT_SOURCE_DIR}/kivbroker/fuzz_protocol.cpp)
# (b) the receive path: byte streams over a socketpair into read_frames and dispatch
kiv_add_fuzzer(fuzz_receive ${PROJECT_SOURCE_DIR}/src/kiv_client/fuzz_receive.cpp)
# (c) json_bool and the URL parser
kiv_add_fuzzer(fuzz_parsers ${PROJECT_SOURCE_DIR}/src/kiv_client/fuzz_parsers.cpp)
