#include "daemon/onboarding/windows_timeline.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "core/text/snapshot_key.h"
#include "daemon/db/db.h"

namespace tarnwick::windows {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarnwick_d::onboarding::windows";
constexpr std::string_view kFirefoxIds[] = {"308046B0AF4A39CB", "E7CF176E110C211B"};
constexpr std::string_view kIgnored[] = {"WiFi",          "Vault",         "Default",        "Language",
                                         "encrypted",     "Credentials",   "InstalledApps",  "Accessibility",
                                         "Personalization"};

const log::Logger& logger() {
    static const log::Logger l = log::get(kTarget);
    return l;
}

bool is_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}


}  // namespace

std::string activity_app_name(std::string_view app0, std::string_view app1) {
    for (auto id : kFirefoxIds)
        if (app0 == id || app1 == id) return "Firefox";
    std::string_view c = app0;
    if (app0.size() >= 17 && app0.size() <= 22 && is_hex(app0)) c = app1;
    if (c.empty()) return "Unknown";
    if (c.find_first_of("\\/") != std::string_view::npos) {
        std::string_view p = c;
        while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.remove_suffix(1);
        const auto sep = p.find_last_of("\\/");
        std::string_view last = sep == std::string_view::npos ? p : p.substr(sep + 1);
        const auto dot = last.rfind('.');
        if (dot != std::string_view::npos && dot != 0) last = last.substr(0, dot);
        if (!last.empty()) return std::string(last);
    }
    if (c.front() == '{') return "Unknown";
    c = c.substr(0, c.find('!'));
    c = c.substr(0, c.find('_'));
    if (const auto dot = c.rfind('.'); dot != std::string_view::npos) c = c.substr(dot + 1);
    if (c.empty()) return "Unknown";
    for (auto n : kIgnored)
        if (c == n) return "Unknown";
    return std::string(c);
}

std::optional<std::string> decode_clipboard_text(std::string_view payload) {
    while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
    static const auto table = [] {
        std::array<int, 128> t{};
        t.fill(-1);
        const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = i;
        return t;
    }();
    std::string bytes;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : payload) {
        const auto u = static_cast<unsigned char>(ch);
        if (u >= 128 || table[u] < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(table[u]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    std::string text = text::from_utf8_lossy(bytes);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    const auto t = text::trim_ws(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<db::Snapshot> timeline_snapshot(TimelineRow row) {
    const std::string app = activity_app_name(row.app0, row.app1);
    if (app == "Unknown") return std::nullopt;
    std::string title, text;
    std::optional<std::string> url;
    if (row.activity_type == 10) {
        std::optional<std::string> decoded = row.clipboard_b64 ? decode_clipboard_text(*row.clipboard_b64) : std::nullopt;
        if (decoded) {
            title = app + " (clipboard)";
            text = std::move(*decoded);
        } else {
            title = text = app;
        }
    } else {
        if (row.display_text && !row.display_text->empty())
            title = *row.display_text;
        else if (row.display_name && !row.display_name->empty())
            title = *row.display_name;
        else
            title = app;
        if (row.content_uri && (row.content_uri->starts_with("http://") || row.content_uri->starts_with("https://")))
            url = row.content_uri;
        text = title;
        if (row.description && !row.description->empty() && *row.description != title) text += "\n" + *row.description;
        if (url) text += "\n" + *url;
    }
    db::Snapshot s = onboarding::seed_snapshot();
    s.captured_at = row.ts;
    s.last_seen_at = row.end_time.value_or(row.ts);
    const std::int64_t d = s.last_seen_at - row.ts;
    s.duration_s = d < 2 ? 1.0 : d >= 3600 ? 3600.0 : static_cast<double>(d);
    s.content = text + "\n[Windows Timeline \u00B7 " + onboarding::local_day(row.ts) + "]";
    s.app = app;
    s.window_title = title;
    s.url = url;
    s.domain = snapshot_key::site_key(url, app);
    s.snapshot_id = snapshot_key::content_hash_hex(s.content, app, url);
    return s;
}

std::string activity_statement(std::string_view t) {
    return fmt::format(
        "SELECT\n"
        "            COALESCE(json_extract({0}.AppId, '$[0].application'), '') as app0,\n"
        "            COALESCE(json_extract({0}.AppId, '$[1].application'), '') as app1,\n"
        "            json_extract({0}.Payload, '$.appDisplayName')             as display_name,\n"
        "            json_extract({0}.Payload, '$.displayText')                as display_text,\n"
        "            json_extract({0}.Payload, '$.description')                as description,\n"
        "            json_extract({0}.Payload, '$.contentUri')                 as content_uri,\n"
        "            json_extract({0}.ClipboardPayload, '$[0].content')        as clipboard_b64,\n"
        "            {0}.ActivityType                                           as activity_type,\n"
        "            CASE WHEN {0}.StartTime > 0\n"
        "                 THEN {0}.StartTime\n"
        "                 ELSE {0}.LastModifiedTime\n"
        "            END                                                        as ts,\n"
        "            NULLIF({0}.EndTime, 0)                                    as end_time\n"
        "         FROM {0}\n"
        "         WHERE activity_type NOT IN (11, 12, 15)\n"
        "           AND ts > ?1\n"
        "           AND ts > 0\n"
        "           AND {0}.AppId IS NOT NULL",
        t);
}

Result<std::vector<TimelineRow>> read_timeline_table(db::Connection& c, std::string_view table, std::int64_t cutoff) {
    std::vector<TimelineRow> rows;
    {
        auto exists = c.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1");
        if (!exists || !exists->bind(1, table)) return rows;
        auto step = exists->step();
        if (!step || !*step) return rows;
        auto n = exists->int64(0);
        if (!n || *n == 0) return rows;
    }
    auto st = c.prepare(activity_statement(table));
    if (!st) return fail(Error(st.error().message()).context(fmt::format("Prepare failed for {}", table)));
    TW_TRY(st->bind(1, cutoff));
    for (;;) {
        auto step = st->step();
        if (!step || !*step) break;  // a failing step ends the rows
        TimelineRow r;
        auto a0 = st->text(0);
        auto a1 = st->text(1);
        auto dn = st->opt_text(2);
        auto dt = st->opt_text(3);
        auto de = st->opt_text(4);
        auto cu = st->opt_text(5);
        auto cb = st->opt_text(6);
        auto ty = st->int64(7);
        auto ts = st->int64(8);
        auto et = st->opt_int64(9);
        if (!a0 || !a1 || !dn || !dt || !de || !cu || !cb || !ty || !ts || !et) continue;
        if (!text::is_valid_utf8(*a0) || !text::is_valid_utf8(*a1)) continue;
        rows.push_back({std::move(*a0), std::move(*a1), std::move(*dn), std::move(*dt), std::move(*de), std::move(*cu),
                        std::move(*cb), *ty, *ts, *et});
    }
    return rows;
}

Result<std::uint64_t> import_timeline(db::Db& db, const onboarding::ScreeningContext& ctx,
                                      const std::optional<fs::path>& local_app_data, const fs::path& temp,
                                      std::int64_t now) {
    const std::string missing = "ActivitiesCache.db not found under ConnectedDevicesPlatform";
    if (!local_app_data) return fail(missing);
    std::error_code ec;
    fs::directory_iterator it(*local_app_data / "ConnectedDevicesPlatform", ec), end;
    if (ec) return fail(missing);
    std::optional<fs::path> kept;
    fs::file_time_type kept_time;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path candidate = it->path() / "ActivitiesCache.db";
        std::error_code mec;
        if (!fs::is_regular_file(candidate, mec) || mec) continue;
        auto t = fs::last_write_time(candidate, mec);
        if (mec) t = fs::file_time_type{};
        if (!kept || t > kept_time) kept = candidate, kept_time = t;
    }
    if (!kept) return fail(missing);
    logger().info("Onboarding: found ActivitiesCache.db at {}", text::from_utf8_lossy(kept->string()));
    const fs::path copy = temp / "tarnwick_activities_onboard.db";
    TW_TRY(onboarding::copy_sqlite_with_companions(*kept, copy));
    std::vector<TimelineRow> rows;
    {
        auto conn = db::Connection::open(copy, db::readonly_open_flags());
        if (!conn) return fail(Error(conn.error().message()).context("Cannot open ActivitiesCache.db copy"));
        const std::int64_t cutoff = now - 7776000;
        rows = TW_TRY(read_timeline_table(*conn, "Activity", cutoff));
        auto more = TW_TRY(read_timeline_table(*conn, "ActivityOperation", cutoff));
        rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const TimelineRow& a, const TimelineRow& b) { return a.ts > b.ts; });
    if (rows.size() > TIMELINE_ROW_LIMIT) rows.resize(TIMELINE_ROW_LIMIT);
    logger().info("Onboarding: {} candidate rows (Activity + ActivityOperation, last 90 days)", rows.size());
    std::vector<db::Snapshot> snaps;
    for (auto& r : rows)
        if (auto s = timeline_snapshot(std::move(r))) snaps.push_back(std::move(*s));
    auto stored = TW_TRY(onboarding::write_seed_batch(db, ctx, std::move(snaps), {kTarget, "Onboarding upsert failed: {}"}));
    onboarding::remove_sqlite_copy(copy);
    return stored;
}

}  // namespace tarnwick::windows
