// End-to-end tests of what the daemon captures from a simulated desktop:
// the real program, a scene file, its loopback port and its database.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/settings/config.h"
#include "testing/daemon_process.h"
#include "testing/db_peek.h"
#include "testing/scoped_env.h"
#include "testing/test_daemon.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using tarnwick::testing::DaemonHome;
using tarnwick::testing::eventually;
using tarnwick::testing::rows;


// POST with an empty body; the reply's body as JSON, or nothing.
std::optional<nlohmann::json> post_json(std::uint16_t port, const std::string& path, const std::string& token) {
    auto reply = tarnwick::testing::http_post_reply(port, path, token, "");
    if (!reply) return std::nullopt;
    auto doc = nlohmann::json::parse(reply->body, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

// Two clicks: on the Send button of the compose pane, and with the right
// button on the message text. The user clicks once the hook is set, that is
// once a recording has started.
fs::path write_compose_scene(const DaemonHome& home) {
    const auto scene = home.tmp.path() / "scene.json";
    std::ofstream(scene) << R"({
  "tick": 5000000,
  "idle_ms": 100,
  "processes": [{"pid": 10, "image": "/usr/bin/thunderbird"}],
  "windows": [{
    "window": 100, "pid": 10, "title": "Write: Quarterly plan - Thunderbird", "rect": [0, 0, 1000, 800],
    "element": {"id": "root", "role": "frame", "name": "Write: Quarterly plan - Thunderbird",
      "rect": [0, 0, 1000, 800],
      "children": [
        {"id": "compose", "role": "panel", "name": "Compose", "rect": [0, 0, 1000, 200],
         "children": [{"id": "send", "role": "push button", "name": "  Send  ", "rect": [100, 100, 80, 30]}]},
        {"id": "body", "role": "label", "name": "The plan for the quarter, in three parts.",
         "rect": [0, 300, 1000, 400]}
      ]}
  }],
  "foreground": 100,
  "clicks": [{"x": 120, "y": 110}, {"button": "right", "x": 500, "y": 500}]
})";
    return scene;
}

TEST(CaptureE2E, ClicksOfARecordingReachTheDatabaseThroughTheDaemon) {
    DaemonHome home;
    const auto scene = write_compose_scene(home);
    tarnwick::testing::TestDaemon d(home, {{"TARNWICK_SIM_SCENE", scene.string()}});
    auto port = d.port;
    ASSERT_TRUE(port) << d.err() << home.logs();
    const auto token = home.token();

    const char* query =
        "SELECT button || '|' || coalesce(element_name, '-') || '|' || coalesce(element_role, '-') || '|' || "
        "coalesce(element_path, '-') || '|' || coalesce(app, '-') || '|' || coalesce(window_title, '-') || '|' || "
        "session_started_at FROM recording_events ORDER BY ts_ms, rowid";
    EXPECT_TRUE(rows(home.database(), query).empty()) << "no click is recorded before a recording starts";

    auto started = post_json(*port, "/workflows/record/start", token);
    ASSERT_TRUE(started && started->contains("started_at")) << d.err() << home.logs();
    const auto session = std::to_string((*started)["started_at"].get<std::int64_t>());
    std::vector<std::string> recorded;
    ASSERT_TRUE(eventually([&] {
        recorded = rows(home.database(), query);
        return recorded.size() >= 2 || !d.running();
    })) << home.logs();
    const std::string window = "|thunderbird|Write: Quarterly plan - Thunderbird|" + session;
    EXPECT_EQ(recorded, (std::vector<std::string>{
                            R"(left|Send|push button|["Desktop 1","Write: Quarterly plan - Thunderbird","Compose"])" + window,
                            R"(right|The plan for the quarter, in three parts.|label|["Desktop 1","Write: Quarterly plan - Thunderbird"])" +
                                window,
                        }));

    auto stopped = post_json(*port, "/workflows/record/stop", token);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["ok"], true);
    EXPECT_EQ(std::to_string((*stopped)["started_at"].get<std::int64_t>()), session);
    EXPECT_EQ(*post_json(*port, "/workflows/record/stop", token),
              (nlohmann::json{{"ok", false}, {"reason", "not recording"}}));
    ASSERT_TRUE(eventually([&] { return !tarnwick::testing::interaction_hook_installed(*port, token); }));

    // The captured window's application is listed among the applications.
    std::optional<std::string> apps;
    EXPECT_TRUE(eventually([&] {
        apps = tarnwick::testing::http_get(*port, "/capture/installed-apps", token);
        return apps && nlohmann::json::parse(*apps, nullptr, false) == nlohmann::json{{"apps", {"thunderbird"}}};
    })) << apps.value_or("no reply");

    d.signal(SIGINT);
    ASSERT_EQ(d.wait(), 0) << d.err();
    EXPECT_TRUE(tarnwick::testing::stop_recorded_clean(home)) << home.logs();
}

TEST(CaptureE2E, ARecordingStillRunningAtShutdownEndsWithTheDaemon) {
    DaemonHome home;
    const auto scene = write_compose_scene(home);
    tarnwick::testing::TestDaemon d(home, {{"TARNWICK_SIM_SCENE", scene.string()}});
    auto port = d.port;
    ASSERT_TRUE(port) << d.err() << home.logs();
    ASSERT_TRUE(post_json(*port, "/workflows/record/start", home.token()));
    ASSERT_TRUE(eventually([&] { return tarnwick::testing::interaction_hook_installed(*port, home.token()); }));
    d.signal(SIGINT);
    ASSERT_EQ(d.wait(), 0) << d.err();
    const auto logs = home.logs();
    EXPECT_NE(logs.find("Interaction hook uninstalled"), std::string::npos) << logs;
    EXPECT_TRUE(tarnwick::testing::stop_recorded_clean(home)) << logs;
}

// A notes window that stays as it is while the daemon reads it, with the
// last-seen time flushed every second.
fs::path write_still_window_scene(const DaemonHome& home) {
    {
        tarnwick::testing::ScopedEnv env;
        env.set("HOME", home.tmp.path().string());
        env.set("XDG_DATA_HOME", std::nullopt);
        env.set("XDG_STATE_HOME", std::nullopt);
        auto cfg = tarnwick::config::Config::defaults();
        cfg.flush_interval_ms = 1000;
        fs::create_directories(home.data());
        EXPECT_TRUE(tarnwick::config::save_at(cfg, home.data() / "config.toml"));
    }
    const auto scene = home.tmp.path() / "scene.json";
    std::ofstream(scene) << R"({
  "tick": 5000000,
  "idle_ms": 100,
  "processes": [{"pid": 10, "image": "/usr/bin/notes"}],
  "windows": [{
    "window": 100, "pid": 10, "title": "Harbour plan - Notes",
    "element": {"id": "root", "role": "frame", "name": "Harbour plan - Notes",
      "children": [
        {"id": "l1", "role": "label", "name": "Move the ferry timetable to the spring schedule."},
        {"id": "l2", "role": "label", "name": "Ask the harbour master about the new berths."}
      ]}
  }],
  "foreground": 100
})";
    return scene;
}

std::int64_t capture_unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A daemon killed while it reads an unchanged window keeps the snapshot and
// loses at most the flush interval of its last-seen time.
TEST(CaptureE2E, AKilledDaemonLosesAtMostTheFlushIntervalOfLastSeenTime) {
    DaemonHome home;
    const auto scene = write_still_window_scene(home);
    tarnwick::testing::TestDaemon d(home, {{"TARNWICK_SIM_SCENE", scene.string()}});
    ASSERT_TRUE(d.port) << d.err() << home.logs();
    const char* stored = "SELECT content || '|' || captured_at FROM snapshots";
    std::vector<std::string> before;
    ASSERT_TRUE(eventually([&] {
        before = rows(home.database(), stored);
        return !before.empty() || !d.running();
    })) << home.logs();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].substr(0, before[0].find('|')),
              "Harbour plan - Notes\nMove the ferry timetable to the spring schedule.\n"
              "Ask the harbour master about the new berths.");
    const std::int64_t captured = std::stoll(before[0].substr(before[0].find('|') + 1));

    // Unchanged readings until more than two seconds of them are on disk
    // (several flush intervals), then an unclean end.
    ASSERT_TRUE(eventually([&] {
        return rows(home.database(),
                    "SELECT 1 FROM snapshots AS s LEFT JOIN capture_progress AS p ON p.slot = 'seen' AND "
                    "p.snapshot_id = s.snapshot_id WHERE s.duration_s + COALESCE(p.seconds, 0) > 2")
                   .size() == 1 ||
               !d.running();
    })) << home.logs();
    ASSERT_TRUE(d.running()) << home.logs();
    const std::int64_t killed_at = capture_unix_now();
    d.signal(SIGKILL);
    ASSERT_TRUE(d.wait().has_value());

    // Held time waits on disk in its own row until the snapshot's rows take
    // it (the next start adds a row left behind to them).
    const auto after = rows(
        home.database(),
        "SELECT content || '|' || captured_at || '|' || MAX(s.last_seen_at, COALESCE(p.seen_at, 0)) || '|' || "
        "(s.duration_s + COALESCE(p.seconds, 0) > 2) || '|' || "
        "MAX((SELECT MAX(last_seen_at) FROM activity_events), COALESCE(p.seen_at, 0)) "
        "FROM snapshots AS s LEFT JOIN capture_progress AS p ON p.slot = 'seen' AND p.snapshot_id = s.snapshot_id");
    ASSERT_EQ(after.size(), 1u);
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
        auto bar = after[0].find('|', start);
        fields.push_back(after[0].substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    ASSERT_EQ(fields.size(), 5u) << after[0];
    EXPECT_EQ(fields[0] + "|" + fields[1], before[0]) << "the snapshot is kept as stored";
    const std::int64_t last_seen = std::stoll(fields[2]);
    // Whole seconds: one second of rounding and one of a reading's pacing
    // beside the one-second interval.
    EXPECT_GE(last_seen, killed_at - 3) << "captured at " << captured;
    EXPECT_LE(last_seen, killed_at);
    EXPECT_EQ(fields[3], "1") << "the time in front reached the disk too";
    EXPECT_EQ(fields[4], fields[2]) << "the activity record is as far as the snapshot";
}

// The notes window of `write_still_window_scene` with `typed` after its
// last line, as a scene that replaces the running one.
nlohmann::json notes_typed(const std::string& typed) {
    return {{"idle_ms", 100},
            {"processes", {{{"pid", 10}, {"image", "/usr/bin/notes"}}}},
            {"windows",
             {{{"window", 100},
               {"pid", 10},
               {"title", "Harbour plan - Notes"},
               {"element",
                {{"id", "root"},
                 {"role", "frame"},
                 {"name", "Harbour plan - Notes"},
                 {"children",
                  {{{"id", "l1"}, {"role", "label"}, {"name", "Move the ferry timetable to the spring schedule."}},
                   {{"id", "l2"},
                    {"role", "label"},
                    {"name", "Ask the harbour master about the new berths." + typed}}}}}}}}},
            {"foreground", 100}};
}

// Text typed without a pause waits in the progress row rather than in its
// snapshot's rows; a daemon killed meanwhile loses none of it that was
// typed a flush interval before, and the next start writes it into the
// snapshot.
TEST(CaptureE2E, TextTypedWithoutAPauseOutlivesAKilledDaemon) {
    DaemonHome home;
    const auto scene = write_still_window_scene(home);  // a flush every second
    std::optional<tarnwick::testing::TestDaemon> d;
    d.emplace(home, std::map<std::string, std::string>{{"TARNWICK_SIM_SCENE", scene.string()}});
    ASSERT_TRUE(d->port) << d->err() << home.logs();
    ASSERT_TRUE(eventually([&] { return !rows(home.database(), "SELECT 1 FROM snapshots").empty(); }))
        << home.logs();

    // A word every 200 ms until the progress row holds one its snapshot's
    // row does not: the one a start after a crash must find.
    const char* on_disk =
        "SELECT s.content || '|' || substr(s.content, 1, p.text_from) || "
        "substr(s.content, p.text_from + p.text_skip + 1, p.text_span) || p.text_middle || "
        "substr(s.content, p.text_base - p.text_keep + 1) FROM snapshots AS s JOIN capture_progress AS p "
        "ON p.slot = 'seen' AND p.snapshot_id = s.snapshot_id WHERE p.text_middle IS NOT NULL";
    std::string typed, held_word;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    for (int n = 1000; held_word.empty() && std::chrono::steady_clock::now() < deadline && d->running(); ++n) {
        typed += " w" + std::to_string(n);
        const auto r = d->post("/e2e/desktop-scene", {{"scene", notes_typed(typed)}});
        ASSERT_EQ(r, (nlohmann::json{{"ok", true}})) << r.dump();
        std::this_thread::sleep_for(200ms);
        for (const auto& row : rows(home.database(), on_disk)) {
            const auto bar = row.find('|');
            const std::string stored = row.substr(0, bar), spliced = row.substr(bar + 1);
            for (int k = n; k >= 1000 && held_word.empty(); --k) {
                const std::string w = " w" + std::to_string(k);
                if (spliced.find(w) != std::string::npos && stored.find(w) == std::string::npos) held_word = w;
            }
        }
    }
    ASSERT_FALSE(held_word.empty()) << "typed:" << typed << "\n" << home.logs();
    d->signal(SIGKILL);
    ASSERT_TRUE(d->wait().has_value());
    d.reset();
    const char* notes = "SELECT content FROM snapshots WHERE app = 'notes'";
    ASSERT_EQ(rows(home.database(), notes).size(), 1u);
    EXPECT_EQ(rows(home.database(), notes)[0].find(held_word), std::string::npos);

    // The next start, with another window in front.
    const auto other = home.tmp.path() / "other.json";
    std::ofstream(other) << R"({"tick": 5000000, "idle_ms": 100,
  "processes": [{"pid": 20, "image": "/usr/bin/sheets"}],
  "windows": [{"window": 200, "pid": 20, "title": "Ledger - Sheets",
    "element": {"id": "root", "role": "frame", "name": "Ledger - Sheets",
      "children": [{"id": "c", "role": "label", "name": "Berth fees for the spring quarter."}]}}],
  "foreground": 200})";
    d.emplace(home, std::map<std::string, std::string>{{"TARNWICK_SIM_SCENE", other.string()}});
    ASSERT_TRUE(d->port) << d->err() << home.logs();
    std::vector<std::string> after;
    EXPECT_TRUE(eventually([&] {
        after = rows(home.database(), notes);
        return after.size() == 1 && after[0].find(held_word) != std::string::npos;
    })) << held_word << " not in: " << (after.empty() ? std::string("(none)") : after[0]) << home.logs();
    EXPECT_TRUE(rows(home.database(), "SELECT 1 FROM capture_progress WHERE text_middle IS NOT NULL").empty());
}

}  // namespace
