# Build conventions shared by every library, test and tool of the project.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

set(KIV_WARNINGS -Wall -Wextra)
# Clang checks the lock annotations of KivMutex.h.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND KIV_WARNINGS -Wthread-safety)
endif()
if(LUMIVAST_WERROR)
  list(APPEND KIV_WARNINGS -Werror)
endif()

# GCC 12 reports false positives inside libstdc++'s std::string at -O2 (string building in
# test code), and tests assign objects to themselves on purpose: tests compile without these.
set(KIV_TEST_WARNING_EXCEPTIONS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KIV_TEST_WARNING_EXCEPTIONS -Wno-array-bounds -Wno-restrict -Wno-stringop-overflow
      -Wno-maybe-uninitialized)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(KIV_TEST_WARNING_EXCEPTIONS -Wno-self-assign-overloaded)
endif()

# lld links the project's many test binaries several times faster than the GNU linker, which
# matters most on CI's two cores; the compiler's default linker when it is not installed.
option(LUMIVAST_LLD "Link with lld (Debian lld) when it is installed" ON)
if(LUMIVAST_LLD)
  find_program(KIV_LLD NAMES ld.lld)
  if(KIV_LLD)
    # One thread a link: CI links two binaries at a time on two cores, where lld's own
    # threads only add a third more system time to each link.
    add_link_options(-fuse-ld=lld -Wl,--threads=1)
  endif()
endif()

# With the fuzz targets, every library and program counts its edges for libFuzzer: without
# that a target sees only its own harness (the HTTP request fuzzer saw 75 edges, 1,054 with
# it) and mutates blindly. The sanitizer tests link the same libraries; bare counters cost
# them no measurable time, where libFuzzer's full set (comparison hooks: a call per compare)
# cost them 8 %.
set(KIV_FUZZ_COVERAGE)
if(LUMIVAST_FUZZ)
  set(KIV_FUZZ_COVERAGE -fsanitize-coverage=inline-8bit-counters,pc-table)
endif()

if(LUMIVAST_SANITIZE)
  add_compile_options(-fsanitize=${LUMIVAST_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${LUMIVAST_SANITIZE})
  if(LUMIVAST_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# Unity builds: each library and test binary compiles its sources in batches, so the headers
# and the template code they share are compiled once per batch instead of once per file (most
# of CI's two-core time is compiling). Names local to a file (anonymous namespace, static) must
# then be unique within their library or test binary: a file that keeps a clashing name, or a
# target whose files clash too often, is listed in KIV_UNITY_ALONE and compiles as before.
# A clash is not always an error: a same-named overload silently changes which one a call
# picks. A test fixture class in an anonymous namespace keeps its TEST_Fs inside it (GCC's
# subobject-linkage warning in a batch), and a file-scope `using` reaches the files after it.
option(LUMIVAST_UNITY "Compile each library and test binary in batches of sources" ON)
set(KIV_UNITY_BATCH 8)
set(KIV_UNITY_ALONE)
include(${CMAKE_CURRENT_LIST_DIR}/KivUnity.cmake)

function(kiv_unity_setup name)
  if(NOT LUMIVAST_UNITY OR name IN_LIST KIV_UNITY_ALONE)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KIV_UNITY_BATCH})
  set_property(GLOBAL APPEND PROPERTY KIV_UNITY_TARGETS ${name})
endfunction()

# Once every folder has added its sources: the files listed alone leave their batches.
function(kiv_unity_finish)
  get_property(targets GLOBAL PROPERTY KIV_UNITY_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
      file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${path})
      if(path IN_LIST KIV_UNITY_ALONE)
        set_source_files_properties(${PROJECT_SOURCE_DIR}/${path} TARGET_DIRECTORY ${target}
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()

# kiv_library(Name SOURCES a.cpp ... DEPS lib ...): one static library per folder,
# headers included as "Folder/Header.h" from the project root.
function(kiv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  kiv_compile_setup(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  kiv_unity_setup(${name})
endfunction()

# kiv_compile_setup(target): the libraries' options and, under clang, their precompiled
# standard headers; also for the programs, benchmarks and helper libraries made outside
# kiv_library (a third of a lone program source's compile time is the standard headers).
function(kiv_compile_setup name)
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS} ${KIV_FUZZ_COVERAGE})
  if(TARGET KivLibPch)
    target_precompile_headers(${name} REUSE_FROM KivLibPch)
  endif()
endfunction()

# A precompiled header is only used by a compile with the options it was built with: the
# test binaries and KivTestPch, which builds GoogleTest's header once, share these.
# Test sources are compiled without optimisation: they are most of CI's compile time and
# GoogleTest's macros cost ~30 % more at -O1 (a quarter more again at -O2), while the code
# under test keeps the build's own level.
function(kiv_test_compile_setup name)
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS} ${KIV_TEST_WARNING_EXCEPTIONS} -O0)
endfunction()

# kiv_test_library(Name SOURCES ...): a helper library of test binaries, compiled as they are
# and with their precompiled GoogleTest headers.
function(kiv_test_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  kiv_test_compile_setup(${name})
  target_precompile_headers(${name} REUSE_FROM KivTestPch)
  kiv_unity_setup(${name})
endfunction()

# Tests run Debian's python3 (tools/deps.txt) and its other tools ahead of anything earlier on
# PATH: a version manager's shim there costs seconds at every start of an interpreter (the
# connection-server double starts two per test), and Debian's modules (python3-aiosmtpd)
# belong to Debian's interpreter. KIV_PYTHON3 is the interpreter of the tests' commands.
find_program(KIV_DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(KIV_DEBIAN_PYTHON3)
  set(KIV_PYTHON3 ${KIV_DEBIAN_PYTHON3})
  get_filename_component(KIV_TEST_TOOL_DIR ${KIV_DEBIAN_PYTHON3} DIRECTORY)
else()
  set(KIV_PYTHON3 python3)
  set(KIV_TEST_TOOL_DIR "")
endif()

# Generated fixtures (tests/media) depend only on their scripts and Debian's tools, not on
# how the tree is compiled: the sanitizer builds of tools/test.sh point here at the normal
# build's, so the files are made once per run.
set(LUMIVAST_FIXTURES_ROOT ${PROJECT_BINARY_DIR} CACHE PATH
    "Folder of the generated media fixtures and demo files (may be shared by build trees)")
set(KIV_MEDIA_FIXTURES_DIR ${LUMIVAST_FIXTURES_ROOT}/media-fixtures)
set(KIV_DEMO_FILES_DIR ${LUMIVAST_FIXTURES_ROOT}/demo-files)

include(${CMAKE_CURRENT_LIST_DIR}/KivTestCosts.cmake)

# kiv_test_environment(test ...): what every test runs with.
function(kiv_test_environment)
  foreach(test IN LISTS ARGN)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "LUMIVAST_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "LUMIVAST_BINARY_DIR=${PROJECT_BINARY_DIR}"
      "LUMIVAST_MEDIA_FIXTURES=${KIV_MEDIA_FIXTURES_DIR}" "LUMIVAST_DEMO_FILES=${KIV_DEMO_FILES_DIR}")
    if(KIV_TEST_TOOL_DIR)
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
        "PATH=path_list_prepend:${KIV_TEST_TOOL_DIR}")
    endif()
    kiv_test_cost(${test})
  endforeach()
endfunction()

# kiv_test(Name SOURCES ... DEPS ...): one GoogleTest binary registered with CTest.
# Tests run with the project root as working directory so they find tests/data.
function(kiv_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kiv_test_compile_setup(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} KivTestSupport KivTestMain GTest::gtest GTest::gmock Threads::Threads)
  # GoogleTest's headers dominate the compile time of a test source: precompiled once.
  target_precompile_headers(${name} REUSE_FROM KivTestPch)
  kiv_unity_setup(${name})
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  # The tests' sqlite3 shell loads it (Shared/KivOpt/tests/KivSqliteShell.h).
  add_dependencies(${name} KivSqliteShellModule)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  kiv_test_environment(${name})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  # Tests labelled "thread" also run under ThreadSanitizer (target thread_tests).
  if("thread" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY KIV_THREAD_TESTS ${name})
  endif()
endfunction()

# kiv_benchmark(Name SOURCES ... DEPS ...): built, never run by CTest.
function(kiv_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT LUMIVAST_BENCHMARKS)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  kiv_compile_setup(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# kiv_fuzzer(Name SOURCES ... DEPS ...): libFuzzer target, built only with LUMIVAST_FUZZ (clang).
function(kiv_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT LUMIVAST_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Compiled as the libraries are (the same instrumentation, so their precompiled headers
  # serve); linked with libFuzzer's main.
  kiv_compile_setup(${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY KIV_FUZZERS ${name})
endfunction()

# Aggregate targets so that the sanitizer builds compile only what they run.
function(kiv_aggregate_targets)
  kiv_unity_finish()
  kiv_check_test_costs()
  get_property(thread_tests GLOBAL PROPERTY KIV_THREAD_TESTS)
  add_custom_target(thread_tests)
  if(thread_tests)
    add_dependencies(thread_tests ${thread_tests})
  endif()
  get_property(fuzzers GLOBAL PROPERTY KIV_FUZZERS)
  add_custom_target(fuzzers)
  if(fuzzers)
    add_dependencies(fuzzers ${fuzzers})
  endif()
endfunction()

# The standard headers, precompiled once for every library under clang (kiv_library reuses
# them): even in unity batches they are most of a library batch's parsing, and clang loads
# only what a unit uses (sanitizer builds: a sixth less CPU for the library batches). Not
# under gcc, which loads the whole header into every unit (a tenth less) and refuses it
# where a package's flags define another macro (Avahi's `_REENTRANT` in HttpDaap).
set(KIV_LIB_PCH_HEADERS <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring>
    <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread>
    <utility> <vector>)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_library(KivLibPch OBJECT ${CMAKE_CURRENT_LIST_DIR}/KivLibPch.cpp)
  target_compile_options(KivLibPch PRIVATE ${KIV_WARNINGS} ${KIV_FUZZ_COVERAGE})
  target_precompile_headers(KivLibPch PRIVATE ${KIV_LIB_PCH_HEADERS})
endif()

# GoogleTest's headers, precompiled once for every test binary (kiv_test reuses them).
add_library(KivTestPch OBJECT ${CMAKE_CURRENT_LIST_DIR}/KivTestPch.cpp)
kiv_test_compile_setup(KivTestPch)
target_link_libraries(KivTestPch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
target_precompile_headers(KivTestPch PRIVATE <gtest/gtest.h> <string> <vector> <memory>)
