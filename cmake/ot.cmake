# Helpers shared by every folder: warnings for our own code, one test
# executable per folder's tests, libFuzzer targets and benchmark programs.

# Our own code builds with warnings as errors.
function(ot_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
endfunction()

# Test code is built to compile fast rather than run fast: most of a test
# file's compile time is GoogleTest's expanded macros going through the
# optimiser and out as debug information. Line tables keep stack traces and
# failures symbolised. The code under test keeps its configuration's flags.
# (A Debug build's -O0 compiles faster still under the sanitizers.) -Og
# leaves GCC's may-be-uninitialized analysis half done, so that warning,
# false there, is off for test code.
function(ot_test_code_options target)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -Og)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
  target_compile_options(${target} PRIVATE -g1)
endfunction()

# ot_check_target(target): a target that the configuration's test run needs;
# the "checks" target builds them all (and what they depend on) and nothing
# else, for configurations that run only part of the suite.
function(ot_check_target target)
  set_property(GLOBAL APPEND PROPERTY OT_CHECK_TARGETS ${target})
endfunction()

# ot_compile_together(target count): the target's sources compile up to
# `count` at a time as one unit, which parses the headers they share once:
# most of a source's compile time here (the daemon library's 32 sources took
# 17 s as one unit, 99 s apart). A source with compile definitions of its
# own compiles alone.
function(ot_compile_together target count)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${count})
endfunction()

# ot_library(name SOURCES ... [LIBS ...])
function(ot_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})  # sources may also come from target_sources
  ot_compile_together(${name} 16)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS} Threads::Threads)
  ot_warnings(${name})
endfunction()

# ot_test(name SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...] [TIMEOUT s]
#         [DEPENDS targets...] [DEFINITIONS defs...] [OWN_EXECUTABLE])
# The test files of one folder that share labels and resource locks are
# linked into one executable, made at the end of the folder's
# CMakeLists.txt, so the folder pays for one link rather than one per file:
# named `name` when it holds one file, else after the folder and what its
# tests share (daemon_tests, daemon_concurrent_tests, ...). Its files
# compile a few at a time as one unit, which parses the headers they share
# once.
#
# Each executable is one CTest test: its GoogleTest cases run in one
# process, in order, and write their results to test-results/<name>.xml of
# the build tree, which tools/test.sh counts case by case. (Under the
# sanitizers, a process per case cost more than most cases do: their start
# and their leak check at exit fault in thousands of pages.) TIMEOUT is what
# the file's cases may take in all (120 s unless given); an executable may
# take the sum of its files' times, at most 15 minutes.
#
# DEPENDS are targets that the tests run (programs, libraries they open);
# DEFINITIONS are compile definitions of this file's sources only (such a
# file compiles on its own). OWN_EXECUTABLE keeps a file that sets something
# for the whole process (replaces operator new, sets the sanitizer's
# defaults or the environment before main) in an executable of its own,
# away from other files' tests. RUN_SERIAL gives a file's tests an
# executable of their own that CTest runs alone, for a test of how the code
# copes with a burst, which other tests' load beside it would decide.
# Tests labelled "concurrent" are also run
# under ThreadSanitizer.
function(ot_test name)
  cmake_parse_arguments(A "OWN_EXECUTABLE;RUN_SERIAL" "TIMEOUT"
    "SOURCES;LIBS;LABELS;RESOURCE_LOCK;DEPENDS;DEFINITIONS" ${ARGN})
  if(OT_FUZZ)
    return()
  endif()
  if(OT_SANITIZE STREQUAL "thread" AND NOT "concurrent" IN_LIST A_LABELS)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  list(SORT A_LABELS)
  list(SORT A_RESOURCE_LOCK)
  # The file's group, named after what its tests share (concurrent_tests).
  set(group ${A_LABELS} ${A_RESOURCE_LOCK} tests)
  list(JOIN group _ group)
  string(MAKE_C_IDENTIFIER ${group} group)
  if(A_OWN_EXECUTABLE OR A_RUN_SERIAL)
    set(group ${name})
  endif()
  if(A_DEFINITIONS)
    set_property(SOURCE ${A_SOURCES} APPEND PROPERTY COMPILE_DEFINITIONS ${A_DEFINITIONS})
  endif()
  get_property(groups DIRECTORY PROPERTY OT_TEST_GROUPS)
  if(NOT groups)
    cmake_language(DEFER CALL ot_test_executables)
  endif()
  if(NOT group IN_LIST groups)
    set_property(DIRECTORY APPEND PROPERTY OT_TEST_GROUPS ${group})
    set_property(DIRECTORY PROPERTY OT_TEST_${group}_LABELS "${A_LABELS}")
    set_property(DIRECTORY PROPERTY OT_TEST_${group}_RESOURCE_LOCK "${A_RESOURCE_LOCK}")
    set_property(DIRECTORY PROPERTY OT_TEST_${group}_TIMEOUT 0)
    set_property(DIRECTORY PROPERTY OT_TEST_${group}_RUN_SERIAL ${A_RUN_SERIAL})
  endif()
  get_property(timeout DIRECTORY PROPERTY OT_TEST_${group}_TIMEOUT)
  math(EXPR timeout "${timeout} + ${A_TIMEOUT}")
  set_property(DIRECTORY PROPERTY OT_TEST_${group}_TIMEOUT ${timeout})
  set_property(DIRECTORY APPEND PROPERTY OT_TEST_${group}_NAMES ${name})
  foreach(part SOURCES LIBS DEPENDS)
    set_property(DIRECTORY APPEND PROPERTY OT_TEST_${group}_${part} ${A_${part}})
  endforeach()
endfunction()

# The executables of the folder's test groups (see ot_test), called once at
# the end of a folder that has tests.
function(ot_test_executables)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/tests$" "" folder ${folder})
  string(REPLACE "/" "_" folder ${folder})
  get_property(groups DIRECTORY PROPERTY OT_TEST_GROUPS)
  foreach(group ${groups})
    foreach(part NAMES SOURCES LIBS DEPENDS LABELS RESOURCE_LOCK TIMEOUT RUN_SERIAL)
      get_property(${part} DIRECTORY PROPERTY OT_TEST_${group}_${part})
    endforeach()
    list(LENGTH NAMES files)
    if(files EQUAL 1)
      set(target ${NAMES})
    else()
      set(target ${folder}_${group})
    endif()
    list(REMOVE_DUPLICATES LIBS)
    add_executable(${target} ${SOURCES})
    target_link_libraries(${target} PRIVATE ${LIBS} ot_test_main GTest::gtest GTest::gmock)
    ot_compile_together(${target} 6)
    ot_warnings(${target})
    ot_test_code_options(${target})
    ot_check_target(${target})
    if(DEPENDS)
      list(REMOVE_DUPLICATES DEPENDS)
      add_dependencies(${target} ${DEPENDS})
    endif()
    if(TIMEOUT GREATER 900)
      set(TIMEOUT 900)
    endif()
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT ${TIMEOUT}
      ENVIRONMENT "GTEST_OUTPUT=xml:${CMAKE_BINARY_DIR}/test-results/${target}.xml")
    if(LABELS)
      set_tests_properties(${target} PROPERTIES LABELS "${LABELS}")
    endif()
    if(RESOURCE_LOCK)
      set_tests_properties(${target} PROPERTIES RESOURCE_LOCK "${RESOURCE_LOCK}")
    endif()
    if(RUN_SERIAL)
      set_tests_properties(${target} PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()
endfunction()

# ot_fuzzer(name SOURCES ... [LIBS ...] [SECONDS n] [CORPUS dir] [MAX_LEN bytes]
#           [ARGS ...])
# In the fuzz configuration CTest runs it for a bounded time over its seed
# corpus (copied to the build tree so findings stay there). MAX_LEN lets
# inputs grow to that length from the first run on (libFuzzer would otherwise
# stay near the seeds' sizes for most of a short run); ARGS are further
# libFuzzer flags. In the plain and AddressSanitizer configurations the same
# target, with a main of its own, replays every file of the seed corpus once,
# so the seeds (and the findings kept as seeds) run with every test run.
function(ot_fuzzer name)
  cmake_parse_arguments(A "" "SECONDS;CORPUS;MAX_LEN" "SOURCES;LIBS;ARGS" ${ARGN})
  if(NOT OT_FUZZ)
    if(A_CORPUS AND NOT OT_SANITIZE STREQUAL "thread")
      add_executable(${name}_replay ${A_SOURCES})
      target_link_libraries(${name}_replay PRIVATE ${A_LIBS} ot_fuzz_replay_main)
      ot_warnings(${name}_replay)
      ot_test_code_options(${name}_replay)
      ot_check_target(${name}_replay)
      add_test(NAME replay.${name}
        COMMAND $<TARGET_FILE:${name}_replay> ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
      set_tests_properties(replay.${name} PROPERTIES TIMEOUT 120)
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
  ot_check_target(${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  set(seeds "")
  if(A_CORPUS)
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
  endif()
  set(flags ${A_ARGS})
  if(A_MAX_LEN)
    list(APPEND flags -max_len=${A_MAX_LEN} -len_control=0)
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            $<TARGET_FILE:${name}> -max_total_time=${A_SECONDS} -timeout=10
            -rss_limit_mb=2048 -print_final_stats=1 ${flags} ${work} ${seeds})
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

# ot_tls_stand_in(name SOURCES ...): a stand-in for the TLS library, loaded
# by tests and fuzz targets through OT_TLS_LIB: the given sources (pending,
# read, write and any hooks of its own) plus the seven exports that every
# stand-in shares (runtime/testing/wirecrypt_stub_exports.cpp).
function(ot_tls_stand_in name)
  cmake_parse_arguments(A "" "" "SOURCES" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES}
    ${PROJECT_SOURCE_DIR}/runtime/testing/wirecrypt_stub_exports.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  ot_warnings(${name})
endfunction()

# ot_spirv_words(var NAME name SOURCE file.comp [FOLD fold.comp] DIR dir)
# Compiles a GLSL compute shader with glslc at build time, checks it with
# spirv-val and writes its words to dir/name.comp.inc, to be #included in an
# array initialiser; the output's path is appended to var. With FOLD, the
# fold shader's entry point is renamed "par_fold" and linked into the same
# module (a version with a device fold pass). A missing tool fails the
# configure step.
function(ot_spirv_words var)
  cmake_parse_arguments(A "" "NAME;SOURCE;FOLD;DIR" "" ${ARGN})
  find_program(OT_GLSLC glslc REQUIRED)
  find_program(OT_SPIRV_VAL spirv-val REQUIRED)
  set(glslc ${OT_GLSLC} -fshader-stage=compute --target-env=vulkan1.3)
  set(spv ${A_DIR}/${A_NAME}.spv)
  set(inc ${A_DIR}/${A_NAME}.comp.inc)
  set(words_script ${PROJECT_SOURCE_DIR}/cmake/spirv_words.cmake)
  if(A_FOLD)
    find_program(OT_SPIRV_DIS spirv-dis REQUIRED)
    find_program(OT_SPIRV_AS spirv-as REQUIRED)
    find_program(OT_SPIRV_LINK spirv-link REQUIRED)
    set(main_spv ${A_DIR}/${A_NAME}.main.spv)
    set(fold_spv ${A_DIR}/${A_NAME}.fold.spv)
    set(named_spv ${A_DIR}/${A_NAME}.fold_named.spv)
    set(steps
      COMMAND ${glslc} ${A_SOURCE} -o ${main_spv}
      COMMAND ${glslc} ${A_FOLD} -o ${fold_spv}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${fold_spv} -DOUTPUT=${named_spv}
              -DRENAME_MAIN_TO=par_fold -DSPIRV_DIS=${OT_SPIRV_DIS} -DSPIRV_AS=${OT_SPIRV_AS}
              -P ${words_script}
      COMMAND ${OT_SPIRV_LINK} --target-env vulkan1.3 ${main_spv} ${named_spv} -o ${spv})
    set(inputs ${A_SOURCE} ${A_FOLD})
  else()
    set(steps COMMAND ${glslc} ${A_SOURCE} -o ${spv})
    set(inputs ${A_SOURCE})
  endif()
  add_custom_command(OUTPUT ${inc}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${A_DIR}
    ${steps}
    COMMAND ${OT_SPIRV_VAL} --target-env vulkan1.3 ${spv}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${spv} -DOUTPUT=${inc} -P ${words_script}
    DEPENDS ${inputs} ${words_script}
    COMMENT "SPIR-V words of ${A_NAME}")
  set(${var} ${${var}} ${inc} PARENT_SCOPE)
endfunction()
