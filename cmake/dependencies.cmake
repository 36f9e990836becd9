# Third-party libraries, all from the system (scripts/setup installs them),
# except the USearch headers, which scripts/setup unpacks into build/_deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(date REQUIRED)

pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

set(TARNWICK_USEARCH_INCLUDE "${CMAKE_SOURCE_DIR}/build/_deps/usearch-2.21.4/include"
    CACHE PATH "Folder holding usearch/index_dense.hpp")
if(NOT EXISTS "${TARNWICK_USEARCH_INCLUDE}/usearch/index_dense.hpp")
  message(FATAL_ERROR "USearch headers not found in ${TARNWICK_USEARCH_INCLUDE}; run scripts/setup")
endif()
add_library(tw_usearch INTERFACE)
target_include_directories(tw_usearch SYSTEM INTERFACE "${TARNWICK_USEARCH_INCLUDE}")
target_compile_definitions(tw_usearch INTERFACE USEARCH_USE_SIMSIMD=0 USEARCH_USE_FP16LIB=0 USEARCH_USE_OPENMP=0)

if(TARNWICK_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TARNWICK_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Boost.Asio is used header-only; these keep it from dragging in deprecated bits.
add_library(tw_asio INTERFACE)
target_link_libraries(tw_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(tw_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_CONCEPTS)
# Asio finds GCC's coroutine support by itself, clang's (with GCC's standard
# library) only when told.
target_compile_definitions(tw_asio INTERFACE
  "$<$<COMPILE_LANG_AND_ID:CXX,Clang>:BOOST_ASIO_HAS_CO_AWAIT;BOOST_ASIO_HAS_STD_COROUTINE>")
