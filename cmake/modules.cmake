# Modules: every folder of the tree is one module, a static library made of
# the *.cpp files directly in it (unit tests *_test.cpp, fuzz targets
# *_fuzz.cpp and program entry points main.cpp left out), linked only with
# the modules it is allowed to use. The same table drives the layer check
# (scripts/check_layers.py, run by ctest), which fails on any #include that
# reaches a module outside the allowed set and on any include cycle.
#
#   tarnwick_module(<name> <dir> [DEPS module...] [LIBS library...]
#                   [PRIVATE_LIBS library...] [EXCLUDE regex]
#                   [TEST_LIBS target...] [TEST_DEPS target...])
#
# <dir> is relative to the source root. DEPS are other modules (allowed
# includes, transitively); LIBS are third-party libraries, linked publicly,
# PRIVATE_LIBS privately. EXCLUDE leaves matching sources out (tools built
# from the same folder). Unit tests beside the code are built into one
# executable per folder, linked with TEST_LIBS as well; TEST_DEPS are
# programs the tests start, built first.

set(TARNWICK_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

function(tarnwick_warnings target)
  target_compile_options(${target} PRIVATE ${TARNWICK_WARNINGS})
endfunction()

# Headers that nearly every file includes, parsed once instead of once per
# file. A precompiled header of them is about 150 MB, so one is built for the
# modules and one for the test programs and every target reuses it (a header
# per target filled the disk). GCC uses a precompiled header only under the
# options it was made with: the modules' donor is a static library and the
# tests' donor a program, since libraries are built as position-independent
# code and programs as position-independent executables.
set(TARNWICK_PCH <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional> <string>
                 <string_view> <unordered_map> <vector> <fmt/format.h> <nlohmann/json.hpp>)
set(TARNWICK_TEST_PCH ${TARNWICK_PCH} <gtest/gtest.h> <gmock/gmock.h>)

# Libraries found through pkg-config (GTK, WebKit, AT-SPI) compile with
# -pthread, which defines _REENTRANT; a precompiled header made without it is
# refused, so every file is compiled with it (the program is threaded anyway).
add_compile_options(-pthread)

# Through a precompiled header, GCC 12 no longer sees that the standard
# library's inlined string copies come from a system header and reports its
# known false bounds warnings inside them as errors.
set(TARNWICK_PCH_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)

function(tarnwick_precompile target donor)
  if(NOT TARGET ${donor})
    if(donor STREQUAL "tarnwick_pch")
      add_library(${donor} STATIC "${CMAKE_SOURCE_DIR}/cmake/pch_donor.cpp")
      target_link_libraries(${donor} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
      target_precompile_headers(${donor} PRIVATE ${TARNWICK_PCH})
    else()
      add_executable(${donor} "${CMAKE_SOURCE_DIR}/cmake/pch_program.cpp")
      target_link_libraries(${donor} PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
      target_precompile_headers(${donor} PRIVATE ${TARNWICK_TEST_PCH})
    endif()
    tarnwick_warnings(${donor})
    target_compile_options(${donor} PRIVATE ${TARNWICK_PCH_WARNINGS})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${donor})
  target_compile_options(${target} PRIVATE ${TARNWICK_PCH_WARNINGS})
endfunction()

if(TARNWICK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

set_property(GLOBAL PROPERTY TARNWICK_MODULES "")

function(tarnwick_module name dir)
  cmake_parse_arguments(M "" "EXCLUDE" "DEPS;LIBS;PRIVATE_LIBS;TEST_LIBS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz)\\.cpp$|/main\\.cpp$")
  if(M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${M_EXCLUDE}")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS} ${M_LIBS} PRIVATE ${M_PRIVATE_LIBS})
  tarnwick_warnings(${name})
  tarnwick_precompile(${name} tarnwick_pch)
  tarnwick_ensure_sources(${name})
  set_property(GLOBAL APPEND PROPERTY TARNWICK_MODULES ${name})
  set_property(GLOBAL PROPERTY "TARNWICK_MODULE_DIR_${name}" "${dir}")
  set_property(GLOBAL PROPERTY "TARNWICK_MODULE_DEPS_${name}" "${M_DEPS}")
  set_property(GLOBAL PROPERTY "TARNWICK_MODULE_TEST_LIBS_${name}" "${M_TEST_LIBS}")
  set_property(GLOBAL PROPERTY "TARNWICK_MODULE_TEST_DEPS_${name}" "${M_TEST_DEPS}")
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

# Test executables: one per module folder holding *_test.cpp, linked with
# the module, the libraries it names for its tests and the test support.
function(tarnwick_collect_unit_tests)
  include(GoogleTest)
  get_property(modules GLOBAL PROPERTY TARNWICK_MODULES)
  foreach(m IN LISTS modules)
    get_property(dir GLOBAL PROPERTY "TARNWICK_MODULE_DIR_${m}")
    file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*_test.cpp")
    if(NOT srcs)
      continue()
    endif()
    get_property(libs GLOBAL PROPERTY "TARNWICK_MODULE_TEST_LIBS_${m}")
    string(REPLACE "/" "_" exe "${dir}")
    set(exe "${exe}_tests")
    add_executable(${exe} ${srcs})
    tarnwick_warnings(${exe})
    tarnwick_precompile(${exe} tarnwick_test_pch)
    target_link_libraries(${exe} PRIVATE ${m} ${libs} tarnwick_testing GTest::gmock GTest::gtest GTest::gtest_main)
    get_property(deps GLOBAL PROPERTY "TARNWICK_MODULE_TEST_DEPS_${m}")
    if(deps)
      add_dependencies(${exe} ${deps})
    endif()
    tarnwick_test_properties(${exe})
  endforeach()
endfunction()

function(tarnwick_test_properties exe)
  target_compile_definitions(${exe} PRIVATE TARNWICK_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                             TARNWICK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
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
