#include "daemon/onboarding/browser.h"

#include <cstdlib>

#include "base/log.h"
#include "base/unicode.h"
#include "core/text/snapshot_key.h"
#include "daemon/db/db.h"

namespace tarnwick::browser {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarnwick_d::onboarding::browser";

const log::Logger& logger() {
    static const log::Logger l = log::get(kTarget);
    return l;
}

// The Chromium family on this OS: the user-data folder under ~/.config, the
// same folder inside the Flatpak's own config folder (~/.var/app/ID/config),
// and for a snap its folder under ~/snap/NAME/common.
// Arc, Strawberry and Opera GX have no build for this OS.
struct Chromium {
    std::string_view name;
    std::string_view folder;
    std::string_view flatpak;
    std::string_view snap;
};
constexpr Chromium kChromiumBrowsers[] = {
    {"Chrome", "google-chrome", "com.google.Chrome", ""},
    {"Edge", "microsoft-edge", "com.microsoft.Edge", ""},
    {"Brave", "BraveSoftware/Brave-Browser", "com.brave.Browser", "brave"},
    {"Vivaldi", "vivaldi", "com.vivaldi.Vivaldi", ""},
    {"Chromium", "chromium", "org.chromium.Chromium", "chromium"},
    {"Yandex", "yandex-browser", "ru.yandex.Browser", ""},
    {"Opera", "opera", "com.opera.Opera", ""},
};

constexpr const char* kChromiumQuery = R"(SELECT url, COALESCE(title, ''), last_visit_time
         FROM   urls
         WHERE  last_visit_time > ?1
           AND  url NOT LIKE 'chrome://%'
           AND  url NOT LIKE 'chrome-extension://%'
           AND  url NOT LIKE 'edge://%'
           AND  url NOT LIKE 'about:%'
         ORDER  BY last_visit_time DESC
         LIMIT  3000)";

constexpr const char* kFirefoxQuery = R"(SELECT url, COALESCE(title, ''), last_visit_date / 1000000
         FROM   moz_places
         WHERE  last_visit_date IS NOT NULL
           AND  last_visit_date > ?1
           AND  url NOT LIKE 'about:%'
           AND  url NOT LIKE 'moz-extension://%'
           AND  url NOT LIKE 'place:%'
         ORDER  BY last_visit_date DESC
         LIMIT  3000)";

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Copies, reads and stores one history file.
Result<std::uint64_t> import_history(db::Db& db, const onboarding::ScreeningContext& ctx, const fs::path& path,
                                     const fs::path& copy, const char* open_error, const char* sql, std::int64_t cutoff,
                                     bool chromium_time, std::string_view name) {
    TW_TRY(onboarding::copy_sqlite_with_companions(path, copy));
    std::vector<std::tuple<std::string, std::string, std::int64_t>> rows;
    {
        auto conn = db::Connection::open(copy, db::readonly_open_flags());
        if (!conn) return fail(Error(conn.error().message()).context(open_error));
        auto st = TW_TRY(conn->prepare(sql));
        TW_TRY(st.bind(1, cutoff));
        while (auto row = onboarding::rows_next_text_text_int(st)) rows.push_back(std::move(*row));
    }
    if (chromium_time)
        logger().info("Onboarding {}: {} history rows", name, rows.size());
    else
        logger().info("Onboarding Firefox: {} history rows", rows.size());
    std::vector<db::Snapshot> snaps;
    for (auto& [url, title, t] : rows) {
        const std::int64_t at = chromium_time ? t / 1000000 - 11644473600 : t;
        if (auto s = history_item(url, title, name, at)) snaps.push_back(std::move(*s));
    }
    auto stored = TW_TRY(onboarding::write_seed_batch(db, ctx, std::move(snaps), {kTarget, "Onboarding upsert failed: {}"}));
    onboarding::remove_sqlite_copy(copy);
    return stored;
}

}  // namespace

BrowserRoots default_roots() {
    BrowserRoots r;
    const char* home = std::getenv("HOME");
    r.home = home ? fs::path(home) : fs::path();
    const char* cfg = std::getenv("XDG_CONFIG_HOME");
    r.config_home = cfg && *cfg ? fs::path(cfg) : r.home / ".config";
    std::error_code ec;
    r.temp = fs::temp_directory_path(ec);
    return r;
}

std::vector<std::pair<fs::path, std::string>> chromium_history_files(const BrowserRoots& roots) {
    std::vector<std::pair<fs::path, std::string>> out;
    for (const auto& b : kChromiumBrowsers) {
        std::vector<fs::path> folders = {roots.config_home / fs::path(b.folder),
                                         roots.home / ".var" / "app" / fs::path(b.flatpak) / "config" / fs::path(b.folder)};
        if (!b.snap.empty()) {
            // A snap keeps the folder by its last part (chromium, Brave-Browser).
            folders.push_back(roots.home / "snap" / fs::path(b.snap) / "common" / fs::path(b.folder).filename());
            folders.push_back(roots.home / "snap" / fs::path(b.snap) / "current" / ".config" / fs::path(b.folder));
        }
        for (const auto& data : folders) {
            auto add = [&](const fs::path& p) {
                if (path_exists(p)) out.emplace_back(p, std::string(b.name));
            };
            add(data / "History");
            add(data / "Default" / "History");
            std::error_code ec;
            for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string n = text::from_utf8_lossy(it->path().filename().string());
                if (n.starts_with("Profile ")) add(it->path() / "History");
            }
        }
    }
    return out;
}

std::optional<fs::path> newest_firefox_places(const BrowserRoots& roots) {
    std::optional<fs::path> kept;
    fs::file_time_type kept_time;
    // Profiles of Firefox from the distribution (~/.mozilla, or the XDG
    // config folder newer releases use), from the snap and from the Flatpak.
    const fs::path app = roots.home / ".var" / "app" / "org.mozilla.firefox";
    const fs::path folders[] = {roots.home / ".mozilla" / "firefox",
                                roots.config_home / "mozilla" / "firefox",
                                roots.home / "snap" / "firefox" / "common" / ".mozilla" / "firefox",
                                app / ".mozilla" / "firefox",
                                app / "config" / "mozilla" / "firefox"};
    for (const auto& folder : folders) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path candidate = it->path() / "places.sqlite";
            if (!path_exists(candidate)) continue;
            std::error_code tec;
            auto t = fs::last_write_time(candidate, tec);
            if (tec) t = fs::file_time_type{};
            if (!kept || t > kept_time) {
                kept = candidate;
                kept_time = t;
            }
        }
    }
    return kept;
}

std::optional<db::Snapshot> history_item(const std::string& url, const std::string& title, std::string_view browser,
                                         std::int64_t visited_at) {
    if (url.empty() || visited_at <= 0) return std::nullopt;
    const std::string& shown = title.empty() ? url : title;
    db::Snapshot s = onboarding::seed_snapshot();
    s.app = snapshot_key::app_name_from_exe(browser);
    s.content = shown + "\n" + url;
    s.window_title = shown;
    s.url = url;
    s.domain = snapshot_key::site_key(url, s.app);
    s.captured_at = s.last_seen_at = visited_at;
    s.duration_s = 1.0;
    s.snapshot_id = snapshot_key::content_hash_hex(s.content, s.app, url);
    return s;
}

Result<std::uint64_t> import_chromium_history(db::Db& db, const onboarding::ScreeningContext& ctx, const fs::path& path,
                                              const std::string& name, const BrowserRoots& roots, std::int64_t now) {
    const std::int64_t cutoff = now * 1000000 + 11644473600000000LL - 7776000000000LL;
    return import_history(db, ctx, path, roots.temp / ("tarnwick_" + name + "_onboard.db"), "Cannot open Chromium History",
                          kChromiumQuery, cutoff, true, name);
}

Result<std::uint64_t> import_firefox_history(db::Db& db, const onboarding::ScreeningContext& ctx, const fs::path& path,
                                             const BrowserRoots& roots, std::int64_t now) {
    const std::int64_t cutoff = now * 1000000 - 7776000000000LL;
    return import_history(db, ctx, path, roots.temp / "tarnwick_firefox_onboard.db", "Cannot open Firefox places.sqlite",
                          kFirefoxQuery, cutoff, false, "Firefox");
}

}  // namespace tarnwick::browser
