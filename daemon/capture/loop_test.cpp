// The capture loop driven cycle by cycle over the simulated desktop, into a
// real database.
#include "daemon/capture/loop.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "base/log.h"

#include "daemon/capture/health.h"
#include "daemon/capture/sightings.h"
#include "daemon/capture/windows.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/runtime/state.h"
#include "platform/sim/sim_desktop.h"

namespace tarnwick::capture {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace sim = tarnwick::platform::sim;

// Secrets as they appear on screens; none may reach the database.
const char* const kSecrets[] = {"hunter22", "Xy7hunter2", "ghp_abcdefghijklmnop1234", "4111 1111 1111 1111",
                                "SE45 5000 0000 0583 9825 7466", "pa55word", "MIIEowIBAAKCAQEAxyz"};

json browser_window(std::int64_t window_id, std::int64_t pid, const std::string& title, const std::string& url,
                    const std::string& body) {
    return json{{"window", window_id},
                {"pid", pid},
                {"title", title},
                {"wm_class", {"google-chrome", "Google-chrome"}},
                {"element",
                 {{"id", "root" + std::to_string(window_id)},
                  {"role", "frame"},
                  {"name", title},
                  {"children",
                   json::array({{{"id", "addr" + std::to_string(window_id)},
                                 {"role", "entry"},
                                 {"name", "Address and search bar"},
                                 {"value", url}},
                                {{"id", "doc" + std::to_string(window_id)},
                                 {"role", "document web"},
                                 {"name", "Page"},
                                 {"value", url},
                                 {"children",
                                  json::array({{{"id", "p" + std::to_string(window_id)},
                                                {"role", "label"},
                                                {"name", body}}})}}})}}}};
}

class CaptureE2E : public ::testing::Test {
protected:
    void SetUp() override {
        json scene = {
            {"tick", 5'000'000},
            {"idle_ms", 100},
            {"processes",
             json::array({{{"pid", 10}, {"image", "/usr/bin/chrome"}},
                          {{"pid", 11}, {"image", "/usr/bin/Diary"}},
                          {{"pid", 12}, {"image", "/usr/bin/gedit"}}})},
            {"windows",
             json::array(
                 {browser_window(100, 10, "Quarterly plan - Google Chrome", "https://docs.example/plan?utm_source=x",
                                 "Quarterly plan: ship the importer. password: hunter22 and mysql --password=Xy7hunter2 "
                                 "token ghp_abcdefghijklmnop1234 card 4111 1111 1111 1111 IBAN SE45 5000 0000 0583 "
                                 "9825 7466 see https://bob:pa55word@example.com/x"),
                  browser_window(200, 10, "Secret stuff - Google Chrome (Incognito)", "https://news.example/",
                                 "private reading of the day"),
                  browser_window(300, 10, "Sign in - Google Chrome", "https://accounts.google.com/signin",
                                 "Choose an account to continue"),
                  {{"window", 400},
                   {"pid", 11},
                   {"title", "My diary"},
                   {"element",
                    {{"id", "diary"}, {"role", "frame"}, {"name", "My diary"},
                     {"children", json::array({{{"id", "entry"}, {"role", "entry"}, {"name", "Entry"},
                                                {"value", "dear diary, today was long"}}})}}}},
                  {{"window", 500},
                   {"pid", 12},
                   {"title", "login.txt (~/Documents) - gedit"},
                   {"element",
                    {{"id", "np"}, {"role", "frame"}, {"name", "login.txt (~/Documents) - gedit"},
                     {"children",
                      json::array({{{"id", "user"}, {"role", "entry"}, {"name", "User name"},
                                    {"value", "ann the operator"}},
                                   {{"id", "pw"}, {"role", "password text"}, {"name", "Password"},
                                    {"value", "hunter22"}, {"password", true}, {"text", true}}})}}}}})},
            {"foreground", 100},
        };
        auto desk = sim::SimDesktop::load_json(scene);
        ASSERT_TRUE(desk.has_value()) << desk.error().to_string();
        desk_ = *desk;
        auto d = db::open_database(dir_.path());
        ASSERT_TRUE(d.has_value()) << d.error().to_string();
        db_ = *d;
        clock_ = std::make_shared<ManualClock>();
        state_ = state::AppState::restore(state::StateSettings{}, clock_);
        state_->set_blacklist_rules({{"app", "Diary"}});
        source_ = std::make_shared<PlatformSource>(desk_->services());
        tracker_ = ForegroundTracker::create();
        rebuild(source_);
    }

    void rebuild(std::shared_ptr<CaptureSource> source) {
        LoopDeps deps;
        deps.db = db_;
        deps.state = state_;
        deps.tracker = tracker_;
        deps.source = std::move(source);
        deps.clock = clock_;
        deps.live = live_;
        deps.on_indexable = [this](const FrameOutcome& o) { indexed_.push_back(o.snapshot_id); };
        loop_ = std::make_unique<CaptureLoop>(deps);
    }

    CycleStep cycle(std::chrono::milliseconds advance = 250ms) {
        clock_->advance(advance);
        desk_->advance(static_cast<std::uint64_t>(advance.count()));
        desk_->set_idle(idle_ms_);
        return loop_->cycle();
    }
    void front(std::uint64_t window_id) { ASSERT_TRUE(desk_->set_foreground(window_id)); }
    std::int64_t q(const std::string& sql) {
        return db_->write([&](db::Connection& c) { return db::testing::count(c, sql); });
    }
    std::vector<std::string> rows(const std::string& sql) {
        return db_->write([&](db::Connection& c) { return db::testing::strings(c, sql); });
    }
    // Every text the capture wrote, in one string.
    std::string everything_stored() {
        std::string all;
        for (const char* sql :
             {"SELECT content || app || window_title || COALESCE(url,'') || COALESCE(domain,'') || "
              "COALESCE(focused_name,'') || COALESCE(focused_path,'') FROM snapshots",
              "SELECT app || window_title || delta_head FROM events",
              "SELECT content_excerpt || window_title || COALESCE(url,'') FROM activity_events",
              "SELECT topic || snapshot_ids FROM index_entries", "SELECT app || title FROM time_ledger"})
            for (auto& r : rows(sql)) all += r + "\n";
        return all;
    }

    db::testing::TempDir dir_;
    std::shared_ptr<sim::SimDesktop> desk_;
    std::shared_ptr<db::Db> db_;
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<state::AppState> state_;
    std::shared_ptr<PlatformSource> source_;
    std::shared_ptr<ForegroundTracker> tracker_;
    std::shared_ptr<CaptureLive> live_ = std::make_shared<CaptureLive>();
    std::unique_ptr<CaptureLoop> loop_;
    std::vector<std::string> indexed_;
    std::uint64_t idle_ms_ = 100;
};

TEST_F(CaptureE2E, BrowserPageIsStoredRedactedWithItsAddress) {
    auto s = cycle();
    EXPECT_EQ(s.kind, CycleKind::walk);
    EXPECT_EQ(s.outcome, "stored");
    EXPECT_EQ(rows("SELECT app || '|' || url || '|' || domain FROM snapshots"),
              std::vector<std::string>{"chrome|https://docs.example/plan?utm_source=x|docs.example"});
    std::string stored = everything_stored();
    for (const char* secret : kSecrets) EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
    EXPECT_NE(stored.find("[redacted card]"), std::string::npos);
    EXPECT_NE(stored.find("Quarterly plan: ship the importer."), std::string::npos);
    // Chrome labels of the window are left out; the address bar value too.
    auto content = rows("SELECT content FROM snapshots")[0];
    EXPECT_EQ(content.find("Address and search bar"), std::string::npos);
    ASSERT_EQ(indexed_.size(), 1u);
    auto latest = live_->latest.if_fresh(clock_->now(), 30s);
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->content.find("hunter22"), std::string::npos);
    EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE kind = 'focus'"), 1);
    EXPECT_EQ(live_->health.consecutive_errors.load(), 0u);
    EXPECT_EQ(live_->health.real_captures.load(), 1u);
    // The walk of a browser page with its address is counted as one.
    EXPECT_EQ(live_->meter.get(PowerSlot::web_frames), 1u);
    EXPECT_EQ(live_->meter.get(PowerSlot::web_frames_no_url), 0u);
    EXPECT_EQ(live_->meter.get(PowerSlot::walks), 1u);
}

TEST_F(CaptureE2E, ExcludedWindowsLeaveNoTraceAndDoNotPublish) {
    cycle();
    auto before = live_->latest.if_fresh(clock_->now(), 30s);
    ASSERT_TRUE(before.has_value());
    struct Case {
        std::uint64_t window_id;
        const char* why;
    } cases[] = {{200, "private window"}, {300, "general blacklist domain"}, {400, "user app rule"}};
    for (const auto& c : cases) {
        front(c.window_id);
        auto s = cycle(1s);
        EXPECT_EQ(s.outcome, "blacklisted") << c.why;
        EXPECT_FALSE(live_->latest.if_fresh(clock_->now(), 60s).has_value()) << c.why;
    }
    EXPECT_EQ(q("SELECT COUNT(*) FROM snapshots"), 1);
    std::string stored = everything_stored();
    for (const char* word : {"Incognito", "private reading", "accounts.google.com", "diary", "Diary"})
        EXPECT_EQ(stored.find(word), std::string::npos) << word;
}

// The program's own windows are not the user's activity: one named by the
// program (by its process here, by its window's class where the desktop's
// shell names the window in front) is not stored, whatever its page shows.
TEST_F(CaptureE2E, TheProgramsOwnWindowsAreNotStored) {
    json scene = {{"tick", 5'000'000},
                  {"idle_ms", 100},
                  {"processes", json::array({{{"pid", 13}, {"image", "/usr/bin/tarnwick"}}})},
                  {"windows", json::array({browser_window(600, 13, "Tarnwick", "tarnwick-app://localhost/companion",
                                                          "Ask the quay crane anything")})},
                  {"foreground", 600}};
    auto desk = sim::SimDesktop::load_json(scene);
    ASSERT_TRUE(desk.has_value()) << desk.error().to_string();
    desk_ = *desk;
    rebuild(std::make_shared<PlatformSource>(desk_->services()));
    EXPECT_EQ(cycle(1s).outcome, "own_app");
    EXPECT_EQ(q("SELECT COUNT(*) FROM snapshots"), 0);
    EXPECT_EQ(everything_stored().find("quay crane"), std::string::npos);
}

// Private windows that a title test on a cut or unnormalised title missed:
// none is walked, stored or published.
TEST_F(CaptureE2E, PrivateWindowsOfEveryBrowserAndTitleLengthLeaveNoTrace) {
    cycle();
    for (const auto& [pid, image] : std::vector<std::pair<int, std::string>>{
             {20, "/usr/bin/msedge"}, {21, "/usr/bin/opera"}, {22, "/usr/bin/Arc"},
             {23, "/usr/bin/Tor Browser"}, {24, "/usr/bin/firefox"}})
        ASSERT_TRUE(desk_->add_process(json{{"pid", pid}, {"image", image}}));
    const std::string long_page = "Findings " + std::string(600, 'x');
    struct Case {
        int pid;
        std::string title;
    } cases[] = {
        {10, long_page + " - Google Chrome (Incognito)"},
        {24, long_page + " \u2014 Mozilla Firefox Private Browsing"},
        {20, "Findings - Microsoft Edge\u200b (InPrivate)"},
        {20, "Findings - [InPrivate] - Microsoft\u200b Edge"},
        {10, "Findings - Google Chrome Beta (Incognito)"},
        {10, "Findings - Google Chrome Dev (Incognito)"},
        {21, "Findings (Private)"},
        {22, "Findings (Private)"},
        {23, "Findings"},
        {24, "Findings \u2014 Tor Browser"},
    };
    std::uint64_t window_id = 900;
    for (const auto& c : cases) {
        ++window_id;
        ASSERT_TRUE(desk_->add_window(browser_window(static_cast<std::int64_t>(window_id), c.pid, c.title,
                                                     "https://findings.example/", "confidential findings")));
        front(window_id);
        auto s = cycle(1s);
        EXPECT_EQ(s.outcome, "blacklisted") << c.title.substr(c.title.size() > 60 ? c.title.size() - 60 : 0);
        EXPECT_FALSE(live_->latest.if_fresh(clock_->now(), 60s).has_value());
    }
    EXPECT_EQ(q("SELECT COUNT(*) FROM snapshots"), 1);
    std::string stored = everything_stored();
    for (const char* word : {"Findings", "findings", "confidential"}) EXPECT_EQ(stored.find(word), std::string::npos) << word;
}

// A Chromium browser marks a private window only in the name of the frame
// its tree gives the window, and a new window's tree comes after the
// window (on a busy machine seconds after), while its program's active
// frame can already be another window's. Until the tree names the window
// itself, nothing of it is stored, not even its title or its time; a
// browser that marks private windows in their titles is read as before.
TEST_F(CaptureE2E, AChromiumWindowTheTreeDoesNotNameYetLeavesNoTrace) {
    cycle();
    ASSERT_TRUE(desk_->add_process(json{{"pid", 24}, {"image", "/usr/bin/firefox"}}));
    auto frame_named = [](json w, const std::string& name) {
        w["element"]["name"] = name;
        return w;
    };
    auto no_tree = [](json w) {
        w["element"]["fail"] = {{"element_from_window", "element_gone"}};
        return w;
    };
    struct Case {
        const char* what;
        json window;
        bool kept;
    } cases[] = {
        {"the tree offers another window's frame",
         frame_named(browser_window(701, 10, "Gifts Ledger - Google Chrome", "https://gifts.example/",
                                    "a quillwort lantern"),
                     "New Tab - Google Chrome"),
         false},
        {"the tree shows no frame yet",
         no_tree(browser_window(702, 10, "Gifts Ledger - Google Chrome", "https://gifts.example/",
                                "a quillwort lantern")),
         false},
        {"the frame is named as the window",
         browser_window(703, 10, "Tide Tables - Google Chrome", "https://tides.example/", "spring tides at the quay"),
         true},
        {"the frame is named as the window and what the browser adds for a listener",
         frame_named(browser_window(705, 10, "Harbour Radio - Google Chrome", "https://radio.example/",
                                    "the shipping forecast at noon"),
                     "Harbour Radio - Google Chrome - Audio playing"),
         true},
        {"a browser whose titles carry the mark",
         frame_named(browser_window(704, 24, "Tide Charts \u2014 Mozilla Firefox", "https://charts.example/",
                                    "neap tides at the pier"),
                     "Tide Charts"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(desk_->add_window(c.window));
        front(c.window["window"].get<std::uint64_t>());
        const auto s = cycle(1s);
        EXPECT_EQ(s.outcome, c.kept ? "stored" : "blacklisted");
        EXPECT_EQ(live_->latest.if_fresh(clock_->now(), 60s).has_value(), c.kept);
        cycle(6s);
    }
    const std::string stored = everything_stored();
    for (const char* word : {"Gifts", "quillwort", "gifts.example"}) EXPECT_EQ(stored.find(word), std::string::npos) << word;
    for (const char* word : {"Tide Tables", "spring tides", "neap tides", "shipping forecast"})
        EXPECT_NE(stored.find(word), std::string::npos) << word;
}

// Browsers started private as a whole mark no window title (GNOME Web's
// incognito windows, qutebrowser set to browse privately): their process's
// command line is what tells them. The same programs started as usual are
// captured.
TEST_F(CaptureE2E, WindowsOfBrowsersStartedPrivateLeaveNoTrace) {
    cycle();
    struct Case {
        int pid;
        std::string image;
        std::vector<std::string> args;
        std::string title;
        bool kept;
    } cases[] = {
        {30, "/usr/bin/epiphany", {"/usr/bin/epiphany", "--incognito-mode", "--profile", "/home/a/.local/share/epiphany"},
         "Harbour Ledger", false},
        {31, "/usr/bin/epiphany", {"epiphany", "--private-instance"}, "Harbour Ledger", false},
        {32, "/usr/bin/python3.11", {"/usr/bin/python3", "/usr/bin/qutebrowser", "-s", "content.private_browsing", "true"},
         "Harbour Ledger - qutebrowser", false},
        {33, "/usr/bin/epiphany", {"/usr/bin/epiphany"}, "Tide Tables", true},
        {34, "/usr/bin/python3.11", {"/usr/bin/python3", "/usr/bin/qutebrowser"}, "Tide Tables - qutebrowser", true},
    };
    std::uint64_t window_id = 950;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title + " of " + std::to_string(c.pid));
        ASSERT_TRUE(desk_->add_process(json{{"pid", c.pid}, {"image", c.image}, {"arguments", c.args}}));
        ++window_id;
        const std::string body = c.kept ? "spring tides at the quay" : "harbour ledger entries";
        const std::string url = c.kept ? "https://tides.example/" : "https://ledger.example/";
        ASSERT_TRUE(desk_->add_window(browser_window(static_cast<std::int64_t>(window_id), c.pid, c.title, url, body)));
        front(window_id);
        auto s = cycle(1s);
        EXPECT_EQ(s.outcome, c.kept ? "stored" : "blacklisted");
        EXPECT_EQ(live_->latest.if_fresh(clock_->now(), 60s).has_value(), c.kept);
    }
    std::string stored = everything_stored();
    for (const char* word : {"Harbour", "harbour", "ledger"}) EXPECT_EQ(stored.find(word), std::string::npos) << word;
    EXPECT_EQ(rows("SELECT app || '|' || window_title FROM snapshots WHERE content LIKE '%spring tides%' ORDER BY app"),
              (std::vector<std::string>{"epiphany|Tide Tables", "python3|Tide Tables - qutebrowser"}));
}

TEST_F(CaptureE2E, PasswordFieldValueNeverRead) {
    front(500);
    ASSERT_TRUE(desk_->focus("pw"));
    auto s = cycle();
    EXPECT_EQ(s.outcome, "stored");
    auto content = rows("SELECT content || '|' || focused_role || '|' || focused_name FROM snapshots");
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0], "login.txt (~/Documents) - gedit\nUser name\nann the operator\nPassword|password text|Password");
    EXPECT_EQ(everything_stored().find("hunter22"), std::string::npos);
    auto latest = live_->latest.if_fresh(clock_->now(), 30s);
    ASSERT_TRUE(latest && latest->focused);
    EXPECT_FALSE(latest->focused->field_value.has_value());
    EXPECT_FALSE(latest->focused->text_near_cursor.has_value());
}

// A password typed into an editor with a label before it: wherever the
// 400-character window around the caret begins or ends (inside the label,
// right after it, inside the value), no clear value reaches any table or
// any byte of the database's files.
TEST_F(CaptureE2E, ALabelledPasswordStaysMaskedWhereverTheExcerptAroundTheCaretIsCut) {
    ASSERT_TRUE(desk_->add_window(json{{"window", 600},
                                       {"pid", 12},
                                       {"title", "notes.txt - gedit"},
                                       {"element",
                                        {{"id", "ed"},
                                         {"role", "frame"},
                                         {"name", "notes.txt - gedit"},
                                         {"children", json::array({{{"id", "doc"},
                                                                    {"role", "text"},
                                                                    {"multi_line", true},
                                                                    {"text", true},
                                                                    {"value", "x"}}})}}}}));
    front(600);
    ASSERT_TRUE(desk_->focus("doc"));
    const std::string line = "my password: Q7soakPw109x for the vpn";
    auto filler = [](std::size_t n) {
        std::string f;
        while (f.size() < n) f += "lorem ipsum ";
        f.resize(n);
        return f;
    };
    int cases = 0;
    // The excerpt's window begins 200 characters before the caret: each
    // offset puts that beginning at another place of the line; with the
    // caret late in a long text its end falls inside the value too.
    for (std::size_t off = 0; off <= 24; off += 2) {
        const std::size_t before = 300 + off * 7;
        const std::string text = filler(before) + line + " " + filler(700);
        const std::size_t caret = before + off + 200;
        ASSERT_TRUE(desk_->set_value("doc", text));
        ASSERT_TRUE(desk_->set_caret("doc", caret));
        cycle(1500ms);
        // The window ends 200 characters after the caret: inside the value.
        const std::size_t lead = 500 + off * 7;
        ASSERT_TRUE(desk_->set_value("doc", filler(lead) + line + " " + filler(50 + off)));
        ASSERT_TRUE(desk_->set_caret("doc", lead + 13 + off / 2 - 200));
        cycle(1500ms);
        ++cases;
    }
    ASSERT_EQ(cases, 13);
    auto latest = live_->latest.if_fresh(clock_->now(), 30s);
    ASSERT_TRUE(latest && latest->focused) << (latest ? latest->content : "no frame");
    ASSERT_TRUE(latest->focused->text_near_cursor) << latest->focused->role << "|" << latest->focused->field_value.value_or("-");
    EXPECT_NE(latest->focused->text_near_cursor->find("\u25B6"), std::string::npos);
    EXPECT_FALSE(latest->focused->raw.has_value());
    std::string all;
    auto tables = rows("SELECT name FROM sqlite_master WHERE type = 'table'");
    for (const auto& t : tables)
        for (const auto& col : rows("SELECT name FROM pragma_table_info('" + t + "')"))
            for (const auto& v : rows("SELECT CAST(\"" + col + "\" AS TEXT) FROM \"" + t + "\"")) all += v + "\n";
    EXPECT_NE(all.find("[redacted]"), std::string::npos);
    EXPECT_GT(q("SELECT COUNT(*) FROM activity_events WHERE content_excerpt LIKE '%password: [redacted]%'"), 0);
    for (const char* part : {"Q7soakPw109x", "soakPw109", "Pw109x"}) EXPECT_EQ(all.find(part), std::string::npos) << part;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find("soakPw109"), std::string::npos) << entry.path();
    }
}

TEST_F(CaptureE2E, PauseWithDeadlineAndCaptureWindow) {
    cycle();
    ASSERT_TRUE(live_->latest.if_fresh(clock_->now(), 30s).has_value());
    EXPECT_EQ(live_->health.paused_rests.load(), 0u);
    state_->pause_capture(60);
    EXPECT_EQ(cycle().kind, CycleKind::rest_paused);
    EXPECT_EQ(cycle(59s).kind, CycleKind::rest_paused);
    EXPECT_FALSE(live_->latest.if_fresh(clock_->now(), 3600s).has_value());
    EXPECT_EQ(q("SELECT sighting_count FROM snapshots"), 1);
    // Each paused cycle is counted, and reads nothing.
    EXPECT_EQ(live_->health.paused_rests.load(), 2u);
    EXPECT_EQ(live_->health.total_attempts.load(), 1u);
    EXPECT_EQ(cycle(1s).kind, CycleKind::walk);  // the deadline itself ends the pause
    EXPECT_EQ(q("SELECT sighting_count FROM snapshots"), 2);
    EXPECT_EQ(live_->health.paused_rests.load(), 2u);

    // A closed capture window: "never" on every day.
    state_->set_capture_windows(state::CaptureWindows::from_texts("never", "08:00", "18:00", "never", "08:00", "18:00"));
    auto s = cycle();
    EXPECT_EQ(s.kind, CycleKind::rest_outside_window);
    EXPECT_EQ(s.sleep, 2000ms);
    // Outside the window is no pause.
    EXPECT_EQ(live_->health.paused_rests.load(), 2u);
}

TEST_F(CaptureE2E, IdleAndAwayUsersAreNotReadUnlessTheWindowChanges) {
    cycle();  // active: reads window 100
    idle_ms_ = 5000;
    EXPECT_EQ(cycle().kind, CycleKind::idle_skip);
    front(500);  // a window switch during the rest: read even though idle
    auto s = cycle();
    EXPECT_EQ(s.kind, CycleKind::walk);
    EXPECT_EQ(s.outcome, "stored");
    idle_ms_ = 300'000;
    EXPECT_EQ(cycle().kind, CycleKind::away_skip);
    EXPECT_EQ(q("SELECT COUNT(*) FROM snapshots"), 2);
    // Locked screen: no foreground window and away.
    front(0);
    EXPECT_EQ(cycle().kind, CycleKind::walk_away);
}

// A window the capture cannot name comes to the front (a Wayland program
// without a tree): the window read before is no longer the one in front.
TEST_F(CaptureE2E, NoWindowInFrontEndsTheLastReadingAsTheOneInFront) {
    cycle();
    ASSERT_TRUE(live_->latest.if_fresh(clock_->now(), 30s).has_value());
    front(0);
    (void)cycle();
    EXPECT_FALSE(live_->latest.if_fresh(clock_->now(), 30s).has_value());
}

// While the user is idle, a window is read only when its source ends a rest
// (what the user typed last into a window resting after a costly reading);
// an active user's window is read without asking, an away user's is not.
TEST_F(CaptureE2E, AnIdleUsersWindowIsReadWhenItsSourceEndsARest) {
    struct Resting : CaptureSource {
        std::shared_ptr<CaptureSource> inner;
        bool ends = false;
        int reads = 0, asked = 0;
        double asked_idle = -1;
        std::optional<std::int64_t> foreground_window() override { return inner->foreground_window(); }
        std::optional<double> idle_seconds() override { return inner->idle_seconds(); }
        Result<CaptureFrame> read_frame() override {
            ++reads;
            return inner->read_frame();
        }
        bool end_rest(double idle_seconds) override {
            ++asked;
            asked_idle = idle_seconds;
            return ends;
        }
    };
    auto src = std::make_shared<Resting>();
    src->inner = source_;
    rebuild(src);
    struct Step {
        std::uint64_t idle_ms;
        bool ends;
        CycleKind kind;
        int reads, asked;
    } steps[] = {
        {100, true, CycleKind::walk, 1, 0},
        {1500, true, CycleKind::walk, 2, 1},
        {2500, false, CycleKind::idle_skip, 2, 2},
        {300'000, true, CycleKind::away_skip, 2, 2},
    };
    for (const auto& st : steps) {
        idle_ms_ = st.idle_ms;
        src->ends = st.ends;
        const auto at = &st - steps;
        EXPECT_EQ(cycle().kind, st.kind) << at;
        EXPECT_EQ(src->reads, st.reads) << at;
        EXPECT_EQ(src->asked, st.asked) << at;
    }
    EXPECT_DOUBLE_EQ(src->asked_idle, 2.5);
}

TEST_F(CaptureE2E, TimeOutsFallBackToNamesAndNoWindowIsAnError) {
    desk_->fail_next("build_cache", "timeout");
    auto s = cycle();
    EXPECT_EQ(s.outcome, "stored");
    auto content = rows("SELECT content FROM snapshots")[0];
    // Names only: no field values, and the page text element's name.
    EXPECT_NE(content.find("Quarterly plan: ship the importer."), std::string::npos);
    EXPECT_EQ(content.find("https://docs.example"), std::string::npos);
    EXPECT_EQ(everything_stored().find("hunter22"), std::string::npos);

    // A window that is gone by the time it is read: every walk is an error
    // cycle and the third starts the back-off.
    struct VanishingWindow : CaptureSource {
        std::shared_ptr<CaptureSource> inner;
        std::optional<std::int64_t> foreground_window() override { return inner->foreground_window(); }
        std::optional<double> idle_seconds() override { return inner->idle_seconds(); }
        Result<CaptureFrame> read_frame() override { return fail("No foreground window"); }
    };
    auto vanishing = std::make_shared<VanishingWindow>();
    vanishing->inner = source_;
    rebuild(vanishing);
    std::vector<std::int64_t> backoffs;
    for (int i = 0; i < 4; ++i) {
        auto e = cycle(1s);
        EXPECT_TRUE(e.error);
        backoffs.push_back(e.backoff.count());
    }
    EXPECT_EQ(backoffs, (std::vector<std::int64_t>{0, 0, 500, 1000}));
    EXPECT_EQ(live_->health.consecutive_errors.load(), 4u);
    rebuild(source_);
    EXPECT_FALSE(cycle(1s).error);
    EXPECT_EQ(live_->health.consecutive_errors.load(), 0u);
}

TEST_F(CaptureE2E, HugeTreeStopsAtTheWalkLimit) {
    json kids = json::array();
    for (int i = 0; i < 25'000; ++i)
        kids.push_back({{"id", "t" + std::to_string(i)}, {"role", "label"}, {"name", "row " + std::to_string(i)}});
    ASSERT_TRUE(desk_->add_process({{"pid", 13}, {"image", "/usr/bin/grid"}}));
    auto w = desk_->add_window({{"window", 600},
                                {"pid", 13},
                                {"title", "Big list"},
                                {"element", {{"id", "big"}, {"role", "frame"}, {"name", "Big list"},
                                             {"children", kids}}}});
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    front(600);
    auto s = cycle();
    EXPECT_EQ(s.outcome, "stored");
    auto content = rows("SELECT content FROM snapshots WHERE app = 'grid'");
    ASSERT_EQ(content.size(), 1u);
    EXPECT_NE(content[0].find("row 19999"), std::string::npos);
    EXPECT_EQ(content[0].find("row 20000"), std::string::npos);
}

// A desktop session that ended (its display server went away) ends the
// loop: nothing is read any more, and the task that runs the loop ends with
// an error that says so.
TEST_F(CaptureE2E, AnEndedDesktopSessionEndsTheLoop) {
    EXPECT_EQ(cycle().outcome, "stored");
    desk_->fail_always("foreground_window", "session_ended");
    EXPECT_EQ(cycle().kind, CycleKind::session_ended);
    EXPECT_TRUE(source_->session_ended());

    BlockingPool pool(1);
    boost::asio::io_context io;
    auto ended = boost::asio::co_spawn(
        io, run_loop(pool, std::make_shared<CaptureLoop>(LoopDeps{.db = db_, .state = state_, .tracker = tracker_,
                                                                  .source = source_, .clock = clock_}),
                     source_),
        boost::asio::use_future);
    io.run();
    auto r = ended.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "session_ended");
    EXPECT_EQ(r.error().message(), "the desktop session ended: no window can be read any more");
}

// While the user is idle, the running loop rests until a key or button is
// used, not a second at a time (each cycle asked the X server for the idle
// time): no cycle runs during the rest, input ends it and a cycle follows,
// and the shut-down ends a rest at once, the loop then keeping its own pace
// until the pool closes.
TEST_F(CaptureE2E, AnIdleUsersRunningLoopRestsUntilInput) {
    struct Waiting : CaptureSource {
        std::shared_ptr<CaptureSource> inner;
        std::mutex m;
        std::condition_variable_any cv;
        int looks = 0;
        std::vector<std::chrono::milliseconds> rests;
        int stopped_rests = 0;
        bool input = false;
        std::optional<std::int64_t> foreground_window() override { return inner->foreground_window(); }
        std::optional<double> idle_seconds() override {
            {
                std::lock_guard l(m);
                ++looks;
            }
            return inner->idle_seconds();
        }
        Result<CaptureFrame> read_frame() override { return inner->read_frame(); }
        bool wait_for_input(std::chrono::milliseconds at_most, std::stop_token stop) override {
            std::unique_lock l(m);
            rests.push_back(at_most);
            cv.notify_all();
            const bool seen = cv.wait_for(l, stop, at_most, [&] { return input; });
            if (!seen && stop.stop_requested()) ++stopped_rests;
            input = false;
            cv.notify_all();
            return seen;
        }
        bool eventually(const std::function<bool()>& done) {
            std::unique_lock l(m);
            return cv.wait_for(l, std::chrono::seconds(30), done);
        }
    };
    auto src = std::make_shared<Waiting>();
    src->inner = source_;
    idle_ms_ = 5000;
    desk_->set_idle(idle_ms_);
    BlockingPool pool(1);
    boost::asio::io_context io;
    std::stop_source stop;
    auto done = boost::asio::co_spawn(
        io, run_loop(pool, std::make_shared<CaptureLoop>(LoopDeps{.db = db_, .state = state_, .tracker = tracker_,
                                                                  .source = src, .clock = clock_}),
                     src, stop.get_token()),
        boost::asio::use_future);
    std::thread runner([&] { io.run(); });

    ASSERT_TRUE(src->eventually([&] { return src->rests.size() == 1; }));
    int looks = 0;
    {
        std::lock_guard l(src->m);
        EXPECT_EQ(src->rests[0], kIdleRestAtMost);
        looks = src->looks;
    }
    std::this_thread::sleep_for(1500ms);
    {
        std::lock_guard l(src->m);
        EXPECT_EQ(src->looks, looks) << "a cycle ran during the rest";
        EXPECT_EQ(src->rests.size(), 1u);
        src->input = true;
    }
    src->cv.notify_all();
    ASSERT_TRUE(src->eventually([&] { return src->rests.size() == 2; }));
    {
        std::lock_guard l(src->m);
        EXPECT_EQ(src->looks, looks + 1) << "one cycle after the input";
    }
    stop.request_stop();
    ASSERT_TRUE(src->eventually([&] { return src->stopped_rests == 1; }));
    pool.close(std::chrono::seconds(5));
    runner.join();
    EXPECT_THROW(done.get(), BlockingPool::Closed);
}

// At shut-down the seconds not yet in the ledger are written, and the log
// says how many hour credits that was; with none left it says nothing.
TEST_F(CaptureE2E, TheShutdownFlushSaysHowManyCreditsItWrote) {
    std::vector<std::string> said;
    const auto id = log::add_event_observer(log::Level::info, [&](log::Level, std::string_view target, std::string_view m) {
        if (target == "tarnwick_d::capture" && m.starts_with("time tracking:")) said.emplace_back(m);
    });
    // Read once, then idle: the seconds in front wait to reach the ledger.
    cycle(1s);
    idle_ms_ = 5000;
    for (int i = 0; i < 3; ++i) cycle(1s);
    EXPECT_TRUE(rows("SELECT app FROM time_ledger").empty());
    flush_foreground_at_shutdown(*tracker_, *db_);
    flush_foreground_at_shutdown(*tracker_, *db_);
    log::remove_event_observer(id);
    EXPECT_EQ(said, std::vector<std::string>{"time tracking: flushed 1 pending credit(s) on shutdown"});
    EXPECT_EQ(rows("SELECT app || '|' || printf('%.1f', seconds) FROM time_ledger"),
              std::vector<std::string>{"chrome|3.0"});
}

TEST_F(CaptureE2E, RepeatedSightingsCoalesceAndTimeIsTracked) {
    for (int i = 0; i < 5; ++i) cycle(1s);
    EXPECT_EQ(q("SELECT COUNT(*) FROM snapshots"), 1);
    EXPECT_EQ(rows("SELECT printf('%.1f', duration_s) || '|' || sighting_count FROM snapshots"),
              std::vector<std::string>{"4.0|1"});  // four 1 s gaps, none of 3 s
    front(500);
    cycle(1s);
    flush_foreground_at_shutdown(*tracker_, *db_);
    // 4 s in front of the browser page (the first tick only starts the clock,
    // the switch tick credits nobody).
    EXPECT_EQ(rows("SELECT app || '|' || domain || '|' || title || '|' || printf('%.1f', seconds) FROM time_ledger"),
              std::vector<std::string>{"chrome|docs.example|Quarterly plan - Google Chrome|4.0"});
}

// The loop as the daemon runs it (unchanged readings held and flushed at
// the interval) beside one that commits every reading: after a long
// unchanged stretch, a change of the window and a switch to another, both
// databases hold the same rows.
TEST_F(CaptureE2E, AChangeAfterALongUnchangedStretchIsStoredAsWhenEveryReadingIsCommitted) {
    db::testing::TempDir held_dir;
    auto held_db = db::open_database(held_dir.path());
    ASSERT_TRUE(held_db.has_value()) << held_db.error().to_string();
    auto sightings = std::make_shared<Sightings>(5000ms);
    LoopDeps deps;
    deps.db = *held_db;
    deps.state = state_;
    deps.tracker = ForegroundTracker::create();
    deps.source = std::make_shared<PlatformSource>(desk_->services());
    deps.clock = clock_;
    deps.sightings = sightings;
    CaptureLoop held(deps);
    auto both = [&](int readings) {
        for (int i = 0; i < readings; ++i) {
            auto plain_step = cycle(200ms);
            auto held_step = held.cycle();
            ASSERT_EQ(plain_step.outcome, held_step.outcome);
        }
    };
    both(300);  // a minute of the same page
    ASSERT_TRUE(desk_->set_name("p100", "Quarterly plan: ship the importer, then the exporter in May."));
    both(20);
    front(400);
    both(5);
    front(100);
    both(40);
    ASSERT_TRUE(sightings->flush(**held_db, ProcessOptions{}.activity_capacity));
    flush_foreground_at_shutdown(*tracker_, *db_);
    flush_foreground_at_shutdown(*deps.tracker, **held_db);

    auto stored = [](db::Db& d) {
        std::vector<std::string> out;
        for (const char* sql :
             {"SELECT snapshot_id || '|' || content || '|' || app || '|' || window_title || '|' || COALESCE(url, '-') "
              "|| '|' || COALESCE(domain, '-') || '|' || captured_at || '|' || last_seen_at || '|' || "
              "printf('%.6f', duration_s) || '|' || sighting_count || '|' || COALESCE(focused_name, '-') FROM "
              "snapshots ORDER BY snapshot_id",
              "SELECT snapshot_id || '|' || started_at || '|' || last_seen_at || '|' || printf('%.6f', duration_s) || "
              "'|' || content_excerpt FROM activity_events ORDER BY event_id",
              "SELECT ts || '|' || kind || '|' || app || '|' || COALESCE(snapshot_id, '-') || '|' || added_chars || "
              "'|' || removed_chars || '|' || delta_head FROM events ORDER BY event_id",
              "SELECT snapshot_id || '|' || added_at || '|' || relevance FROM working_memory ORDER BY snapshot_id",
              "SELECT topic || '|' || snapshot_ids FROM index_entries ORDER BY topic",
              "SELECT app || '|' || title || '|' || printf('%.3f', seconds) FROM time_ledger ORDER BY app, title"})
            for (auto& r : d.write([&](db::Connection& c) { return db::testing::strings(c, sql); })) out.push_back(r);
        return out;
    };
    auto plain_rows = stored(*db_);
    EXPECT_EQ(stored(**held_db), plain_rows);
    // The change itself is there: extended in place, with its delta.
    EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE kind = 'delta'"), 1);
    EXPECT_EQ(rows("SELECT content FROM snapshots WHERE app = 'chrome'").size(), 1u);
    EXPECT_NE(rows("SELECT content FROM snapshots WHERE app = 'chrome'")[0].find("then the exporter in May"),
              std::string::npos);
}

}  // namespace
}  // namespace tarnwick::capture

namespace tarnwick::capture {
namespace {

// The desktop's own shell programs are never captured; programs that only
// share a piece of their names are.
TEST(SystemChrome, NamesTheShellProgramsOfThisSystemsDesktops) {
    const std::pair<std::string_view, bool> cases[] = {
        {"gnome-shell", true},        {" plasmashell ", true},  {"XFCE4-PANEL", true},   {"xfdesktop", true},
        {"lxpanel", true},            {"krunner", true},        {"light-locker", true},  {"kwin_x11", true},
        {"gnome-shell-extension-prefs", false}, {"xfce4-terminal", false}, {"Docker", false}, {"", false},
        {"   ", false},               {"lxpanel x", false},
    };
    for (auto [app, chrome] : cases) EXPECT_EQ(is_system_chrome(app), chrome) << "'" << app << "'";
    EXPECT_TRUE(is_lock_screen("xscreensaver"));
    EXPECT_FALSE(is_lock_screen("gnome-shell"));
}

}  // namespace
}  // namespace tarnwick::capture
