# Modules: every folder of the tree is one module, a static library made of
# the *.cpp files directly in it (unit tests *_test.cpp, fuzz targets
# *_fuzz.cpp and program entry points main.cpp left out), linked only with
# the modules it is allowed to use. The same table drives the layer check
# (scripts/check_layers.py, run by ctest), which fails on any #include that
# reaches a module outside the allowed set and on any include cycle.
#
#   tarnwick_module(<name> <dir> [DEPS module...] [LIBS library...]
#                   [PRIVATE_LIBS library...] [EXCLUDE regex]
#                   [TEST_LIBS target...] [TEST_DEPS target...]
#                   [TEST_ALONE stem...] [TESTS_EACH_ALONE program...])
#
# <dir> is relative to the source root. DEPS are other modules (allowed
# includes, transitively); LIBS are third-party libraries, linked publicly,
# PRIVATE_LIBS privately. EXCLUDE leaves matching sources out (tools built
# from the same folder). Unit tests beside the code are built into one
# executable per folder, linked with TEST_LIBS as well; TEST_DEPS are
# programs the tests start, built first. A test file named in TEST_ALONE
# (<stem>_test.cpp) gets an executable of its own, <folder>_<stem>_tests:
# for tests that bind process-wide state to a resource of their own, such as
# GTK, which keeps the first display it opens for the life of the process.
# The tests of a program named in TESTS_EACH_ALONE (one of the folder's
# test executables) each run as a process of their own, where
# scripts/run_tests.py otherwise runs a program's tests in one: for tests
# that leave process-wide state behind for the next one (GIO's default
# settings backend, chosen once per process).

set(TARNWICK_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers
    # GCC 12's standard library calls its own std::get_temporary_buffer
    # (deprecated in C++20) from std::stable_sort, and clang reports that
    # use against every file that sorts; GCC's own build still reports
    # deprecated calls of ours.
    $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-Wno-deprecated-declarations>)

# LLD links where it is installed (scripts/setup installs it): about a
# quarter of GNU ld's time for the desktop program, and a build links about a
# hundred and twenty programs (the programs, a test program per folder, the
# benchmarks).
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" TARNWICK_HAS_LLD)
if(TARNWICK_HAS_LLD)
  add_link_options(-fuse-ld=lld)
  # Each function in a section of its own, so that a program's link can lay
  # the functions it runs at start side by side (gui/CMakeLists.txt): the
  # kernel maps a program's code in 64 KB around each page it touches, and
  # the start's code spread over the whole text keeps nearly all of it
  # resident.
  add_compile_options(-ffunction-sections)
endif()

# GCC collects the garbage of its own heap from 128 MB on, and a batch of
# Asio, json and GoogleTest code spends 7 to 12 % of its compile time in
# those collections; from 512 MB on, most batches never collect (each holds
# up to a third more memory, 0.7 to 1.0 GB for the daemon's server batch).
# The objects are the same but for the producer line of the debug
# information. TARNWICK_GCC_HEAP_MB=0 leaves GCC's own setting.
set(TARNWICK_GCC_HEAP_MB 512 CACHE STRING "GCC's heap size before its first collection, in MB (0: GCC's default)")
if(TARNWICK_GCC_HEAP_MB GREATER 0)
  math(EXPR tarnwick_gcc_heap_kb "${TARNWICK_GCC_HEAP_MB} * 1024")
  add_compile_options("$<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-heapsize=${tarnwick_gcc_heap_kb}>")
endif()

function(tarnwick_warnings target)
  target_compile_options(${target} PRIVATE ${TARNWICK_WARNINGS})
endfunction()

# Unity builds: each target's files are compiled as one batch, so the heavy
# third-party headers (Asio, nlohmann/json, fmt, date/tz, GoogleTest) and the
# module's own are parsed and their templates instantiated once per target
# instead of once per file. From scratch, sixteen files a batch took a fifth
# less compiler time than eight; a whole module in one batch a third less
# again than batches of sixteen where a module has more (the daemon's
# database folder: 62 CPU s in three batches, 39 in one; the daemon's
# wiring: 55 in two, 38 in one). A rebuild after one edit then recompiles the
# module's batch (up to 40 s at -O2). Names at file scope (anonymous
# namespaces and statics included) must therefore be unique within a module.
# TARNWICK_UNITY=OFF builds file by file, for quick rebuilds while editing
# one file; a build folder keeps the batch size it was configured with.
option(TARNWICK_UNITY "Compile each target's files in batches" ON)
set(TARNWICK_UNITY_BATCH 0 CACHE STRING "Files per batch (0: a whole target in one batch)")
# The same for the test programs' own files (compiled without optimisation,
# most of a small batch is the parsing of GoogleTest, nlohmann/json and Asio).
set(TARNWICK_TEST_UNITY_BATCH 0 CACHE STRING "Files per batch of a test program (0: one batch)")

function(tarnwick_batch target)
  cmake_parse_arguments(B "" "SIZE" "" ${ARGN})
  if(TARNWICK_UNITY)
    set_property(GLOBAL APPEND PROPERTY TARNWICK_BATCHED ${target})
    if(DEFINED B_SIZE)
      set_property(TARGET ${target} PROPERTY TARNWICK_BATCH_SIZE ${B_SIZE})
    endif()
    # In a batch no source is the main file, so GCC reports every member or
    # template argument of an anonymous-namespace type as if a header leaked
    # it; the warning means nothing for a batch.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# Writes the batches once every folder has been read (sources can be marked
# SKIP_UNITY_BUILD_INCLUSION after their target is declared). A batch names
# its files relative to the source root rather than by absolute path, as
# CMake's own unity files do, so that it is the same file in every checkout
# and ccache reuses its object across work trees.
function(tarnwick_write_batches)
  get_property(targets GLOBAL PROPERTY TARNWICK_BATCHED)
  foreach(t IN LISTS targets)
    get_target_property(size ${t} TARNWICK_BATCH_SIZE)
    if(NOT size)
      set(size ${TARNWICK_UNITY_BATCH})
    endif()
    if(size EQUAL 0)
      set(size 100000)
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(srcs ${t} SOURCES)
    set(lines "")
    set(n 0)
    set(i 0)
    foreach(s IN LISTS srcs)
      if(NOT s MATCHES "\\.cpp$")
        continue()
      endif()
      if(NOT IS_ABSOLUTE "${s}")
        set(s "${dir}/${s}")
      endif()
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${s}")
      get_source_file_property(skip "${s}" DIRECTORY "${dir}" SKIP_UNITY_BUILD_INCLUSION)
      if(skip OR rel MATCHES "^\\.\\./" OR s MATCHES "^${CMAKE_BINARY_DIR}/")
        continue()
      endif()
      string(APPEND lines "#include \"${rel}\"\n")
      set_source_files_properties("${s}" DIRECTORY "${dir}" PROPERTIES HEADER_FILE_ONLY ON)
      math(EXPR n "${n} + 1")
      if(n EQUAL size)
        tarnwick_flush_batch(${t} ${i} "${lines}")
        math(EXPR i "${i} + 1")
        set(lines "")
        set(n 0)
      endif()
    endforeach()
    if(n GREATER 0)
      tarnwick_flush_batch(${t} ${i} "${lines}")
    endif()
  endforeach()
endfunction()

function(tarnwick_flush_batch target index lines)
  set(f "${CMAKE_BINARY_DIR}/batches/${target}_${index}.cpp")
  # Written only when it changes, so a new configure rebuilds nothing.
  file(WRITE "${f}.next" "// Generated by the build: one batch of ${target}.\n${lines}")
  configure_file("${f}.next" "${f}" COPYONLY)
  target_sources(${target} PRIVATE "${f}")
endfunction()

if(TARNWICK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

set_property(GLOBAL PROPERTY TARNWICK_MODULES "")

function(tarnwick_module name dir)
  cmake_parse_arguments(M "" "EXCLUDE" "DEPS;LIBS;PRIVATE_LIBS;TEST_LIBS;TEST_DEPS;TEST_ALONE;TESTS_EACH_ALONE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz)\\.cpp$|/main\\.cpp$")
  if(M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${M_EXCLUDE}")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS} ${M_LIBS} PRIVATE ${M_PRIVATE_LIBS})
  tarnwick_warnings(${name})
  tarnwick_batch(${name})
  tarnwick_ensure_sources(${name})
  set_property(GLOBAL APPEND PROPERTY TARNWICK_MODULES ${name})
  set_property(GLOBAL PROPERTY "TARNWICK_MODULE_DIR_${name}" "${dir}")
  set_property(GLOBAL PROPERTY "TARNWICK_MODULE_DEPS_${name}" "${M_DEPS}")
  set_property(GLOBAL PROPERTY "TARNWICK_MODULE_TEST_LIBS_${name}" "${M_TEST_LIBS}")
  set_property(GLOBAL PROPERTY "TARNWICK_MODULE_TEST_DEPS_${name}" "${M_TEST_DEPS}")
  set_property(GLOBAL PROPERTY "TARNWICK_MODULE_TEST_ALONE_${name}" "${M_TEST_ALONE}")
  set_property(GLOBAL PROPERTY "TARNWICK_MODULE_TESTS_EACH_ALONE_${name}" "${M_TESTS_EACH_ALONE}")
endfunction()

# A name for several modules used together (tarnwick_core: the whole shared
# library); allowed as a dependency like a module.
function(tarnwick_aggregate name)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TARNWICK_AGGREGATES ${name})
  set_property(GLOBAL PROPERTY "TARNWICK_AGGREGATE_${name}" "${ARGN}")
endfunction()

# A folder of tests or helpers that is not a library of the product
# (testing/, tests/, bench/): its includes are checked for cycles only.
function(tarnwick_free_folder dir)
  set_property(GLOBAL APPEND PROPERTY TARNWICK_FREE_FOLDERS "${dir}")
endfunction()

# Test executables: one per module folder holding *_test.cpp (and one per
# TEST_ALONE file), linked with the module, the libraries it names for its
# tests and the test support.
function(tarnwick_collect_unit_tests)
  include(GoogleTest)
  get_property(modules GLOBAL PROPERTY TARNWICK_MODULES)
  foreach(m IN LISTS modules)
    get_property(dir GLOBAL PROPERTY "TARNWICK_MODULE_DIR_${m}")
    file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*_test.cpp")
    string(REPLACE "/" "_" base "${dir}")
    get_property(alone GLOBAL PROPERTY "TARNWICK_MODULE_TEST_ALONE_${m}")
    foreach(stem IN LISTS alone)
      set(f "${CMAKE_SOURCE_DIR}/${dir}/${stem}_test.cpp")
      if(NOT f IN_LIST srcs)
        message(FATAL_ERROR "${m}: TEST_ALONE names ${stem}, but ${dir}/${stem}_test.cpp does not exist")
      endif()
      list(REMOVE_ITEM srcs "${f}")
      tarnwick_unit_test_program(${m} "${base}_${stem}_tests" "${f}")
    endforeach()
    if(srcs)
      tarnwick_unit_test_program(${m} "${base}_tests" "${srcs}")
    endif()
    get_property(each_alone GLOBAL PROPERTY "TARNWICK_MODULE_TESTS_EACH_ALONE_${m}")
    foreach(e IN LISTS each_alone)
      if(NOT TARGET ${e})
        message(FATAL_ERROR "${m}: TESTS_EACH_ALONE names ${e}, which is none of its test programs")
      endif()
    endforeach()
  endforeach()
endfunction()

function(tarnwick_unit_test_program m exe srcs)
  get_property(libs GLOBAL PROPERTY "TARNWICK_MODULE_TEST_LIBS_${m}")
  add_executable(${exe} ${srcs})
  tarnwick_warnings(${exe})
  tarnwick_batch(${exe} SIZE ${TARNWICK_TEST_UNITY_BATCH})
  target_link_libraries(${exe} PRIVATE ${m} ${libs} tarnwick_testing GTest::gmock GTest::gtest GTest::gtest_main)
  get_property(deps GLOBAL PROPERTY "TARNWICK_MODULE_TEST_DEPS_${m}")
  tarnwick_test_programs(${exe} ${deps})
  get_property(each_alone GLOBAL PROPERTY "TARNWICK_MODULE_TESTS_EACH_ALONE_${m}")
  if(exe IN_LIST each_alone)
    tarnwick_test_properties(${exe} PROCESS_PER_TEST)
  else()
    tarnwick_test_properties(${exe})
  endif()
endfunction()

# Programs a test executable starts are built before it is linked, not
# before its files are compiled: add_dependencies would hold every object of
# the tests back until the programs have linked (the tail of the build),
# a link dependency lets them compile beside the programs.
function(tarnwick_test_programs exe)
  foreach(p IN LISTS ARGN)
    set_property(TARGET ${exe} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:${p}>")
  endforeach()
endfunction()

# The test programs' own files are compiled without optimisation and without
# line tables in an optimised build: on test batches -O0 -g0 took 30 % less
# compile time than -O1 -g1 (-Og -g1: 24 % less), on the half of the build
# that the tests are. The product's libraries they link, where the tests'
# time goes, are built as the programs use them (-O2 -g1).
# -pthread on every test file, not only where a pkg-config library asks for
# it (GTK does): their precompiled header is refused where _REENTRANT
# differs.
#
# Clang records the time stamp of every header in a precompiled header and
# refuses it when one differs: the header CMake generates for it is new in
# every build folder, so a header ccache restores from another clone would
# be refused without -fno-pch-timestamp.
function(tarnwick_test_compile_options target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo,Release>:-O0;-g0>" -pthread
                         "$<$<COMPILE_LANG_AND_ID:CXX,Clang>:SHELL:-Xclang -fno-pch-timestamp>")
endfunction()

# No COST here: ctest takes a test's time from an earlier run (scripts/test
# keeps them) only for a test without one, and orders by it.
#
# END_TO_END: the tests carry the label `end_to_end`; scripts/test runs them
# first, then the other tests with the front-end's page tests beside them.
# PROCESS_PER_TEST: the label `process_per_test` (scripts/run_tests.py runs
# each such test as its own process; end-to-end ones always are).
function(tarnwick_test_properties exe)
  cmake_parse_arguments(T "END_TO_END;PROCESS_PER_TEST" "" "" ${ARGN})
  tarnwick_test_compile_options(${exe})
  tarnwick_use_test_pch(${exe})
  set(labels "")
  if(T_END_TO_END)
    list(APPEND labels end_to_end)
    set_property(GLOBAL APPEND PROPERTY TARNWICK_DESKTOP_TEST_PROGRAMS ${exe})
  endif()
  if(T_PROCESS_PER_TEST)
    list(APPEND labels process_per_test)
  endif()
  set(label "")
  if(labels)
    set(label LABELS "${labels}")
  endif()
  # A test that calls GTEST_SKIP is reported as skipped, not as passed, so a
  # run says what it did not check (scripts/test fails on a skip in CI).
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ${label})
endfunction()

# Writes the module table for the layer check and registers the check.
function(tarnwick_layer_check)
  get_property(modules GLOBAL PROPERTY TARNWICK_MODULES)
  get_property(free GLOBAL PROPERTY TARNWICK_FREE_FOLDERS)
  set(out "")
  foreach(m IN LISTS modules)
    get_property(dir GLOBAL PROPERTY "TARNWICK_MODULE_DIR_${m}")
    get_property(deps GLOBAL PROPERTY "TARNWICK_MODULE_DEPS_${m}")
    list(JOIN deps " " deps)
    string(APPEND out "module ${m} ${dir} ${deps}\n")
  endforeach()
  get_property(aggregates GLOBAL PROPERTY TARNWICK_AGGREGATES)
  foreach(a IN LISTS aggregates)
    get_property(members GLOBAL PROPERTY "TARNWICK_AGGREGATE_${a}")
    list(JOIN members " " members)
    string(APPEND out "aggregate ${a} ${members}\n")
  endforeach()
  foreach(d IN LISTS free)
    string(APPEND out "free ${d}\n")
  endforeach()
  file(WRITE "${CMAKE_BINARY_DIR}/layers.txt" "${out}")
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME layers COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/scripts/check_layers.py"
           "${CMAKE_BINARY_DIR}/layers.txt" "${CMAKE_SOURCE_DIR}")
  # The check's own reading of C++ (function lengths), against known cases.
  add_test(NAME layers_self_test COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/scripts/check_layers.py" --self-test)
endfunction()

# Programs and libraries may start out with no sources of their own yet.
function(tarnwick_ensure_sources target)
  get_target_property(srcs ${target} SOURCES)
  if(NOT srcs)
    set(f "${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp")
    if(NOT EXISTS "${f}")
      file(WRITE "${f}" "// ${target} has no sources of its own yet\n")
    endif()
    target_sources(${target} PRIVATE "${f}")
  endif()
endfunction()

# desktop_test_programs: the test programs of the tests labelled
# `end_to_end` and, through their link dependencies, every program they
# start. scripts/test builds it first and starts those tests as soon as it
# is built, while the unit tests' programs, which they do not need, are
# built beside them.
function(tarnwick_desktop_test_target)
  get_property(programs GLOBAL PROPERTY TARNWICK_DESKTOP_TEST_PROGRAMS)
  add_custom_target(desktop_test_programs)
  if(programs)
    add_dependencies(desktop_test_programs ${programs})
  endif()
endfunction()

# Built by clang (the default where clang-19 is installed: CMakeLists.txt),
# the product's units are checked by its thread-safety analysis as they compile
# (base/thread_annotations.h: a field GUARDED_BY a mutex read without it, a
# function that REQUIRES one called without it, two mutexes taken against
# their ACQUIRED_AFTER order), with the flags scripts/check_threads.py
# parses a GCC build's units with: the script then parses only what the
# build did not check. The test programs are left out, as the script leaves
# them out.
#
# GCC 12 and clang 19 read a braced list of one nlohmann::json value
# differently (json x = {j}, f({j}): GCC makes an array of one, clang a copy
# of j): where a list of one is meant, json::array({j}) says so under both.
function(tarnwick_thread_safety_in_build)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  set(dirs ${ARGN})
  while(dirs)
    list(POP_FRONT dirs d)
    get_property(targets DIRECTORY "${d}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
        target_compile_options(${t} PRIVATE
          "$<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety;-Wthread-safety-beta;-Werror=thread-safety>")
      endif()
    endforeach()
    get_property(subs DIRECTORY "${d}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subs})
  endwhile()
endfunction()
