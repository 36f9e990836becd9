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

# Unity builds: each target's files are compiled in batches of eight, so the
# heavy third-party headers (Asio, nlohmann/json, fmt, date/tz, GoogleTest)
# are parsed and their templates instantiated once per batch instead of once
# per file; this halves the compile time of the tree. Names at file scope
# (anonymous namespaces and statics included) must therefore be unique
# within a module. TARNWICK_UNITY=OFF builds file by file, for quick
# rebuilds while editing one file.
option(TARNWICK_UNITY "Compile each target's files in batches" ON)
set(TARNWICK_UNITY_BATCH 8 CACHE STRING "Files per batch (0: a whole target in one batch)")

function(tarnwick_batch target)
  if(TARNWICK_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARNWICK_UNITY_BATCH})
    # In a batch no source is the main file, so GCC reports every member or
    # template argument of an anonymous-namespace type as if a header leaked
    # it; the warning means nothing for a batch.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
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
  tarnwick_batch(${name})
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
    tarnwick_batch(${exe})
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
