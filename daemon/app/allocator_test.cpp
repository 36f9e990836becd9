#include "daemon/app/allocator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick::allocator {
namespace {

TEST(AllocatorTunables, TheEntryIsAddedOnceAndTakenBackToTheValueFound) {
    const std::string entry(kNoThreadCaches);
    struct Case {
        const char* found;
        std::optional<std::string> start_with;  // nothing: no second start
    };
    const Case cases[] = {
        {nullptr, entry},
        {"", entry},
        {"glibc.malloc.check=3", "glibc.malloc.check=3:" + entry},
        {"glibc.malloc.check=3:glibc.malloc.perturb=85", "glibc.malloc.check=3:glibc.malloc.perturb=85:" + entry},
        // Sized already: by this start, or by the user, whose choice stays.
        {"glibc.malloc.tcache_count=0", std::nullopt},
        {"glibc.malloc.tcache_count=3", std::nullopt},
        {"glibc.malloc.check=3:glibc.malloc.tcache_count=7", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.found ? c.found : "(unset)");
        const auto with = tunables_to_start_with(c.found);
        EXPECT_EQ(with, c.start_with);
        if (!with) continue;
        // What the programs the daemon starts get: the value found (an
        // empty value comes back unset, which the C library reads alike).
        const std::string found = c.found ? c.found : "";
        EXPECT_EQ(tunables_as_found(*with), found.empty() ? std::nullopt : std::optional<std::string>(found));
    }
}

}  // namespace
}  // namespace tarnwick::allocator
