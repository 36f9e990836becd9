// Runs one blocking step of a chronicle pass on the blocking pool and awaits
// it; a step that throws becomes a failed step ("join") instead of ending
// the scheduler's task. The closed pool's refusal at shut-down is passed on,
// so that the pass ends there instead of going on to its next step.
#pragma once

#include <exception>
#include <string>
#include <type_traits>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"
#include "base/result.h"

namespace tarnwick::chronicle {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> pooled(BlockingPool& pool, F& fn) {
    try {
        co_return co_await run_blocking(pool, fn);
    } catch (const std::exception& e) {
        co_return fail(std::string("blocking task failed: ") + e.what(), "join");
    } catch (...) {
        rethrow_if_closed(std::current_exception());
        co_return fail("blocking task failed", "join");
    }
}

}  // namespace tarnwick::chronicle
