#include "daemon/app/store_health.h"

#include <gtest/gtest.h>

#include "daemon/app/boot_progress.h"
#include "testing/other_os_words.h"

namespace tarnwick::store_health {
namespace {

using nlohmann::json;

TEST(StoreHealth, AFullDiskAndARepairAreToldWithTheirFiguresAndNotices) {
    db::SalvageReport whole;
    whole.recovered_rows = 4000;
    whole.raw_rows = 4000;
    whole.quarantine = "/home/u/.local/share/tarnwick/corrupt-1797570717";
    db::SalvageReport lossy = whole;
    lossy.recovered_rows = 1180;
    lossy.raw_rows = 0;
    lossy.lost_rows = 20;
    lossy.unreadable_pages = 1;
    lossy.quarantine.clear();
    struct Case {
        const char* name;
        StoreCondition condition;
        std::vector<std::string> members;  // in name order
        std::vector<std::string> notices;  // of the members, in name order
    };
    const db::FreeSpace roomy{5ull << 30, 100ull << 30}, full{12 * 1024, 2 << 20};
    const Case cases[] = {
        {"all well", {std::nullopt, roomy, false, "/d"}, {}, {}},
        {"free space unknown", {std::nullopt, std::nullopt, false, "/d"}, {}, {}},
        {"disk full by its free space",
         {std::nullopt, full, false, "/d"},
         {"storage"},
         {"The disk that holds Tarnwick's history is full (12 KB free of 2.0 MB), so nothing new can be saved. "
          "Free some space on the disk of /d; Tarnwick saves again on its own once there is room."}},
        {"a write failed for room although some is shown free",
         {std::nullopt, roomy, true, "/d"},
         {"storage"},
         {"The disk that holds Tarnwick's history is full (5.0 GB free of 100.0 GB), so nothing new can be saved. "
          "Free some space on the disk of /d; Tarnwick saves again on its own once there is room."}},
        {"a repair that kept everything",
         {whole, roomy, false, "/d"},
         {"repair"},
         {"Tarnwick found damage in its history file and rebuilt it. All 4,000 entries it still held were recovered. "
          "A copy of the damaged file is kept in /home/u/.local/share/tarnwick/corrupt-1797570717."}},
        {"a repair that lost rows, without a copy",
         {lossy, roomy, false, "/d"},
         {"repair"},
         {"Tarnwick found damage in its history file and rebuilt it. 1,180 entries were recovered; 20 entries could "
          "not be, and 1 damaged part of the file could not be read, so some history may be missing. No copy of the "
          "damaged file could be kept."}},
        {"a read-only data folder",
         {std::nullopt, roomy, false, "/d", std::string("it is on a read-only filesystem")},
         {"storage"},
         {"Tarnwick's data folder /d cannot be written: it is on a read-only filesystem, so nothing new can be "
          "saved. Make it writable again (or move the data to a folder that is); Tarnwick saves again on its own "
          "once it can."}},
        {"an empty file started again",
         {db::SalvageReport{.found_empty = true}, roomy, false, "/d"},
         {"repair"},
         {"Tarnwick's saved history was empty when it started, so it began a new one: what it remembered before is "
          "not in it."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json got = health_members(c.condition);
        std::vector<std::string> keys;
        for (const auto& [k, v] : got.items()) keys.push_back(k);
        EXPECT_EQ(keys, c.members);
        std::vector<std::string> notices;
        for (const auto& [k, v] : got.items()) notices.push_back(v["notice"].get<std::string>());
        EXPECT_EQ(notices, c.notices);
        for (const auto& n : notices) EXPECT_EQ(testing::other_os_words(n), std::vector<std::string>{}) << n;
    }
    json repair = health_members({whole, roomy, false, "/d"})["repair"];
    repair.erase("notice");
    EXPECT_EQ(repair, json::parse(R"({"complete":true,"lost_rows":0,
        "quarantine":"/home/u/.local/share/tarnwick/corrupt-1797570717","raw_rows":4000,"recovered_rows":4000,
        "unplaced_pages":0,"unreadable_pages":0})"));
    json storage = health_members({std::nullopt, full, false, "/d"})["storage"];
    storage.erase("notice");
    EXPECT_EQ(storage, json::parse(R"({"folder":"/d","free_bytes":12288,"full":true,"total_bytes":2097152})"));
}

TEST(StoreHealth, TheReadyBodyKeepsItsMembersAndGainsTheStores) {
    EXPECT_EQ(boot_progress::ready_body(json::object()), boot_progress::ready_body());
    const json body = json::parse(boot_progress::ready_body(json{{"storage", {{"full", true}}}, {"status", "x"}}));
    EXPECT_EQ(body["status"], "ok") << "the store never overrides the fixed members";
    EXPECT_EQ(body["service"], "tarnwick_d");
    EXPECT_EQ(body["storage"]["full"], true);
}

}  // namespace
}  // namespace tarnwick::store_health
