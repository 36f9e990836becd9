#include "daemon/app/allocator.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using tarnwick::allocator::kSavedVariable;
using tarnwick::allocator::kTunablesVariable;

TEST(Allocator, CachesOffAreAddedToTheUsersSettingsUnlessTheyChoseTheCachesThemselves) {
    struct Case {
        std::optional<std::string> found;
        std::optional<std::string> wanted;
    };
    const Case cases[] = {
        {std::nullopt, "glibc.malloc.tcache_count=0"},
        {"", "glibc.malloc.tcache_count=0"},
        {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0"},
        {"glibc.malloc.arena_max=2:glibc.rtld.optional_static_tls=512",
         "glibc.malloc.arena_max=2:glibc.rtld.optional_static_tls=512:glibc.malloc.tcache_count=0"},
        // A name that only begins like the caches' is another setting.
        {"glibc.malloc.tcache_count_x=1", "glibc.malloc.tcache_count_x=1:glibc.malloc.tcache_count=0"},
        {"glibc.malloc.tcache_count=3", std::nullopt},
        {"glibc.malloc.arena_max=2:glibc.malloc.tcache_count=5", std::nullopt},
        {"glibc.malloc.tcache_count=0", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = tarnwick::allocator::tunables_with_caches_off(
            c.found ? std::optional<std::string_view>(*c.found) : std::nullopt);
        EXPECT_EQ(got, c.wanted) << (c.found ? *c.found : "(unset)");
    }
}

TEST(Allocator, TheEnvironmentIsGivenBackAsTheDaemonFoundIt) {
    struct Case {
        const char* saved;  // nullptr: no start again happened
        const char* now;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"-", "glibc.malloc.tcache_count=0", std::nullopt},
        {"=glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0",
         "glibc.malloc.arena_max=2"},
        {"=", "glibc.malloc.tcache_count=0", ""},
        {nullptr, "glibc.malloc.tcache_count=4", "glibc.malloc.tcache_count=4"},
    };
    for (const auto& c : cases) {
        if (c.saved)
            ::setenv(kSavedVariable, c.saved, 1);
        else
            ::unsetenv(kSavedVariable);
        ::setenv(kTunablesVariable, c.now, 1);
        tarnwick::allocator::restore_environment();
        const char* after = std::getenv(kTunablesVariable);
        EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, c.after) << (c.saved ? c.saved : "-");
        EXPECT_EQ(std::getenv(kSavedVariable), nullptr);
    }
    ::unsetenv(kTunablesVariable);
}

}  // namespace
