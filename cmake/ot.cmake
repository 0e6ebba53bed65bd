# Helpers shared by every folder: warnings for our own code, one test
# executable per test file, libFuzzer targets and benchmark programs.

# Our own code builds with warnings as errors.
function(ot_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
endfunction()

# ot_library(name SOURCES ... [LIBS ...])
function(ot_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})  # sources may also come from target_sources
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS} Threads::Threads)
  ot_warnings(${name})
endfunction()

# ot_test(name SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...] [TIMEOUT s])
# One executable per test file; each GoogleTest case becomes a CTest test.
# Tests labelled "concurrent" are also run under ThreadSanitizer.
function(ot_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(OT_FUZZ)
    return()
  endif()
  if(OT_SANITIZE STREQUAL "thread" AND NOT "concurrent" IN_LIST A_LABELS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} ot_test_main GTest::gtest GTest::gmock)
  ot_warnings(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# ot_fuzzer(name SOURCES ... [LIBS ...] [SECONDS n] [CORPUS dir])
# In the fuzz configuration CTest runs it for a bounded time over its seed
# corpus (copied to the build tree so findings stay there). Every other
# configuration builds the same target over a replay main and runs each
# seed through it once, so a seed that became a finding fails the normal run.
function(ot_fuzzer name)
  cmake_parse_arguments(A "" "SECONDS;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT OT_FUZZ)
    if(A_CORPUS AND NOT OT_SANITIZE STREQUAL "thread")
      add_executable(${name}_replay ${A_SOURCES} ${PROJECT_SOURCE_DIR}/runtime/testing/fuzz_replay_main.cpp)
      target_link_libraries(${name}_replay PRIVATE ${A_LIBS})
      ot_warnings(${name}_replay)
      add_test(NAME replay.${name}
        COMMAND $<TARGET_FILE:${name}_replay> ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
      set_tests_properties(replay.${name} PROPERTIES TIMEOUT 120 LABELS replay)
    endif()
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 10)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  ot_warnings(${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  set(seeds "")
  if(A_CORPUS)
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            $<TARGET_FILE:${name}> -max_total_time=${A_SECONDS} -timeout=10
            -rss_limit_mb=2048 -print_final_stats=1 ${work} ${seeds})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  file(MAKE_DIRECTORY ${work})
endfunction()

# ot_bench(name SOURCES ... [LIBS ...]): a benchmark program, from a bench/
# folder beside the code it measures. Built with the plain configuration
# only, into bench/ of the build tree; run by hand. Each prints its figures
# beside a reference measured in the same run.
function(ot_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(OT_FUZZ OR OT_SANITIZE)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  ot_warnings(${name})
endfunction()
