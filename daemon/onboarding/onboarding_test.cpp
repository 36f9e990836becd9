#include <gtest/gtest.h>

#include "core/text/untrusted.h"
#include "testing/untrusted_walk.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/privacy/redact.h"
#include "core/settings/config.h"
#include "base/clock.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "core/account/auth_stand_in.h"
#include "daemon/onboarding/browser.h"
#include "daemon/onboarding/identity.h"
#include "daemon/onboarding/open_windows.h"
#include "daemon/onboarding/recent_files.h"
#include "daemon/onboarding/seed.h"
#include "daemon/onboarding/seeding.h"
#include "daemon/onboarding/system_info.h"
#include "platform/sim/sim_desktop.h"
#include "testing/scoped_env.h"

namespace tarnwick::onboarding {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Runs statements on a SQLite file of another program's layout.
void sql(const fs::path& p, const std::string& statements) {
    fs::create_directories(p.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

struct Fixture {
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db;
    Fixture() { db = db::open_database(dir.path() / "data").value(); }
    std::vector<std::string> rows(const std::string& q) {
        return db->read([&](db::Connection& c) { return db::testing::strings(c, q); });
    }
    ScreeningContext screening(std::vector<blacklist::BlacklistRule> rules = {}) {
        return {std::move(rules), std::make_shared<redact::Redactor>(redact::Redactor::create(true)), {}};
    }
};

TEST(SystemSignals, ReadsThisOsHints) {
    db::testing::TempDir dir;
    const auto home = dir.path() / "home";
    write(home / ".gitconfig",
          "name = before\n[User]\n  name = First\n  Name = Ignored\n  email = \"q@x.org\"\n  name = Ada Lovelace\n  name =\n"
          "[user \"sub\"]\n  email = other@x.org\n");
    write(home / ".npmrc", "EMAIL=a@b.c\nemail = sp@b.c\nemail=nope\nemail=npm@x.org\n");
    write(home / ".config" / "gh" / "hosts.yml", "github.com:\n    users:\n    user: ''\n    user: 'octo'\n");
    for (auto e : {"ms-python.python-2024.2.0", "ms-python.pythonx", "anthropic.claude-code-1.0", "zzz.unknown"})
        fs::create_directories(home / ".vscode" / "extensions" / e);
    for (auto e : {"PyCharmCE2024.1", "IdeaIC2024.1", "CLion2024.1"}) fs::create_directories(home / ".config" / "JetBrains" / e);
    for (int i = 0; i < 7; ++i)
        write(home / "Projects" / ("r" + std::to_string(i)) / ".git" / "config",
              "[user]\nemail = dev" + std::to_string(i % 6) + "@x.org\n");
    write(home / "code" / "wt" / ".git", "gitdir: elsewhere");
    system_info::SignalSources src{home, home / ".config", std::string("  Ada L. "), std::string("ada")};
    const auto s = system_info::collect_signals(src);
    EXPECT_EQ(s.git_name, "Ada Lovelace");
    EXPECT_EQ(s.git_email, "\"q@x.org\"");
    EXPECT_EQ(s.npmrc_email, "npm@x.org");
    EXPECT_EQ(s.gh_user, "octo");
    EXPECT_EQ(s.os_full_name, "Ada L.");
    EXPECT_EQ(s.os_username, "ada");
    EXPECT_EQ(s.interests, (std::vector<std::string>{"C/C++", "Claude Code", "Python"}));
    EXPECT_EQ(s.local_repo_identities.size(), system_info::MAX_REPO_IDENTITIES);
    EXPECT_FALSE(s.is_empty());
    EXPECT_TRUE(system_info::collect_signals(system_info::SignalSources{dir.path() / "none", std::nullopt, std::string("  "),
                                                                        std::nullopt})
                    .is_empty());
}

TEST(Identity, PromptScoresAndFallback) {
    system_info::SystemSignals none;
    const auto empty = build_identity_prompt({}, {}, {}, none);
    EXPECT_NE(empty.find("LOCAL SYSTEM SIGNALS:\n(none)\n\nTOP VISITED DOMAINS (last 90 days):\n(none)"), std::string::npos);
    EXPECT_TRUE(empty.ends_with("RECENTLY VIEWED PAGE TITLES (sample):\n(none)\n</untrusted_data>\n\nUSER PROFILE:"));
    EXPECT_EQ(account_hint_score("Inbox (3) - ada@example.org - Gmail"), 12u);
    EXPECT_EQ(account_hint_score("Trip to Chichi, Guatemala"), 5u);
    system_info::SystemSignals s;
    s.local_repo_identities = {{std::nullopt, std::nullopt}, {std::string("Ada"), std::string("a@x.org")}};
    s.npmrc_email = "npm@x.org";
    s.local_repo_identities.push_back({std::nullopt, std::string("repo@x.org")});
    std::vector<std::string> titles(150, "plain title number");
    titles[149] = "Inbox - ada@example.org - Gmail";
    const auto p = build_identity_prompt({"a.com (3 visits)"}, {}, titles, s);
    EXPECT_NE(p.find("Per-repo git identity: Ada <a@x.org>\nPer-repo git email: repo@x.org\nnpmrc email: npm@x.org\n"),
              std::string::npos);
    EXPECT_NE(p.find("(sample):\nInbox - ada@example.org - Gmail\nplain"), std::string::npos);
    EXPECT_EQ(heuristic_identity(s), "Name: unknown\nEmail: npm@x.org\n\nProfile generated from local system signals only "
                                     "(LLM-augmented profile unavailable).\n");
    s.interests = {"Go", "Rust"};
    EXPECT_TRUE(heuristic_identity(s).ends_with("Local tooling suggests interest in: Go, Rust.\n"));
    EXPECT_EQ(existing_identity_name("Name: Unknown\n  Name: Ada\n"), "Ada");
    EXPECT_FALSE(holds_profile("Name: Ada\nEmail: a@x\n\n"));
    EXPECT_TRUE(holds_profile("free text"));
}

// Text planted in every outside input of the identity prompt (domains,
// programs, page titles, and the signals read from local files) reaches it
// only inside the data section.
TEST(Identity, EveryOutsideTextIsInsideTheDataSection) {
    const std::string m(tarnwick::testing::kPlanted);
    system_info::SystemSignals s;
    s.git_name = "G " + m;
    s.git_email = m + "@x.org";
    s.os_full_name = "O " + m;
    s.os_username = "u" + m;
    s.local_repo_identities = {{std::string("R " + m), std::string("r" + m + "@x.org")}};
    s.gh_user = "gh" + m;
    s.npmrc_email = "n" + m + "@x.org";
    s.interests = {"I " + m};
    const auto p = build_identity_prompt({m + ".com (3 visits)"}, {"App " + m + " (2 entries)"},
                                         {"Inbox - " + m, "Title " + m}, s);
    EXPECT_EQ(tarnwick::testing::planted_outside_sections(p), std::vector<std::string>{}) << p;
    EXPECT_TRUE(p.starts_with(untrusted::kUntrustedNotice)) << p;
}

TEST(Identity, WritesOnceKeepingTheNameAndFallsBackOnModeration) {
    Fixture f;
    config::Config cfg;
    cfg.identity_path = f.dir.path() / "id" / "identity.txt";
    cfg.llm_api_key = "key";
    IdentityDeps deps;
    deps.signals = [] {
        system_info::SystemSignals s;
        s.git_email = "ada@x.org";
        return s;
    };
    std::string seen_prompt;
    deps.complete = [&](const std::string& prompt) -> Result<std::pair<std::string, std::uint32_t>> {
        seen_prompt = prompt;
        return std::pair<std::string, std::uint32_t>{"\r\n\nName: Model Guess\r\nEmail: ada@x.org\r\n\r\nA profile.\r\n", 9};
    };
    write(cfg.identity_path, "Name: Ada\nEmail: a@b\n");
    ASSERT_TRUE(generate_initial_identity(*f.db, cfg, deps));
    std::ifstream in(cfg.identity_path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "Name: Ada\nEmail: ada@x.org\n\nA profile.");
    EXPECT_NE(seen_prompt.find("Git email (global): ada@x.org"), std::string::npos);
    // A profile is there now: nothing more happens.
    deps.complete = [](const std::string&) -> Result<std::pair<std::string, std::uint32_t>> { return fail("must not run"); };
    EXPECT_TRUE(generate_initial_identity(*f.db, cfg, deps));

    fs::remove(cfg.identity_path);
    deps.complete = [](const std::string&) -> Result<std::pair<std::string, std::uint32_t>> {
        return fail("400: content_filter triggered");
    };
    ASSERT_TRUE(generate_initial_identity(*f.db, cfg, deps));
    std::ifstream in2(cfg.identity_path);
    std::string text2((std::istreambuf_iterator<char>(in2)), {});
    EXPECT_TRUE(text2.starts_with("Name: unknown\nEmail: ada@x.org\n\n")) << text2;

    fs::remove(cfg.identity_path);
    deps.complete = [](const std::string&) -> Result<std::pair<std::string, std::uint32_t>> { return fail("boom"); };
    EXPECT_FALSE(generate_initial_identity(*f.db, cfg, deps));
    EXPECT_FALSE(fs::exists(cfg.identity_path));
    cfg.llm_api_key.reset();
    EXPECT_TRUE(generate_initial_identity(*f.db, cfg, deps));
}

// The programs of the summary leave out the browsers, which the domains
// stand for: the names the rule gives and this desktop's browsers by the
// names it reports them under.
TEST(Identity, TheSummarysProgramsLeaveOutThisDesktopsBrowsers) {
    Fixture f;
    ASSERT_TRUE(f.db->write([](db::Connection& c) -> Result<void> {
        int k = 0;
        auto add = [&](const std::string& app, int n) {
            for (int i = 0; i < n; ++i, ++k)
                db::testing::exec(c, "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, "
                                     "last_seen_at) VALUES ('s" + std::to_string(k) + "', 'c', '" + app +
                                         "', 'A window title " + std::to_string(k) + "', " + std::to_string(k) + ", " +
                                         std::to_string(k) + ")");
        };
        add("firefox", 9);
        add("chromium", 8);
        add("google-chrome", 7);
        add("Chrome", 6);
        add("gedit", 5);
        add("org.mozilla.firefox", 4);
        add("konsole", 3);
        add("tarnwick", 2);
        add("brave-browser", 1);
        return {};
    }));
    const auto s = load_snapshot_summaries(*f.db).value();
    EXPECT_EQ(s.apps, (std::vector<std::string>{"gedit (5 entries)", "konsole (3 entries)"}));
}

TEST(SeedBatch, ScreensRedactsAndCopiesSafely) {
    Fixture f;
    auto snap = [](std::string id, std::string app, std::string content) {
        db::Snapshot s = seed_snapshot();
        s.snapshot_id = std::move(id);
        s.app = std::move(app);
        s.window_title = "w";
        s.content = std::move(content);
        s.captured_at = s.last_seen_at = 100;
        s.duration_s = 1;
        return s;
    };
    auto n = write_seed_batch(*f.db, f.screening({{"app", "secretapp"}}),
                              {snap("a", "editor", "card 4111 1111 1111 1111"), snap("b", "secretapp", "x"),
                               snap("a", "editor", "card 4111 1111 1111 1111")},
                              {"tarnwick_d::onboarding", "Onboarding upsert failed: {}"});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(f.rows("SELECT snapshot_id || '|' || sighting_count || '|' || content FROM snapshots"),
              (std::vector<std::string>{"a|2|card [redacted card]"}));
    EXPECT_EQ(*write_seed_batch(*f.db, f.screening(), {}, {"t", "{}"}), 0u);

    const auto src = f.dir.path() / "History";
    write(src, "db");
    const auto dst = f.dir.path() / "copy.db";
    write(fs::path(dst.string() + "-wal"), "stale");
    ASSERT_TRUE(copy_sqlite_with_companions(src, dst));
    EXPECT_TRUE(fs::exists(dst));
    EXPECT_FALSE(fs::exists(dst.string() + "-wal"));
    auto missing = copy_sqlite_with_companions(f.dir.path() / "nope", dst);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().contexts().back(), "Cannot copy " + (f.dir.path() / "nope").string());
}

constexpr std::int64_t kNow = 1767225600;  // 2026-01-01 00:00 UTC

// A Chromium "History" and a Firefox "places.sqlite" with visits inside and
// outside the 90-day window and addresses that are never read.
void browser_fixtures(const browser::BrowserRoots& roots, std::int64_t kNow) {
    auto chrome = [](std::int64_t unix) { return std::to_string((unix + 11644473600) * 1000000); };
    const std::string cutoff_chrome = chrome(kNow - 7776000);
    for (const char* profile : {"Default", "Profile 1", "Guest Profile"})
        sql(roots.config_home / "google-chrome" / profile / "History",
            "CREATE TABLE urls (id INTEGER PRIMARY KEY, url TEXT, title TEXT, last_visit_time INTEGER);"
            "INSERT INTO urls (url, title, last_visit_time) VALUES "
            "('https://docs.example.com/plan', 'Plan', " + chrome(kNow - 3600) + "),"
            "('https://www.news.example/a?utm_source=x', NULL, " + chrome(kNow - 7200) + "),"
            "('chrome://settings', 'Settings', " + chrome(kNow - 60) + "),"
            "('https://old.example/', 'Old', " + cutoff_chrome + "),"
            "('', 'empty', " + chrome(kNow - 10) + ");");
    sql(roots.home / ".mozilla" / "firefox" / "abc.default" / "places.sqlite",
        "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT, title TEXT, last_visit_date INTEGER);"
        "INSERT INTO moz_places (url, title, last_visit_date) VALUES "
        "('https://fox.example/page', 'Fox page', " + std::to_string((kNow - 100) * 1000000) + "),"
        "('about:config', 'cfg', " + std::to_string((kNow - 50) * 1000000) + "),"
        "('place:x', 'p', " + std::to_string((kNow - 50) * 1000000) + ");");
}

TEST(BrowserHistory, ReadsChromiumAndFirefoxFromTheirLinuxFolders) {
    Fixture f;
    browser::BrowserRoots roots{f.dir.path() / "cfg", f.dir.path() / "home", f.dir.path() / "tmp"};
    fs::create_directories(roots.temp);
    EXPECT_TRUE(browser::chromium_history_files(roots).empty());
    EXPECT_FALSE(browser::newest_firefox_places(roots));
    browser_fixtures(roots, kNow);
    const auto files = browser::chromium_history_files(roots);
    ASSERT_EQ(files.size(), 2u);  // not the guest profile
    EXPECT_EQ(files[0].first, roots.config_home / "google-chrome" / "Default" / "History");
    EXPECT_EQ(files[1].second, "Chrome");
    auto n = browser::import_chromium_history(*f.db, f.screening(), files[0].first, "Chrome", roots, kNow);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, 2u);
    EXPECT_FALSE(fs::exists(roots.temp / "tarnwick_Chrome_onboard.db"));
    auto places = browser::newest_firefox_places(roots);
    ASSERT_TRUE(places);
    ASSERT_EQ(*browser::import_firefox_history(*f.db, f.screening(), *places, roots, kNow), 1u);
    EXPECT_EQ(f.rows("SELECT app || '|' || domain || '|' || window_title || '|' || content || '|' || captured_at FROM "
                     "snapshots ORDER BY captured_at"),
              (std::vector<std::string>{
                  "chrome|news.example|https://www.news.example/a?utm_source=x|https://www.news.example/a?utm_source=x\n"
                  "https://www.news.example/a?utm_source=x|" + std::to_string(kNow - 7200),
                  "chrome|docs.example.com|Plan|Plan\nhttps://docs.example.com/plan|" + std::to_string(kNow - 3600),
                  "firefox|fox.example|Fox page|Fox page\nhttps://fox.example/page|" + std::to_string(kNow - 100)}));
    write(f.dir.path() / "notdb", "this is not sqlite at all, not even close to it");
    EXPECT_FALSE(browser::import_chromium_history(*f.db, f.screening(), f.dir.path() / "notdb", "Chrome", roots, kNow));
}

// Firefox and Chromium installed from a snap or from Flathub keep their
// profiles in the sandbox's own folders; the newest Firefox profile wins.
TEST(BrowserHistory, FindsSnapAndFlatpakProfiles) {
    db::testing::TempDir dir;
    browser::BrowserRoots roots{dir.path() / "home" / ".config", dir.path() / "home", dir.path() / "tmp"};
    auto touch = [](const fs::path& p, fs::file_time_type t) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        fs::last_write_time(p, t);
    };
    const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(10);
    const fs::path snap = roots.home / "snap/firefox/common/.mozilla/firefox/s1.default/places.sqlite";
    const fs::path flatpak = roots.home / ".var/app/org.mozilla.firefox/.mozilla/firefox/f1.default/places.sqlite";
    const fs::path xdg = roots.config_home / "mozilla/firefox/x1.default/places.sqlite";
    touch(snap, t0);
    EXPECT_EQ(browser::newest_firefox_places(roots), snap);
    touch(flatpak, t0 + std::chrono::hours(1));
    EXPECT_EQ(browser::newest_firefox_places(roots), flatpak);
    touch(xdg, t0 + std::chrono::hours(2));
    EXPECT_EQ(browser::newest_firefox_places(roots), xdg);

    const fs::path chromium_snap = roots.home / "snap/chromium/common/chromium/Default/History";
    const fs::path chrome_flatpak = roots.home / ".var/app/com.google.Chrome/config/google-chrome/Profile 2/History";
    touch(chromium_snap, t0);
    touch(chrome_flatpak, t0);
    const auto files = browser::chromium_history_files(roots);
    EXPECT_EQ(files, (std::vector<std::pair<fs::path, std::string>>{{chrome_flatpak, "Chrome"},
                                                                   {chromium_snap, "Chromium"}}));
}

std::shared_ptr<platform::sim::SimDesktop> desktop(int windows, bool own_first = false) {
    json scene = {{"processes", {{{"pid", 10}, {"image", "/usr/bin/gedit"}},
                                 {{"pid", 11}, {"image", "/opt/tarnwick/tarnwick"}},
                                 {{"pid", 12}, {"image", "/usr/bin/secret"}, {"access", "access_denied"}}}}};
    json list = json::array();
    int window_id = 100;
    if (own_first) list.push_back({{"window", window_id++}, {"pid", 11}, {"title", "Tarnwick"}});
    list.push_back({{"window", window_id++}, {"pid", 10}, {"title", "   "}});
    list.push_back({{"window", window_id++}, {"pid", 10}, {"title", "Hidden"}, {"visible", false}});
    list.push_back({{"window", window_id++}, {"pid", 12}, {"title", "Elevated"}});
    for (int i = 0; i < windows - 1; ++i) list.push_back({{"window", window_id++}, {"pid", 10}, {"title", "notes.txt"}});
    scene["windows"] = list;
    return platform::sim::SimDesktop::load_json(scene).value();
}

TEST(OpenWindows, SeedsVisibleTitledWindowsFrontmostOnlyPastTheLimit) {
    Fixture f;
    auto d = desktop(3, true);
    auto n = open_windows::sweep(*f.db, f.screening(), *d->services().desktop, kNow);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);  // Elevated, and notes.txt twice into one row
    EXPECT_EQ(f.rows("SELECT app || '|' || window_title || '|' || sighting_count || '|' || content FROM snapshots ORDER BY app"),
              (std::vector<std::string>{"gedit|notes.txt|2|notes.txt\n[open at install time]",
                                        "unknown|Elevated|1|Elevated\n[open at install time]"}));
    Fixture g;
    auto many = desktop(41, true);
    EXPECT_EQ(*open_windows::sweep(*g.db, g.screening(), *many->services().desktop, kNow), 1u);
    EXPECT_EQ(g.rows("SELECT window_title FROM snapshots"), (std::vector<std::string>{"Elevated"}));
}

TEST(RecentFiles, TheLast90DaysNewestFirstScreenedLikeCapture) {
    testing::ScopedEnv env;
    env.set("TZ", "UTC");
    tzset();
    Fixture f;
    auto item = [](std::string uri, std::string path, std::string title, std::string app, std::int64_t modified) {
        platform::RecentItem i;
        i.uri = std::move(uri);
        i.path = std::move(path);
        i.title = std::move(title);
        i.application = std::move(app);
        i.modified = modified;
        return i;
    };
    std::vector<platform::RecentItem> items = {
        item("file:///home/ada/plan.odt", "/home/ada/plan.odt", "", "Text Editor", kNow - 100),
        item("https://n.example/notes", "", "Team notes", "Web", kNow - 50),
        item("file:///home/ada/old.txt", "/home/ada/old.txt", "", "Text Editor", kNow - 90 * 86400),
        item("file:///home/ada/orphan.txt", "/home/ada/orphan.txt", "", "", kNow - 10),
        item("file:///home/ada/secret.txt", "/home/ada/secret.txt", "password: hunter22", "Text Editor", kNow - 20),
        item("file:///home/ada/banking.txt", "/home/ada/banking.txt", "", "Bank", kNow - 30),
    };
    auto n = import_recent_items(*f.db, f.screening({{"app", "Bank"}}), [&] { return Result<std::vector<platform::RecentItem>>(items); },
                                 kNow);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(f.rows("SELECT app || '|' || window_title || '|' || COALESCE(url, '-') FROM snapshots ORDER BY "
                     "captured_at DESC"),
              (std::vector<std::string>{"Text Editor|password: [redacted]|-", "Web|Team notes|https://n.example/notes",
                                        "Text Editor|plan.odt|-"}));
    EXPECT_EQ(f.rows("SELECT content FROM snapshots WHERE window_title = 'plan.odt'"),
              std::vector<std::string>{"plan.odt\n/home/ada/plan.odt\n[Recent files \u00B7 2025-12-31]"});

    auto failing = import_recent_items(*f.db, f.screening(),
                                       [] { return Result<std::vector<platform::RecentItem>>(fail("Cannot read x")); }, kNow);
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().message(), "Cannot read x");
}

TEST(Seeding, ReadinessAndAFreshDatabaseSeededFromEverySource) {
    Fixture f;
    SeedWait gate{f.dir.path() / "session.json", f.dir.path() / ".seed-consent"};
    EXPECT_EQ(readiness(gate), SeedingReadiness::SignedOut);
    write(gate.session_path, "not a session");
    EXPECT_EQ(readiness(gate), SeedingReadiness::SignedOut);
    write(gate.session_path, R"({"access_token": "a", "refresh_token": "r", "expires_at": 1, "user_id": "u", "email": null, "auth_kind": "better_auth"})");
    EXPECT_EQ(readiness(gate), SeedingReadiness::OnboardingBeforeSeedingStep);
    fs::create_directories(gate.consent_path);
    EXPECT_EQ(readiness(gate), SeedingReadiness::Ready);
    // Without a session, an own endpoint standing in opens the same gate,
    // still after the consent only.
    {
        const auto dir = f.dir.path() / "own";
        fs::create_directories(dir);
        SeedWait own{dir / "session.json", dir / ".seed-consent"};
        own.own_endpoint = [dir] { return auth::own_endpoint_stands_in(dir); };
        EXPECT_EQ(readiness(own), SeedingReadiness::SignedOut);
        write(dir / "byok.toml", "base_url = \"http://127.0.0.1:9/v1\"\nchat_model = \"m\"\n");
        EXPECT_EQ(readiness(own), SeedingReadiness::OnboardingBeforeSeedingStep);
        write(own.consent_path, "1");
        EXPECT_EQ(readiness(own), SeedingReadiness::Ready);
        // An account service configured: the own endpoint does not stand in.
        write(dir / "config.toml", "account_service_base_url = \"https://accounts.example\"\n");
        EXPECT_EQ(readiness(own), SeedingReadiness::SignedOut);
        // A settings file that does not read: nothing is assumed.
        write(dir / "config.toml", "mcp_port = [\n");
        EXPECT_EQ(readiness(own), SeedingReadiness::SignedOut);
    }

    SeedSources src;
    src.screening = f.screening();
    src.roots = {f.dir.path() / "cfg", f.dir.path() / "home", f.dir.path() / "tmp"};
    fs::create_directories(src.roots.temp);
    browser_fixtures(src.roots, unix_now());
    auto d = desktop(2);
    src.desktop = d->services().desktop;
    // What the capture stored since this start does not count as seeded.
    src.started_at = unix_now() - 10;
    db::Snapshot captured = seed_snapshot();
    captured.snapshot_id = "captured";
    captured.app = "term";
    captured.captured_at = captured.last_seen_at = unix_now();
    ASSERT_TRUE(write_seed_batch(*f.db, src.screening, {captured}, {"t", "{}"}));
    seed_from_os_activity(*f.db, src);
    // Two visits in each of two Chrome profiles (one row each), one Firefox
    // visit, two windows, and the captured row.
    EXPECT_EQ(f.rows("SELECT CAST(COUNT(*) AS TEXT) FROM snapshots"), (std::vector<std::string>{"6"}));
    // A database that holds snapshots is never seeded again.
    d->set_title(d->services().desktop->top_level_windows().back(), "A new window").value();
    seed_from_os_activity(*f.db, src);
    EXPECT_EQ(f.rows("SELECT CAST(COUNT(*) AS TEXT) FROM snapshots"), (std::vector<std::string>{"6"}));
}

// The gate does not look on a clock: the sign-in and the consent written
// while it waits (with a look every hour) wake it, and with nothing written
// it gives up at its time.
TEST(Seeding, TheGateWakesWhenTheFilesAppearAndGivesUpWhenTheyDoNot) {
    Fixture f;
    const auto folder = f.dir.path() / "data";
    fs::create_directories(folder);
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    SeedWait gate{folder / "session.json", folder / ".seed-consent", std::chrono::hours(1), std::chrono::hours(2)};
    auto passed = boost::asio::co_spawn(io, wait_for_seeding_readiness(gate), boost::asio::use_future);
    write(gate.session_path, R"({"access_token": "a", "refresh_token": "r", "expires_at": 1, "user_id": "u", "email": null, "auth_kind": "better_auth"})");
    EXPECT_EQ(passed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    fs::create_directories(gate.consent_path);
    ASSERT_EQ(passed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(passed.get());

    SeedWait never{folder / "other.json", folder / ".other-consent", std::chrono::hours(1), std::chrono::seconds(1)};
    const auto t0 = std::chrono::steady_clock::now();
    auto gave_up = boost::asio::co_spawn(io, wait_for_seeding_readiness(never), boost::asio::use_future);
    ASSERT_EQ(gave_up.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(gave_up.get());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

    work.reset();
    runner.join();
}

}  // namespace
}  // namespace tarnwick::onboarding
