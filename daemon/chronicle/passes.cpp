#include "daemon/chronicle/passes.h"

// g++ 12 reports Asio's coroutine frame allocator as mismatched once a
// coroutine is inlined; the frames are allocated and freed by the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <exception>

#include "base/blocking.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/llm/llm.h"
#include "daemon/chronicle/failure.h"
#include "daemon/chronicle/logs.h"
#include "daemon/chronicle/pooled.h"
#include "daemon/chronicle/timerules.h"
#include "daemon/chronicle/wiki.h"
#include "daemon/db/pool.h"
#include "daemon/db/snapshot.h"

namespace tarnwick::chronicle {

namespace asio = boost::asio;

std::int64_t Context::now_unix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
}

asio::awaitable<Result<bool>> process_hour(const Context& ctx, std::string key) {
    auto start_r = hour_start(ctx.zone, key);
    if (!start_r) co_return fail(start_r.error());
    const std::int64_t start = *start_r, end = start + 3600;

    auto load = [&]() { return db::scan_snapshots_paged(*ctx.db, start, end); };
    auto loaded = co_await pooled(*ctx.blocking, load);
    if (!loaded) co_return fail(loaded.error());
    std::vector<db::Snapshot> snaps;
    for (auto& s : *loaded)
        if (!is_nudge_page(s)) snaps.push_back(std::move(s));
    if (snaps.empty()) co_return true;
    std::vector<std::string> ids;
    for (const auto& s : snaps) ids.push_back(s.snapshot_id);

    const std::int64_t now = ctx.now_unix();
    auto gen = [&]() { return generate_hour(*ctx.model, ctx.zone, key, ids, snaps, now); };
    auto row = co_await pooled(*ctx.blocking, gen);
    if (!row) {
        if (!llm::is_content_filter_error(row.error())) co_return fail(row.error());
        logs::chronicle().warn("Hour chronicle skipped \u2014 content moderation rejected the prompt hour={}", key);
        row = entry_moderation_skipped(ChronicleLevel::hour, key, ids, now);
        if (!row) co_return fail(row.error());
    }

    auto save = [&]() { return ctx.db->write([&](db::Connection& c) { return save_hour_entry(c, *row, end); }); };
    auto saved = co_await pooled(*ctx.blocking, save);
    if (!saved) co_return fail(saved.error());

    const std::string day = key.substr(0, 10);
    auto mark = [&]() { return ctx.db->write([&](db::Connection& c) { return mark_day_dirty(c, day); }); };
    (void)co_await pooled(*ctx.blocking, mark);

    if (ctx.wiki) co_await extract_hour_wiki(ctx, key, snaps, ids);
    co_await suggest_time_rules_for_hour(ctx, key, start, end);
    co_await run_time_rule_hygiene(ctx);
    logs::chronicle().info("Hour chronicle complete hour_key={} snapshots={}", key, snaps.size());
    co_return false;
}

asio::awaitable<Result<void>> rollup_period(const Context& ctx, Period p) {
    const ChronicleLevel level = period_level(p);
    const std::string key = format_period_key(p);
    auto load = [&]() {
        return ctx.db->scan([&](db::Connection& c) { return build_rollup_input(c, p, ctx.zone, ctx.tracked_time); });
    };
    auto input = co_await pooled(*ctx.blocking, load);
    if (!input) co_return fail(input.error());

    if (input->children.empty() && input->highlights.empty()) {
        auto remove = [&]() { return ctx.db->write([&](db::Connection& c) { return delete_chronicle_entry(c, p); }); };
        auto deleted = co_await pooled(*ctx.blocking, remove);
        if (!deleted) co_return fail(deleted.error());
        if (*deleted) {
            if (ctx.remove_vector_key) ctx.remove_vector_key(chronicle_vector_key(level, key));
            logs::rollup().info("Chronicle removed: nothing was recorded for the period level={} period={}",
                              level_name(level), key);
        }
        co_return Result<void>{};
    }

    const std::int64_t now = ctx.now_unix();
    auto gen = [&]() { return generate_period(*ctx.model, p, *input, now); };
    auto row = co_await pooled(*ctx.blocking, gen);
    bool moderated = false;
    if (!row) {
        if (!llm::is_content_filter_error(row.error())) co_return fail(row.error());
        std::vector<std::string> ids;
        for (const auto& c : input->children) ids.insert(ids.end(), c.snapshot_ids.begin(), c.snapshot_ids.end());
        row = entry_moderation_skipped(level, key, std::move(ids), now);
        if (!row) co_return fail(row.error());
        moderated = true;
    }
    auto store = [&]() { return ctx.db->write([&](db::Connection& c) { return store_rollup_entry(c, *row, p); }); };
    auto stored = co_await pooled(*ctx.blocking, store);
    if (!stored) co_return fail(stored.error());

    if (!moderated) {
        logs::rollup().info("Chronicle rollup complete level={} period={} children={} highlight_chars={}",
                          level_name(level), key, input->children.size(), text::char_count(input->highlights));
    } else {
        if (ctx.remove_vector_key) ctx.remove_vector_key(chronicle_vector_key(level, key));
        logs::rollup().warn("Chronicle skipped: content moderation rejected the prompt level={} period={}",
                          level_name(level), key);
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> backfill_hours(const Context& ctx, int days, int max_hours) {
    auto earliest_job = [&]() {
        return ctx.db->scan([](db::Connection& c) { return Result<std::optional<std::int64_t>>(earliest_capture_time(c)); });
    };
    auto earliest = co_await pooled(*ctx.blocking, earliest_job);
    if (!earliest) co_return fail(earliest.error());
    if (!*earliest) co_return Result<void>{};

    const std::int64_t now = ctx.now_unix();
    const std::int64_t since = std::max<std::int64_t>(now - std::int64_t{days} * 86'400, **earliest);
    // Start at the whole local hour holding `since`, or at `since` itself
    // when that local hour is skipped or repeated.
    std::int64_t start = since;
    if (auto s = hour_start(ctx.zone, format_hour_key(ctx.zone, since))) start = *s;
    const std::int64_t end = now - 3600;
    if (start >= end) co_return Result<void>{};

    auto keys_job = [&]() { return ctx.db->scan([](db::Connection& c) { return existing_hour_keys(c); }); };
    auto existing = co_await pooled(*ctx.blocking, keys_job);
    if (!existing) co_return fail(existing.error());

    std::uint64_t produced = 0, already_present = 0;
    std::vector<std::string> missing;
    for (std::int64_t t = start; t <= end; t += 3600) {
        std::string k = format_hour_key(ctx.zone, t);
        if (existing->contains(k)) ++already_present;
        // A repeated local hour yields the same key twice; it is one hour.
        else if (missing.empty() || missing.back() != k) missing.push_back(std::move(k));
    }
    const std::uint64_t missing_total = missing.size();
    const std::uint64_t skipped =
        missing_total > std::uint64_t(max_hours) ? missing_total - std::uint64_t(max_hours) : 0;
    missing.erase(missing.begin(), missing.begin() + static_cast<std::ptrdiff_t>(skipped));

    for (const std::string& k : missing) {
        auto r = co_await process_hour(ctx, k);
        if (r) {
            if (!*r) ++produced;
        } else if (llm::is_content_filter_error(r.error())) {
            logs::chronicle().warn("Backfill: hour skipped \u2014 content moderation rejected the prompt hour={}", k);
        } else {
            logs::chronicle().warn("Backfill: hour {} failed: {}", k, r.error().message());
        }
    }
    logs::chronicle().info(
        "Chronicle backfill complete produced={} already_present={} missing_total={} skipped_due_to_limit={} "
        "max_hours={} from={} to={}",
        produced, already_present, missing_total, skipped, max_hours, format_hour_key(ctx.zone, start),
        format_hour_key(ctx.zone, end));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> backfill_days(const Context& ctx, int max_days) {
    const date::sys_days today = local_date(ctx.zone, ctx.now_unix());
    std::uint64_t generated = 0, regenerated = 0, skipped_existing = 0, skipped_no_hours = 0;
    for (int d = 1; d <= max_days; ++d) {
        const date::sys_days day = today - date::days{d};
        const std::string k = day_key(day);
        auto status_job = [&]() { return ctx.db->scan([&](db::Connection& c) { return day_backfill_status(c, k); }); };
        auto status = co_await pooled(*ctx.blocking, status_job);
        if (!status) co_return fail(status.error());
        if (status->hour_rows == 0) {
            ++skipped_no_hours;
            continue;
        }
        if (status->day_dirty && !*status->day_dirty) {
            ++skipped_existing;
            continue;
        }
        const bool dirty = status->day_dirty.has_value();
        auto r = co_await rollup_period(ctx, Period::day(day));
        if (r) {
            ++(dirty ? regenerated : generated);
        } else {
            logs::chronicle().warn("Backfill: {}day {} failed: {}", dirty ? "dirty " : "", k, r.error().message());
        }
    }
    logs::chronicle().info(
        "Chronicle day backfill complete generated={} regenerated_dirty={} skipped_existing={} skipped_no_hours={} "
        "max_days={}",
        generated, regenerated, skipped_existing, skipped_no_hours, max_days);
    co_return Result<void>{};
}

asio::awaitable<Result<UpkeepOutcome>> run_upkeep_pass(const Context& ctx, UpkeepState& state, std::int64_t tick_unix,
                                                      const ArtefactStep& artefacts) {
    // Stage A: hours the scheduler stepped over, newest first.
    while (!state.missed_hours.empty()) {
        auto last = std::prev(state.missed_hours.end());
        const std::string key = *last;
        state.missed_hours.erase(last);
        auto find = [&]() {
            return ctx.db->read([&](db::Connection& c) { return get_chronicle_entry(c, ChronicleLevel::hour, key); });
        };
        auto row = co_await pooled(*ctx.blocking, find);
        if (!row) co_return fail(row.error());
        if (*row) continue;
        auto r = co_await process_hour(ctx, key);
        if (r) {
            if (*r) continue;
            logs::upkeep().info("Hour chronicle caught up after the daemon slept through it hour={}", key);
            co_return UpkeepOutcome{UpkeepOutcome::Kind::caught_up_hour, key, std::nullopt, {}};
        }
        if (llm::is_account_or_quota_error(r.error()) || is_transient_storage_error(r.error())) {
            state.missed_hours.insert(key);
            co_return fail(r.error());
        }
        classify_llm_failure("Missed hour", key, r.error());
        co_return UpkeepOutcome{UpkeepOutcome::Kind::caught_up_hour, key, std::nullopt, {}};
    }

    // Stage B: finished periods with material but no row.
    auto scan_job = [&]() { return ctx.db->scan([](db::Connection& c) { return catch_up_scan(c); }); };
    auto scan = co_await pooled(*ctx.blocking, scan_job);
    if (!scan) co_return fail(scan.error());
    const auto due = due_periods(*scan, local_date(ctx.zone, tick_unix));
    if (auto p = next_due_period(state.period_backoff, due, tick_unix)) {
        auto r = co_await rollup_period(ctx, *p);
        if (!r) {
            if (llm::is_account_or_quota_error(r.error()) || is_transient_storage_error(r.error()))
                co_return fail(r.error());
            classify_llm_failure(level_name(period_level(*p)), format_period_key(*p), r.error());
        }
        record_attempt(state.period_backoff, *p, tick_unix);
        co_return UpkeepOutcome{UpkeepOutcome::Kind::rolled_up, {}, *p, {}};
    }

    // Stage C: the memory artefacts.
    if (artefacts) {
        ArtefactOutcome a = co_await artefacts(tick_unix);
        if (a.kind == ArtefactOutcome::Kind::failed) co_return fail(a.error);
        if (a.kind == ArtefactOutcome::Kind::ran)
            co_return UpkeepOutcome{UpkeepOutcome::Kind::artefact, {}, std::nullopt, a.artefact};
    }
    co_return UpkeepOutcome{};
}

}  // namespace tarnwick::chronicle
