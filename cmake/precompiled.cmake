# A precompiled header for the test programs: the standard library,
# GoogleTest, nlohmann/json, fmt, date/tz and the Asio headers most files use
# are parsed once per build instead of once per batch (about 5 CPU s of each
# of the ninety test batches). Only third-party and standard headers go in,
# so an edit of our own headers never rebuilds it. No file may rely on it:
# each includes what it uses, as a build with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON shows.
#
# GCC takes a precompiled header only where it was built with the same
# optimisation level, position-independence and target options, and where
# every macro defined when it was built is defined the same way: it is built
# by a small library of its own with the test programs' flags (-O0 -g0 in an
# optimised build, -fPIE, -pthread) and the fewest macros they all share.
#
# The product's libraries take none. At -O2, GCC 12 reports its own
# std::string code as out of bounds (-Warray-bounds in char_traits.h) in
# files that compile cleanly without one (the test files, at -O0, run no
# such check).

if(NOT TARNWICK_TESTS)
  return()
endif()

set(tarnwick_pch_src "${CMAKE_BINARY_DIR}/tarnwick_test_pch.cpp")
if(NOT EXISTS "${tarnwick_pch_src}")
  file(WRITE "${tarnwick_pch_src}" "// The unit that builds the test programs' precompiled header.\n")
endif()
add_library(tarnwick_test_pch OBJECT "${tarnwick_pch_src}")
# The libraries whose macros every test program sees (those of tarnwick_base).
target_link_libraries(tarnwick_test_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt tw_asio
                                                date::date date::date-tz GTest::gmock GTest::gtest)
tarnwick_warnings(tarnwick_test_pch)
tarnwick_test_compile_options(tarnwick_test_pch)
# Its users are programs: a library's -fPIC header is refused by -fPIE.
target_compile_options(tarnwick_test_pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
target_precompile_headers(tarnwick_test_pch PRIVATE
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set>
  <sstream> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <date/tz.h> <fmt/format.h> <nlohmann/json.hpp> <gmock/gmock.h> <gtest/gtest.h>)

function(tarnwick_use_test_pch target)
  target_precompile_headers(${target} REUSE_FROM tarnwick_test_pch)
endfunction()
