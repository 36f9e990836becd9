// End-to-end onboarding seeding: a fresh database with a signed-in session
// and the onboarding's consent is seeded from this OS's Chromium and
// Firefox histories and the open windows of a simulated desktop.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/daemon_process.h"
#include "testing/test_daemon.h"
#include "testing/db_peek.h"

namespace fs = std::filesystem;

namespace {


void onboarding_e2e_sql(const fs::path& p, const std::string& statements) {
    fs::create_directories(p.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST(OnboardingE2E, AFreshDatabaseIsSeededFromBrowserHistoriesAndOpenWindows) {
    tarnwick::testing::DaemonHome home;
    const fs::path h = home.tmp.path();
    fs::create_directories(h / ".tarnwick" / ".seed-consent");
    std::ofstream(h / ".tarnwick" / "session.json")
        << R"({"access_token": "a", "refresh_token": "r", "expires_at": 1, "user_id": "u", "email": null, "auth_kind": "better_auth"})";
    const std::int64_t now = std::time(nullptr);
    onboarding_e2e_sql(h / ".config" / "google-chrome" / "Default" / "History",
        "CREATE TABLE urls (id INTEGER PRIMARY KEY, url TEXT, title TEXT, last_visit_time INTEGER);"
        "INSERT INTO urls (url, title, last_visit_time) VALUES ('https://kiwi.example/fruit', 'Kiwi fruit facts', " +
            std::to_string((now - 3600 + 11644473600LL) * 1000000) + ");");
    onboarding_e2e_sql(h / ".mozilla" / "firefox" / "x.default" / "places.sqlite",
        "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT, title TEXT, last_visit_date INTEGER);"
        "INSERT INTO moz_places (url, title, last_visit_date) VALUES ('https://fox.example/', 'Fox den', " +
            std::to_string((now - 60) * 1000000) + ");");
    {
        char stamp[32];
        const std::time_t used = static_cast<std::time_t>(now - 120);
        std::tm tm{};
        gmtime_r(&used, &tm);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
        fs::create_directories(h / ".local" / "share");
        std::ofstream(h / ".local" / "share" / "recently-used.xbel")
            << R"(<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"
      xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">
  <bookmark href="file:///home/ada/garden%20plan.txt" added=")" << stamp << R"(" modified=")" << stamp << R"(" visited=")"
            << stamp << R"(">
    <info><metadata owner="http://freedesktop.org"><mime:mime-type type="text/plain"/>
      <bookmark:applications><bookmark:application name="Text Editor" exec="'gnome-text-editor %u'" modified=")"
            << stamp << R"(" count="1"/></bookmark:applications></metadata></info>
  </bookmark>
</xbel>
)";
    }
    const fs::path scene = h / "scene.json";
    std::ofstream(scene) << R"({"processes": [{"pid": 10, "image": "/usr/bin/gedit"}],
        "windows": [{"window": 100, "pid": 10, "title": "groceries.txt - gedit"}], "foreground": 100})";

    tarnwick::testing::TestDaemon d(home, {{"TARNWICK_SIM_SCENE", scene.string()}});
    ASSERT_TRUE(d.port) << d.why();
    auto seeded = [&](const char* app) {
        const std::string q = std::string("SELECT window_title FROM snapshots WHERE app = '") + app + "'";
        return tarnwick::testing::first_text(home.database(), q.c_str());
    };
    EXPECT_TRUE(tarnwick::testing::eventually([&] {
        return (seeded("chrome") && seeded("firefox") && seeded("gedit") && seeded("Text Editor")) || !d.running();
    })) << home.logs();
    EXPECT_EQ(seeded("Text Editor"), "garden plan.txt");
    EXPECT_EQ(seeded("chrome"), "Kiwi fruit facts");
    EXPECT_EQ(seeded("firefox"), "Fox den");
    EXPECT_EQ(seeded("gedit"), "groceries.txt - gedit");
    const auto logs = home.logs();
    EXPECT_NE(logs.find("Fresh install — seeding from OS activity and browser history"), std::string::npos);
    // This OS's record of recent activity is its recently used files; the
    // other OS's timeline is not looked for.
    EXPECT_NE(logs.find("Onboarding: 1 entries from recently used files"), std::string::npos);
    EXPECT_EQ(logs.find("activity timeline"), std::string::npos);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0) << d.err();
}

}  // namespace
