#include "daemon/app/maintenance.h"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "daemon/runtime/shutdown.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace tarnwick::maintenance {
namespace {

using Outcome = db::DeferredCheckOutcome;

TEST(DeferredIntegrityCheck, AttemptsAndOutcomes) {
    struct Case {
        std::vector<Outcome> replies;
        bool shutdown_first;
        int expected_calls;
        bool expect_shutdown;
    };
    const Case cases[] = {
        {{Outcome::passed}, false, 1, false},
        {{Outcome::could_not_run, Outcome::passed}, false, 2, false},
        // Three inconclusive runs exhaust the budget; the daemon keeps going.
        {{Outcome::could_not_run, Outcome::could_not_run, Outcome::could_not_run, Outcome::passed}, false, 3, false},
        // Damage stops the daemon through the ordinary shut-down signal.
        {{Outcome::could_not_run, Outcome::failed}, false, 2, true},
        // A shut-down before the first delay ends: no check at all.
        {{Outcome::passed}, true, 0, true},
    };
    Timing quick{1h, 1ms, 1ms};
    for (const auto& c : cases) {
        asio::io_context io;
        BlockingPool pool(1);
        auto shutdown = shutdown::Shutdown::create();
        if (c.shutdown_first) shutdown->request();
        int calls = 0;
        auto check = [&] {
            return db::DeferredCheckResult{c.replies.at(static_cast<size_t>(calls++)), "busy"};
        };
        bool done = false;
        asio::co_spawn(io, deferred_integrity_check(check, &pool, shutdown, quick),
                       [&](std::exception_ptr ep, Result<void> r) {
                           EXPECT_FALSE(ep);
                           EXPECT_TRUE(r);
                           done = true;
                       });
        io.run();
        EXPECT_TRUE(done);
        EXPECT_EQ(calls, c.expected_calls);
        EXPECT_EQ(shutdown->requested(), c.expect_shutdown);
    }
}

}  // namespace
}  // namespace tarnwick::maintenance
