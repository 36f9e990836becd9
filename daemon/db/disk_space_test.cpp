#include "daemon/db/disk_space.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick::db {
namespace {

using namespace std::chrono_literals;

TEST(KeptFreeSpace, PlentyOfRoomIsReadOnceASecondAndLittleRoomAtEveryAsk) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    // What the disk reports at each read, in turn.
    std::vector<std::optional<FreeSpace>> disk = {
        FreeSpace{512 * kMiB, 1024 * kMiB},  // plenty
        FreeSpace{300 * kMiB, 1024 * kMiB},  // still plenty, read a second later
        FreeSpace{100 * kMiB, 1024 * kMiB},  // little: read at every ask from now on
        FreeSpace{0, 1024 * kMiB},
        std::nullopt,                        // unreadable: never kept
        FreeSpace{600 * kMiB, 1024 * kMiB},
        FreeSpace{700 * kMiB, 1024 * kMiB},
    };
    std::vector<std::filesystem::path> asked;
    std::size_t reads = 0;
    KeptFreeSpace room("/data/tarnwick.db", [&](const std::filesystem::path& p) {
        asked.push_back(p);
        return disk.at(reads++);
    });
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    struct Step {
        std::chrono::milliseconds at;
        std::optional<std::uint64_t> available_mib;
        std::size_t reads_after;
    };
    const std::vector<Step> steps = {
        {0ms, 512, 1},    {500ms, 512, 1}, {999ms, 512, 1},  // kept within the second
        {1000ms, 300, 2},                                    // a second on: read again
        {1500ms, 300, 2}, {2000ms, 100, 3},                  // little room from here
        {2001ms, 0, 4},   {2002ms, std::nullopt, 5}, {2003ms, 600, 6},
        {1000ms, 700, 7},  // a clock that went back does not keep the reading
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        const auto got = room.get(t0 + s.at);
        const std::optional<std::uint64_t> mib = got ? std::optional(got->available / kMiB) : std::nullopt;
        EXPECT_EQ(mib, s.available_mib) << "step " << i;
        EXPECT_EQ(reads, s.reads_after) << "step " << i;
    }
    for (const auto& p : asked) EXPECT_EQ(p, std::filesystem::path("/data/tarnwick.db"));
}

}  // namespace
}  // namespace tarnwick::db
