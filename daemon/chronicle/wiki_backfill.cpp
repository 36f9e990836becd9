#include "daemon/chronicle/wiki_backfill.h"

// g++ 12 reports Asio's coroutine frame allocator as mismatched once a
// coroutine is inlined; the frames are allocated and freed by the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "daemon/chronicle/logs.h"
#include "daemon/chronicle/pooled.h"
#include "daemon/chronicle/store.h"
#include "daemon/chronicle/wiki.h"
#include "daemon/db/pool.h"
#include "daemon/db/snapshot.h"

namespace tarnwick::chronicle {

namespace asio = boost::asio;

namespace {

void save_marker(const std::optional<std::filesystem::path>& path, const wiki::WikiBackfillMarker& m) {
    // A failed write only means the next start repeats these periods.
    if (path) (void)wiki::write_backfill_marker(*path, m);
}

}  // namespace

Result<wiki::WikiBackfillMarker> parse_backfill_marker(std::string_view text) {
    // Reject repeated members, which the JSON reader would otherwise merge.
    bool repeated = false;
    std::vector<std::vector<std::string>> keys;
    auto guard = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        if (ev == nlohmann::json::parse_event_t::object_start) keys.emplace_back();
        if (ev == nlohmann::json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
        if (ev == nlohmann::json::parse_event_t::key && depth == 1 && !keys.empty()) {
            const auto k = parsed.get<std::string>();
            if (std::find(keys.back().begin(), keys.back().end(), k) != keys.back().end()) repeated = true;
            keys.back().push_back(k);
        }
        return true;
    };
    nlohmann::json j = nlohmann::json::parse(text, guard, false);
    if (j.is_discarded()) return fail("invalid marker JSON");
    if (repeated) return fail("duplicate field in struct WikiBackfillMarker");
    nlohmann::json v, done, oldest;
    if (j.is_array()) {
        if (j.size() < 3) return fail("invalid length, expected record WikiBackfillMarker with 3 elements");
        v = j[0], done = j[1], oldest = j[2];
    } else if (j.is_object()) {
        for (const char* key : {"v", "done", "oldest_done_ts"})
            if (!j.contains(key)) return fail(std::string("missing field `") + key + "`");
        v = j["v"], done = j["done"], oldest = j["oldest_done_ts"];
    } else {
        return fail("invalid type, expected record WikiBackfillMarker");
    }
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX || !done.is_boolean() ||
        !oldest.is_number_integer())
        return fail("invalid type, expected record WikiBackfillMarker");
    return wiki::WikiBackfillMarker{static_cast<std::uint32_t>(v.get<std::uint64_t>()), done.get<bool>(),
                                    oldest.get<std::int64_t>()};
}

std::optional<wiki::WikiBackfillMarker> read_backfill_marker(const std::filesystem::path& path) {
    auto text = try_read_file(path);
    if (!text) return std::nullopt;
    auto m = parse_backfill_marker(*text);
    if (!m || m->v != 1) return std::nullopt;
    return *m;
}

Result<BackfillPeriods> backfill_periods(db::Connection& c, std::string_view hour_from, std::string_view hour_to,
                                         std::string_view day_from, std::string_view day_to) {
    BackfillPeriods out;
    out.hours = TW_TRY(list_chronicle_range(c, ChronicleLevel::hour, hour_from, hour_to));
    out.days = TW_TRY(list_chronicle_range(c, ChronicleLevel::day, day_from, day_to));
    auto newest_first = [](const ChronicleEntry& a, const ChronicleEntry& b) { return a.period_key > b.period_key; };
    std::stable_sort(out.hours.begin(), out.hours.end(), newest_first);
    std::stable_sort(out.days.begin(), out.days.end(), newest_first);
    return out;
}

asio::awaitable<void> wiki_backfill(Context ctx, WikiBackfillOptions o) {
    const auto path = wiki::backfill_marker_path(o.identity_path);
    if (!path) co_return;
    wiki::WikiBackfillMarker marker = read_backfill_marker(*path).value_or(wiki::WikiBackfillMarker{1, false, kNoPeriodDone});
    if (marker.done) co_return;

    const std::int64_t now = ctx.now_unix();
    const std::string hour_from = format_hour_key(ctx.zone, now - 259'200), hour_to = format_hour_key(ctx.zone, now);
    const std::string day_from = day_key(local_date(ctx.zone, now - 7'776'000)),
                      day_to = day_key(local_date(ctx.zone, now - 345'600));
    auto list = [&]() {
        return ctx.db->scan([&](db::Connection& c) { return backfill_periods(c, hour_from, hour_to, day_from, day_to); });
    };
    auto periods = co_await pooled(*ctx.blocking, list);
    if (!periods) {
        logs::chronicle().warn("Wiki backfill failed: {}", periods.error().message());
        co_return;
    }
    struct Work {
        const ChronicleEntry* entry;
        bool hour;
    };
    std::vector<Work> work;
    for (const auto& e : periods->hours) work.push_back({&e, true});
    for (const auto& e : periods->days) work.push_back({&e, false});
    if (work.empty()) {
        marker.done = true;
        save_marker(path, marker);
        co_return;
    }
    logs::chronicle().info("Wiki backfill starting (detached) periods={} resuming={}", work.size(),
                     marker.oldest_done_ts != kNoPeriodDone);

    std::size_t processed = 0;
    for (const Work& w : work) {
        if (processed >= o.ceiling) {
            logs::chronicle().warn("Wiki backfill hit period ceiling ({}); stopping", o.ceiling);
            break;
        }
        std::optional<std::int64_t> start;
        if (w.hour) {
            if (auto s = hour_start(ctx.zone, w.entry->period_key)) start = *s;
        } else if (auto d = parse_day_key(w.entry->period_key)) {
            start = local_midnight(ctx.zone, *d);
        }
        if (!start || *start >= marker.oldest_done_ts) continue;
        if (!w.entry->snapshot_ids.empty()) {
            std::vector<std::string> ids = w.entry->snapshot_ids;
            if (!w.hour && ids.size() > 100) ids.resize(100);
            auto load = [&]() {
                return ctx.db->scan([&](db::Connection& c) { return db::load_snapshots_by_ids(c, ids); });
            };
            auto snaps = co_await pooled(*ctx.blocking, load);
            if (snaps && !snaps->empty()) {
                co_await extract_hour_wiki(ctx, w.entry->period_key, std::move(*snaps), ids);
                ++processed;
                if (o.pause.count() > 0) {
                    asio::steady_timer t(co_await asio::this_coro::executor);
                    t.expires_after(o.pause);
                    co_await t.async_wait(asio::use_awaitable);
                }
            }
        }
        marker.oldest_done_ts = std::min(marker.oldest_done_ts, *start);
        save_marker(path, marker);
    }
    marker.done = true;
    save_marker(path, marker);
    logs::chronicle().info("Wiki backfill complete processed={}", processed);
}

}  // namespace tarnwick::chronicle
