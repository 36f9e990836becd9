#include "daemon/app/allocator.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using tarnwick::allocator::kSavedVariable;
using tarnwick::allocator::kTunablesVariable;

constexpr const char* kAll =
    "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=262144";

TEST(Allocator, TheDaemonsSettingsAreAddedToTheUsersUnlessTheyChoseEachThemselves) {
    struct Case {
        std::optional<std::string> found;
        std::optional<std::string> wanted;
    };
    const Case cases[] = {
        {std::nullopt, kAll},
        {"", kAll},
        {"glibc.rtld.optional_static_tls=512", std::string("glibc.rtld.optional_static_tls=512:") + kAll},
        // The user's own choice of each stands, wherever it is in the list.
        {"glibc.malloc.arena_max=3",
         "glibc.malloc.arena_max=3:glibc.malloc.tcache_count=0:glibc.malloc.mmap_threshold=262144"},
        {"glibc.malloc.tcache_count=3:glibc.rtld.optional_static_tls=512",
         "glibc.malloc.tcache_count=3:glibc.rtld.optional_static_tls=512:glibc.malloc.arena_max=2:"
         "glibc.malloc.mmap_threshold=262144"},
        {"glibc.malloc.mmap_threshold=65536:glibc.malloc.tcache_count=7",
         "glibc.malloc.mmap_threshold=65536:glibc.malloc.tcache_count=7:glibc.malloc.arena_max=2"},
        // A name that only begins like one of them is another setting.
        {"glibc.malloc.tcache_count_x=1", std::string("glibc.malloc.tcache_count_x=1:") + kAll},
        // Nothing to add: the daemon is not started again.
        {"glibc.malloc.arena_max=1:glibc.malloc.mmap_threshold=1048576:glibc.malloc.tcache_count=5", std::nullopt},
        {kAll, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = tarnwick::allocator::tunables_for_daemon(
            c.found ? std::optional<std::string_view>(*c.found) : std::nullopt);
        EXPECT_EQ(got, c.wanted) << (c.found ? *c.found : "(unset)");
    }
}

TEST(Allocator, TheDaemonIsStartedWithItsSettingsAndWhatTheUserHad) {
    using Vars = std::map<std::string, std::string>;
    struct Case {
        std::optional<std::string> found;
        Vars wanted;
    };
    const Case cases[] = {
        {std::nullopt, Vars{{kTunablesVariable, kAll}, {kSavedVariable, "-"}}},
        {"", Vars{{kTunablesVariable, kAll}, {kSavedVariable, "="}}},
        {"glibc.malloc.arena_max=3",
         Vars{{kTunablesVariable,
               "glibc.malloc.arena_max=3:glibc.malloc.tcache_count=0:glibc.malloc.mmap_threshold=262144"},
              {kSavedVariable, "=glibc.malloc.arena_max=3"}}},
        {kAll, Vars{}},
    };
    for (const auto& c : cases) {
        const auto got = tarnwick::allocator::daemon_start_variables(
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
        {"-", kAll, std::nullopt},
        {"=glibc.malloc.arena_max=4",
         "glibc.malloc.arena_max=4:glibc.malloc.tcache_count=0:glibc.malloc.mmap_threshold=262144",
         "glibc.malloc.arena_max=4"},
        {"=", kAll, ""},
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
