#include <fstream>

#include <gtest/gtest.h>

#include "gui/shell/lifecycle.h"

#include "core/desktop/app_version.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::lifecycle {
namespace {

void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string names(const std::vector<LaunchEvent>& evs) {
    std::string s;
    for (const auto& e : evs) s += e.first + ";";
    return s;
}

TEST(PreviousRun, CleanStartSendsOnlyTheLaunch) {
    testing::TempDir d;
    auto evs = check_previous_run(d.path(), 1'000'000);
    ASSERT_EQ(names(evs), "app_launch;");
    EXPECT_EQ(evs[0].second, (nlohmann::json{{"unclean_previous_exit", false}, {"after_update_restart", false}}));
}

TEST(PreviousRun, LeftoverRecordsAreReportedAndMarkersCleared) {
    struct Case {
        const char* alive;  // nullptr: no file
        std::int64_t now;
        nlohmann::json unclean;  // expected properties, or null for no event
    };
    const Case cases[] = {
        // Crashed 10 minutes in, last heartbeat 30 s ago.
        {R"({"pid":7,"version":"0.1.68","started_at_ms":1000,"heartbeat_at_ms":601000})", 631000,
         {{"previous_version", "0.1.68"}, {"previous_uptime_s", 600}, {"heartbeat_age_s", 30}}},
        // Not an object: still unclean, numbers 0, version null.
        {"[]", 5000, {{"previous_version", nullptr}, {"previous_uptime_s", 0}, {"heartbeat_age_s", 5}}},
        // Clock set back: durations never negative.
        {R"({"started_at_ms":9000,"heartbeat_at_ms":1000,"version":1})", 500,
         {{"previous_version", 1}, {"previous_uptime_s", 0}, {"heartbeat_age_s", 0}}},
        // Empty or broken file: a clean exit.
        {"", 5000, nullptr},
        {"{\"pid\":", 5000, nullptr},
    };
    for (const auto& c : cases) {
        testing::TempDir d;
        if (c.alive != nullptr) write(d.path() / "app-alive.json", c.alive);
        auto evs = check_previous_run(d.path(), c.now);
        if (c.unclean.is_null()) {
            EXPECT_EQ(names(evs), "app_launch;") << c.alive;
            continue;
        }
        ASSERT_EQ(names(evs), "app_unclean_exit;app_launch;") << c.alive;
        EXPECT_EQ(evs[0].second, c.unclean) << c.alive;
        EXPECT_TRUE(evs[1].second["unclean_previous_exit"].get<bool>());
    }
}

TEST(PreviousRun, UpdateRestartLandsOnceWithItsRelauncher) {
    testing::TempDir d;
    write(d.path() / "app-alive.json", "{}");
    write(d.path() / "update-restart-pending.json", R"({"from_version":"0.1.68","at_ms":1000})");
    write(d.path() / "update-relaunch-by-watchdog", "  watchdog \n");
    auto evs = check_previous_run(d.path(), 4000);
    ASSERT_EQ(names(evs), "app_unclean_exit;updater_restart_landed;app_launch;");
    EXPECT_EQ(evs[1].second,
              (nlohmann::json{{"from_version", "0.1.68"}, {"elapsed_ms", 3000}, {"relaunched_by", "watchdog"}}));
    EXPECT_EQ(evs[2].second, (nlohmann::json{{"unclean_previous_exit", true}, {"after_update_restart", true}}));
    EXPECT_FALSE(std::filesystem::exists(d.path() / "update-restart-pending.json"));
    EXPECT_FALSE(std::filesystem::exists(d.path() / "update-relaunch-by-watchdog"));
    // The alive record stays until the new run overwrites it.
    EXPECT_TRUE(std::filesystem::exists(d.path() / "app-alive.json"));

    // A blank relauncher marker alone is deleted and sends nothing.
    testing::TempDir e;
    write(e.path() / "update-relaunch-by-watchdog", "   ");
    EXPECT_EQ(names(check_previous_run(e.path(), 1)), "app_launch;");
    EXPECT_FALSE(std::filesystem::exists(e.path() / "update-relaunch-by-watchdog"));
}

TEST(AliveRecord, WrittenInPlaceAndClearedByACleanExit) {
    testing::TempDir d;
    auto folder = d.path() / "not" / "yet";
    write_alive_record(folder, 1234, 42);
    auto rec = read_json_file(folder / "app-alive.json");
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["pid"], 42);
    EXPECT_EQ((*rec)["started_at_ms"], 1234);
    EXPECT_EQ((*rec)["version"], std::string(app_version::APP_VERSION));
    EXPECT_TRUE((*rec)["heartbeat_at_ms"].is_number_integer());
    // Compact, keys in order.
    auto text = std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(folder / "app-alive.json")), {});
    EXPECT_EQ(text.rfind("{\"heartbeat_at_ms\":", 0), 0u);
    EXPECT_EQ(text.find('\n'), std::string::npos);

    clear_app_alive(folder);
    EXPECT_FALSE(std::filesystem::exists(folder / "app-alive.json"));
    clear_app_alive(folder);  // nothing left: still fine
    // The next start sees a clean exit.
    EXPECT_EQ(names(check_previous_run(folder, now_ms())), "app_launch;");
}

TEST(Heartbeat, EverySixtiethWriteSendsTheHourlyEvent) {
    testing::TempDir d;
    Heartbeat hb(d.path(), now_ms() - 3'600'000, 1);
    for (int i = 1; i < 60; ++i) EXPECT_FALSE(hb.tick()) << i;
    auto ev = hb.tick();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->first, "app_heartbeat");
    EXPECT_GE(ev->second["uptime_s"].get<std::int64_t>(), 3600);
    EXPECT_TRUE(std::filesystem::exists(d.path() / "app-alive.json"));
}

TEST(ExitReason, FirstOneWins) {
    ExitReason reason;
    EXPECT_EQ(reason.get(), "system");
    reason.set("quit");
    reason.set("update_restart");
    EXPECT_EQ(reason.get(), "quit");
}

}  // namespace
}  // namespace tarnwick::gui::lifecycle
