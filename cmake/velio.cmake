# Shared build rules: every area of the engine is one static library, every
# test area one GoogleTest executable registered with ctest under its labels.

add_compile_options(-Wall -Wextra -ffp-contract=off)
if(VELIO_WERROR)
  add_compile_options(-Werror)
endif()
if(VELIO_FUZZ)
  # Every engine object carries coverage counters; only the targets link the
  # fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
elseif(VELIO_SANITIZE)
  add_compile_options(-fsanitize=${VELIO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VELIO_SANITIZE})
endif()

find_package(Threads REQUIRED)

# Debug information: full by default; VELIO_DEBUG_INFO=lines keeps line
# tables only (-g1; clang's -gline-tables-only). ASan, UBSan and TSan stacks
# stay symbolised to file and line with either, inlined frames included;
# lines drops the variables and types a debugger shows, which every object
# carries into some eighty sanitized links (about 6 % of a test file's
# compile). It stays a choice until a build from nothing has been timed both
# ways: a changed default recompiles every object and misses every cache.
set(VELIO_DEBUG_INFO "full" CACHE STRING "Debug information: lines | full")
set_property(CACHE VELIO_DEBUG_INFO PROPERTY STRINGS lines full)
if(VELIO_DEBUG_INFO STREQUAL "lines")
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_ID MATCHES "Clang")
      set(velio_lines_flag -gline-tables-only)
    else()
      set(velio_lines_flag -g1)
    endif()
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1${velio_lines_flag}\\2"
             CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
elseif(NOT VELIO_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "VELIO_DEBUG_INFO is lines or full, not '${VELIO_DEBUG_INFO}'")
endif()

# The debug programs carry ASan and a hundred libraries' worth of symbols;
# lld links them in a third of the time ld.bfd takes, and the suites link
# some eighty of them. ld.bfd remains where lld is missing.
find_program(VELIO_LLD ld.lld)
if(VELIO_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# A program records only the libraries it calls into. Without this every
# test program and tool loaded all 143 libraries of the engine's backends
# (libavcodec alone brings ninety), and under ASan loading and relocating
# them is half a second of every one of the suites' thousands of processes.
add_link_options(-Wl,--as-needed)

# -DVELIO_UNITY_ENGINE=OFF compiles each source of the engine's areas and of
# the programs' libraries alone, to find a name two files of one library both
# keep to themselves.
option(VELIO_UNITY_ENGINE "Compile the engine areas' and program libraries' sources in batches" ON)

# In a batch GCC takes every source for a header, and warns where a handle
# type a file defines for its area's headers holds a type the file keeps to
# itself (-Wsubobject-linkage). Only a real header can bring such a type into
# two translation units, and the real headers are still checked: by the
# suites' batches, which include them, and with VELIO_UNITY_ENGINE=OFF.
function(velio_unity_warnings target)
  if(VELIO_UNITY_ENGINE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# velio_add_area(NAME SOURCES ... [DEPS ...] [SYSTEM_LIBS ...])
# Builds the static library velio_<NAME>; its objects end up in libvelio.so.
function(velio_add_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;SYSTEM_LIBS" ${ARGN})
  add_library(velio_${name} STATIC ${A_SOURCES})
  # An area's sources compile eight to a translation unit, as the suites' do:
  # alone, each spent much of its compile on the standard library's headers
  # and the area's own, the same in every file (the dev build's engine files
  # took 993 s of compiler one by one, 545 s together; a cold dev build on
  # four cores went from 529 s to 331 s). So the names an engine file keeps
  # to itself are unique within its area. A file compiled with its own
  # options (a kernel form's instruction set) stays alone, marked
  # SKIP_UNITY_BUILD_INCLUSION where the options are set.
  set_target_properties(velio_${name} PROPERTIES UNITY_BUILD ${VELIO_UNITY_ENGINE} UNITY_BUILD_BATCH_SIZE 8)
  velio_unity_warnings(velio_${name})
  target_include_directories(velio_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(velio_${name} PUBLIC ${A_DEPS} PRIVATE ${A_SYSTEM_LIBS})
  set_property(GLOBAL APPEND PROPERTY VELIO_AREAS velio_${name})
endfunction()

# velio_optimise_in_dev(TARGET): an area whose work is arithmetic over whole
# pictures or sounds (the analysers, the recogniser) compiles at -O1 in the
# dev build as well. The suites give such areas whole clips, and unoptimised
# under the sanitizers that arithmetic was most of their CPU (the looming
# program's ninety pictures: 55 s, 23 s at -O1); the sanitizers still check
# every access. Not -O2: with the sanitizers GCC 12's bounds warning misreads
# std::sort over a small array. The whole dev build at -O1 compiled in about
# twice the CPU and would not win it back in the suites.
function(velio_optimise_in_dev target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O1>)
endfunction()

# velio_fuzz_uninstrumented(SOURCES...): arithmetic kernels no fuzz target
# reaches (the sound effects' filters, the pictures' conversions) compile
# without the fuzz build's sanitizers and coverage. The targets link the
# whole engine, and clang's checks over the kernels' unrolled steps were the
# longest objects of that build (the effects' kernels alone 192 s of CPU,
# 11 s without); coverage there would steer no input.
function(velio_fuzz_uninstrumented)
  if(VELIO_FUZZ)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=all)
  endif()
endfunction()

# -DVELIO_UNITY_TESTS=OFF compiles each test file alone, to find a name two
# files of one suite both keep to themselves.
option(VELIO_UNITY_TESTS "Compile the test suites' sources in batches" ON)

# velio_add_test(NAME SOURCES ... LIBS ... LABELS ...)
# A label "threads" also puts the suite into the ThreadSanitizer run.
function(velio_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # A suite's sources compile eight to a translation unit: alone, each spent
  # most of its compile on GoogleTest's and the standard library's headers
  # and on the code they instantiate, the same in every file (the audio
  # suite's sixteen files took 117 s of compiler one by one, 33 s together).
  # So the names a test file keeps to itself are unique within its suite.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${VELIO_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 8)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VELIO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELIO_FIXTURE_DIR="${PROJECT_BINARY_DIR}/fixtures"
    VELIO_SYSTEM_PYTHON="/usr/bin/python3")
  # Discovered tests take one label value, so the labels are joined with '-'
  # ("core-threads"); ctest -L matches by regular expression, so both
  # "ctest -L core" and "ctest -L threads" find such a suite.
  string(REPLACE ";" "-" labels "${T_LABELS}")
  # NO_PRETTY_VALUES: a parameterised test is named by its instance
  # ("Suite/Test.Case/h264_mp4"), without GoogleTest's "  # GetParam() = ..."
  # comment. The comment held spaces, which ctest's record of test times
  # cannot hold, and for a struct its bytes, pointers that change with every
  # build; either way those tests lost their place at the head of the queue.
  # A host's shown window goes to X11 whenever DISPLAY is set; the suites
  # keep the headless window system unless a case asks for X11 itself. A
  # case that calls GTEST_SKIP is counted as skipped, not passed, so that
  # ./run test can tell a fixture that was never made (tests/skipped_tests.py).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 600 ENVIRONMENT "VELIO_WINDOW_BACKEND=headless"
               SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  if("threads" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY VELIO_THREAD_TESTS ${name})
  endif()
endfunction()

# velio_add_fuzz_target(NAME SOURCES ... LIBS ... SEEDS <dir in the source tree>)
# A libFuzzer target, built only in the fuzz preset. tests/fuzz/run.sh runs
# every target from its seed corpus; a crash found is fixed and its input
# added to the seeds.
function(velio_add_fuzz_target name)
  if(NOT VELIO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VELIO_FUZZ_TARGETS "${name}=${F_SEEDS}")
endfunction()

# velio_add_tool(NAME SOURCES ... LIBS ...): a test tool or benchmark program
# placed in <build>/bin.
function(velio_add_tool name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE ${T_LIBS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()
