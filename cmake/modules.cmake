# Conventions shared by every part of the tree.
#
# Each top-level folder is one library whose sources are every *.cpp below it,
# except unit tests (*_test.cpp), fuzz targets (*_fuzz.cpp) and program entry
# points (main.cpp). Unit tests beside the code are grouped per folder into one
# test executable, so a change rebuilds and reruns little.

set(TARNWICK_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

function(tarnwick_warnings target)
  target_compile_options(${target} PRIVATE ${TARNWICK_WARNINGS})
endfunction()

if(TARNWICK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Library made of every source below DIR (see above); an optional extra
# argument is a regular expression of paths to leave out.
function(tarnwick_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz)\\.cpp$|/main\\.cpp$")
  if(ARGN)
    list(FILTER srcs EXCLUDE REGEX "${ARGN}")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  tarnwick_warnings(${name})
  tarnwick_ensure_sources(${name})
endfunction()

# Test executables: one per folder holding *_test.cpp, linked with the
# libraries given for its top-level folder.
set_property(GLOBAL PROPERTY TARNWICK_TEST_ROOTS "")
function(tarnwick_unit_tests_under dir)
  set_property(GLOBAL APPEND PROPERTY TARNWICK_TEST_ROOTS "${dir}")
  set_property(GLOBAL PROPERTY "TARNWICK_TEST_LIBS_${dir}" ${ARGN})
endfunction()

function(tarnwick_collect_unit_tests)
  include(GoogleTest)
  get_property(roots GLOBAL PROPERTY TARNWICK_TEST_ROOTS)
  foreach(root IN LISTS roots)
    get_property(libs GLOBAL PROPERTY "TARNWICK_TEST_LIBS_${root}")
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${root}/*_test.cpp")
    set(dirs "")
    foreach(t IN LISTS tests)
      get_filename_component(d "${t}" DIRECTORY)
      list(APPEND dirs "${d}")
    endforeach()
    list(REMOVE_DUPLICATES dirs)
    foreach(d IN LISTS dirs)
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${d}")
      string(REPLACE "/" "_" exe "${rel}")
      set(exe "${exe}_tests")
      file(GLOB srcs CONFIGURE_DEPENDS "${d}/*_test.cpp")
      add_executable(${exe} ${srcs})
      tarnwick_warnings(${exe})
      target_link_libraries(${exe} PRIVATE ${libs} GTest::gmock GTest::gtest GTest::gtest_main)
      get_property(deps GLOBAL PROPERTY "TARNWICK_TEST_DEPS_${root}")
      if(deps)
        add_dependencies(${exe} ${deps})
      endif()
      target_compile_definitions(${exe} PRIVATE TARNWICK_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                                 TARNWICK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300)
    endforeach()
  endforeach()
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
