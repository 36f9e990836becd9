// The daemon runs with the allocator's per-thread caches off: the real
// program, started as the desktop program starts it, looked at through
// /proc.
#include <signal.h>
#include <sys/types.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/daemon_process.h"

namespace {

using tarnwick::testing::DaemonHome;
using tarnwick::testing::DaemonProcess;
using tarnwick::testing::eventually;
using tarnwick::testing::health;
using tarnwick::testing::slurp;

const char* kDaemon = TARNWICK_BINARY_DIR "/daemon/tarnwick_d";

// The environment the running program image was started with.
std::set<std::string> start_environment(pid_t pid) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/environ"));
    std::set<std::string> out;
    for (std::string entry; std::getline(in, entry, '\0');) out.insert(entry);
    return out;
}

TEST(DaemonAllocatorE2E, StartsAgainWithoutThreadCachesUnlessTheUserSizedThem) {
    struct Case {
        std::map<std::string, std::string> env;
        // The GLIBC_TUNABLES the serving program started with, where the C
        // library leaves it as given (it rewrites a list of several).
        const char* runs_with;
        bool started_again;
    };
    const Case cases[] = {
        {{}, "GLIBC_TUNABLES=glibc.malloc.tcache_count=0", true},
        {{{"GLIBC_TUNABLES", "glibc.malloc.perturb=0"}}, nullptr, true},
        {{{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=2"}}, "GLIBC_TUNABLES=glibc.malloc.tcache_count=2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.empty() ? "(unset)" : c.env.begin()->second);
        DaemonHome home;
        auto env = c.env;
        env["TARNWICK_MCP_PORT"] = "0";
        DaemonProcess d(kDaemon, home.tmp.path(), {}, env);
        // The same process serves, under its own name: whoever started it
        // (the desktop program's supervisor) keeps its process id.
        ASSERT_TRUE(eventually([&] {
            auto port = home.port();
            return !d.running() || (port && health(*port));
        }));
        ASSERT_TRUE(d.running()) << d.err();
        EXPECT_EQ(slurp("/proc/" + std::to_string(d.pid()) + "/comm"), "tarnwick_d\n");
        const auto seen = start_environment(d.pid());
        if (c.runs_with) {
            EXPECT_TRUE(seen.contains(c.runs_with));
        }
        EXPECT_EQ(seen.contains("TARNWICK_ALLOCATOR_TUNED=1"), c.started_again);
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait(), 0) << d.err();
    }
}

}  // namespace
