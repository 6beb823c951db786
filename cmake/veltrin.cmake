# Helpers shared by every folder of the project.

# veltrin_add_test(name SOURCES ... [LIBS ...])
# A GoogleTest program registered with ctest; in the Windows build ctest runs it under Wine
# (CMAKE_CROSSCOMPILING_EMULATOR), with the build's bin folder as working directory so that the
# project's DLLs are found.
function(veltrin_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gtest gmock gtest_main)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  veltrin_in_build_prefix(${name})
endfunction()

# veltrin_in_build_prefix(test ...)
# Tests that run under Wine in the build's one prefix share its services, its registry, its
# system folder (the boot components), the computer's task store, the save mutex and the scan
# service's pipe: they run one at a time. The end-to-end scenarios, each in a prefix of its own,
# run beside them (ctest -j2).
function(veltrin_in_build_prefix)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set_tests_properties(${ARGN} PROPERTIES RESOURCE_LOCK build_prefix)
  endif()
endfunction()

# veltrin_add_fuzzer(name SOURCES ... [LIBS ...] [SECONDS n] [SEEDS folder])
# A libFuzzer target (native clang build with VELTRIN_FUZZ on), run by ctest for a bounded time
# (SECONDS, else VELTRIN_FUZZ_SECONDS), starting from the inputs in SEEDS (read only) besides its
# own corpus.
set(VELTRIN_FUZZ_SECONDS 60 CACHE STRING "How long ctest runs each fuzz target, in seconds")
function(veltrin_add_fuzzer name)
  cmake_parse_arguments(F "" "SECONDS;SEEDS" "SOURCES;LIBS" ${ARGN})
  if(NOT VELTRIN_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS ${VELTRIN_FUZZ_SECONDS})
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=2048
                                 -timeout=10 -print_final_stats=1 ${corpus} ${F_SEEDS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${F_SECONDS}0)
endfunction()

# veltrin_version_resource(target "File description" "original file name")
# Gives a program or DLL a version resource carrying the product version.
function(veltrin_version_resource target description filename)
  set(VR_DESCRIPTION ${description})
  set(VR_FILENAME ${filename})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
