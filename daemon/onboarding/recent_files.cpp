#include "daemon/onboarding/recent_files.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "core/text/snapshot_key.h"

namespace tarnwick::onboarding {

namespace {

constexpr const char* kRecentTarget = "tarnwick_d::onboarding::recent";
constexpr std::int64_t kRecentWindowSecs = 90 * 86400;


std::int64_t used_at(const platform::RecentItem& item) { return item.modified > 0 ? item.modified : item.added; }

}  // namespace

std::optional<db::Snapshot> recent_item_snapshot(const platform::RecentItem& item) {
    const std::int64_t ts = used_at(item);
    const std::string app(text::trim_ws(item.application));
    if (ts <= 0 || app.empty()) return std::nullopt;
    std::optional<std::string> url;
    if (item.uri.starts_with("http://") || item.uri.starts_with("https://")) url = item.uri;
    const std::string location = !item.path.empty() ? item.path : url ? *url : std::string();
    std::string title(text::trim_ws(item.title));
    if (title.empty() && !item.path.empty()) title = std::filesystem::path(item.path).filename().string();
    if (title.empty()) title = location;
    if (title.empty()) return std::nullopt;

    std::string body = title;
    const auto description = text::trim_ws(item.description);
    if (!description.empty() && description != title) body += "\n" + std::string(description);
    if (!location.empty() && location != title) body += "\n" + location;

    db::Snapshot s = seed_snapshot();
    s.captured_at = ts;
    s.last_seen_at = ts;
    s.duration_s = 1.0;
    s.content = body + "\n[Recent files \u00B7 " + local_day(ts) + "]";
    s.app = app;
    s.window_title = title;
    s.url = url;
    s.domain = snapshot_key::site_key(url, app);
    s.snapshot_id = snapshot_key::content_hash_hex(s.content, app, url);
    return s;
}

Result<std::uint64_t> import_recent_items(db::Db& db, const ScreeningContext& ctx, const RecentItemsReader& read,
                                          std::int64_t now) {
    auto items = TW_TRY(read());
    const std::int64_t cutoff = now - kRecentWindowSecs;
    std::erase_if(items, [&](const platform::RecentItem& i) { return used_at(i) <= cutoff; });
    std::stable_sort(items.begin(), items.end(),
                     [](const platform::RecentItem& a, const platform::RecentItem& b) { return used_at(a) > used_at(b); });
    if (items.size() > RECENT_ITEM_LIMIT) items.resize(RECENT_ITEM_LIMIT);
    log::get(kRecentTarget).info("Onboarding: {} recently used files (last 90 days)", items.size());
    std::vector<db::Snapshot> snaps;
    for (const auto& i : items)
        if (auto s = recent_item_snapshot(i)) snaps.push_back(std::move(*s));
    return write_seed_batch(db, ctx, std::move(snaps), {kRecentTarget, "Onboarding upsert failed: {}"});
}

}  // namespace tarnwick::onboarding
