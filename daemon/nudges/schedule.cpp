// The schedule pass: which proactive nudges should exist, stored ahead of
// time as pending rows.
#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "core/text/small_parsers.h"
#include "daemon/db/pool.h"
#include "daemon/db/stats.h"
#include "daemon/nudges/delivery.h"
#include "daemon/nudges/generator.h"
#include "daemon/nudges/local_time.h"
#include "daemon/nudges/tour.h"

namespace tarnwick::nudges {

namespace {

const log::Logger& schedule_log() {
    static const log::Logger l = log::get("tarnwick_d::nudges");
    return l;
}

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b) return std::numeric_limits<std::int64_t>::max();
    if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) return std::numeric_limits<std::int64_t>::min();
    return a - b;
}

constexpr const char* kReferralKey = "referral_invite:asked";
constexpr const char* kReferralBody =
    "you've gotten a lot out of Tarnwick lately. know anyone else who'd love a second brain that remembers their "
    "work across apps? drop their emails here and I'll send them an invite. five friends who get going earns you a "
    "Tarnwick merch package, and each of them starts with a merch credit of their own.";

Result<bool> proactive_nudge_today(const Pipeline& p, std::int64_t now) {
    std::int64_t since = 0;
    if (auto d = local_date(now))
        if (auto m = local_instant(*d, 0, 0)) since = *m;
    return p.db->scan([&](db::Connection& c) -> Result<bool> { return TW_TRY(count_proactive_since(c, since)) > 0; });
}

Result<bool> key_exists(const Pipeline& p, const std::string& key) {
    return p.db->scan([&](db::Connection& c) { return exists_with_dedupe_key(c, key); });
}

Result<std::optional<std::int64_t>> last_created_at(const Pipeline& p, const char* kind) {
    return p.db->scan([&](db::Connection& c) { return last_created_at_of_kind(c, kind); });
}

}  // namespace

Result<std::string> queue_nudge(const Pipeline& p, const NudgeDraft& d) {
    NewNudge n;
    n.nudge_id = new_nudge_id();
    n.kind = d.kind;
    n.dedupe_key = d.dedupe_key;
    n.scheduled_for = d.scheduled_for;
    n.title = d.title;
    n.body = d.body;
    n.deep_link = d.deep_link;
    n.created_at = p.now();
    n.meta_json = d.meta_json;
    TW_TRY(p.db->write([&](db::Connection& c) { return enqueue(c, n); }));
    return n.nudge_id;
}

Result<void> schedule_daily_beats(const Pipeline& p) {
    const std::int64_t now = p.now();
    auto today = local_date(now);
    if (!today) return {};
    const std::string date = date_text(*today);
    config::Config cfg = config::Config::defaults();
    if (p.load_settings) {
        if (auto fresh = p.load_settings()) cfg = std::move(*fresh);
    } else if (p.settings) {
        cfg = *p.settings;
    }
    struct Beat {
        const char* kind;
        bool enabled;
        std::string time;
        std::uint32_t default_hour;
    } beats[] = {{"morning_brief", cfg.morning_brief_enabled, cfg.morning_brief_time, 8},
                 {"evening_wrap", cfg.evening_wrap_enabled, cfg.evening_wrap_time, 16}};
    for (const auto& b : beats) {
        const std::string key = fmt::format("{}:{}", b.kind, date);
        if (!b.enabled) {
            TW_TRY(p.db->write([&](db::Connection& c) { return dismiss_pending_by_key(c, key); }));
            continue;
        }
        // An unreadable time means the default hour at 45 past.
        const auto hm = text::parse_clock_time(b.time, b.default_hour);
        // A time the clock skips or shows twice that day is due at once.
        const std::int64_t at =
            local_instant_unique(*today, static_cast<int>(hm.first), static_cast<int>(hm.second)).value_or(0);
        TW_TRY(p.db->write([&](db::Connection& c) { return reschedule_pending_by_key(c, key, at); }));
        NudgeDraft d;
        d.kind = b.kind;
        d.dedupe_key = key;
        d.scheduled_for = at;
        if (std::string_view(b.kind) == "morning_brief") {
            d.title = "Morning";
            d.meta_json = iso_weekday(*today) == 1 ? R"({"weekly":true})" : "{}";
        } else {
            d.title = "End of day";
            d.meta_json = nlohmann::json{{"cta_label", "Show full summary"}, {"page", "timeline/" + date}}.dump();
        }
        TW_TRY(queue_nudge(p, d));
    }
    return {};
}

Result<void> schedule_feature_tour_step(const Pipeline& p) {
    const std::int64_t now = p.now();
    auto r = TW_TRY(p.db->scan([&](db::Connection& c) { return tour_step_readiness(c, now); }));
    if (!r.due()) return {};
    const TourStep& s = *r.step;
    nlohmann::json meta{{"cta_label", std::string(s.button)},
                        {"page", std::string(s.page)},
                        {"tour_day", s.day},
                        {"tour_step", std::string(s.id)}};
    if (s.tutorial) meta["feature_slug"] = std::string(*s.tutorial);
    NudgeDraft d;
    d.kind = "feature_tour";
    d.dedupe_key = fmt::format("feature_tour:{}:{}", s.id, local_date_text(now));
    d.scheduled_for = r.at;
    d.title = std::string(s.title);
    d.body = std::string(s.body);
    d.deep_link = "dashboard/" + std::string(s.page);
    d.meta_json = meta.dump();
    TW_TRY(queue_nudge(p, d));
    schedule_log().info("nudges: enqueued feature_tour step step={} day={} scheduled_for={}", s.id, s.day, r.at);
    return {};
}

std::optional<ActivityEvent> pick_focus_event(const std::vector<ActivityEvent>& events, std::int64_t now) {
    const ActivityEvent* best = nullptr;
    for (const auto& e : events) {
        if (sat_sub(now, e.last_seen_at) > 90) continue;
        if (!(e.duration_s >= 45.0)) continue;
        if (!best || e.last_seen_at >= best->last_seen_at) best = &e;
    }
    if (!best) return std::nullopt;
    return *best;
}

std::string subject_slug(const ActivityEvent& e) {
    std::string_view src = e.app;
    if (e.domain && !text::trim_ws(*e.domain).empty()) src = *e.domain;
    std::string out;
    std::size_t chars = 0, pos = 0;
    while (pos < src.size() && chars < 80) {
        std::size_t start = pos;
        char32_t c = text::next_code_point(src, pos);
        if (c < 0x80 && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
            ++chars;
        } else if (text::is_white_space(c)) {
            out.push_back('-');
            ++chars;
        }
        (void)start;
    }
    return out.empty() ? "unknown" : out;
}

Result<void> schedule_contextual_nudge(const Pipeline& p) {
    const std::int64_t now = p.now();
    if (TW_TRY(proactive_nudge_today(p, now))) return {};
    if (auto last = TW_TRY(last_created_at(p, "contextual_nudge")); last && sat_sub(now, *last) < 7200) return {};
    auto events = TW_TRY(p.db->scan([&](db::Connection& c) { return db::recent_activity_events(c, now - 600, 12, false); }));
    auto e = pick_focus_event(events, now);
    if (!e) return {};
    const std::string key = fmt::format("contextual_nudge:{}:{}", local_date_text(now), subject_slug(*e));
    if (TW_TRY(key_exists(p, key))) return {};
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    nlohmann::json meta{{"app", e->app},
                        {"window_title", e->window_title},
                        {"url", opt(e->url)},
                        {"domain", opt(e->domain)},
                        {"focused_name", opt(e->focused_name)},
                        {"focused_role", opt(e->focused_role)},
                        {"focused_path", opt(e->focused_path)},
                        {"duration_s", std::isfinite(e->duration_s) ? nlohmann::json(e->duration_s) : nlohmann::json(nullptr)},
                        {"last_seen_at", e->last_seen_at}};
    NudgeDraft d;
    d.kind = "contextual_nudge";
    d.dedupe_key = key;
    d.scheduled_for = now;
    d.deep_link = "chat";
    d.meta_json = meta.dump();
    TW_TRY(queue_nudge(p, d));
    return {};
}

Result<void> schedule_feature_release_nudges(const Pipeline& p) {
    auto stored = TW_TRY(p.db->scan([](db::Connection& c) { return meta_get(c, kFeatureVersionKey); }));
    if (!stored) {
        TW_TRY(p.db->write([&](db::Connection& c) { return record_feature_version(c, p.version); }));
        return {};
    }
    if (*stored == p.version) return {};
    const std::int64_t now = p.now();
    for (const auto& f : feature_catalogue()) {
        if (text::trim_ws(f.release_note).empty()) continue;
        NudgeDraft d;
        d.kind = "feature_release";
        d.dedupe_key = fmt::format("feature_release:{}", f.id);
        d.scheduled_for = now;
        d.title = fmt::format("New: {}", f.name);
        d.body = std::string(f.release_note);
        d.deep_link = "chat";
        d.meta_json = nlohmann::json{{"feature_name", std::string(f.name)},
                                     {"feature_slug", std::string(f.id)},
                                     {"shipped_in", f.shipped_in ? nlohmann::json(std::string(*f.shipped_in))
                                                                 : nlohmann::json(nullptr)}}
                          .dump();
        TW_TRY(queue_nudge(p, d));
        schedule_log().info("nudges: enqueued feature_release slug={} shipped_in={} version={}", f.id,
                      f.shipped_in.value_or("null"), p.version);
    }
    TW_TRY(p.db->write([&](db::Connection& c) { return record_feature_version(c, p.version); }));
    return {};
}

namespace {

Result<const FeatureEntry*> pick_discovery_feature(db::Connection& c, std::int64_t now) {
    auto since_text = TW_TRY(meta_get(c, kIntroSinceKey));
    std::optional<std::int64_t> since = since_text ? parse_i64_strict(*since_text) : std::nullopt;
    if (!since) {
        TW_TRY(meta_put(c, kIntroSinceKey, std::to_string(now)));
        return nullptr;
    }
    if (sat_sub(now, *since) < 259200) return nullptr;
    if (auto next = TW_TRY(next_tour_step(c)); next && next->step) return nullptr;
    const FeatureEntry* chosen = nullptr;
    for (const auto& f : feature_catalogue()) {
        if (TW_TRY(feature_usage(c, f)) > 0) continue;
        auto st = TW_TRY(c.cached(
            "SELECT COUNT(*), COALESCE(SUM( status != 'skipped' AND COALESCE(json_extract(meta_json, "
            "'$.skip_reason'), '') != 'stale_undelivered' ), 0) FROM nudges WHERE kind = 'feature_discovery' AND "
            "json_extract(meta_json, '$.feature_slug') = ?1 AND COALESCE(json_extract(meta_json, '$.test'), 0) != 1"));
        TW_TRY(st.bind(1, f.id));
        TW_TRY(st.step());
        const std::int64_t offered = TW_TRY(st.int64(0));
        const std::int64_t delivered = TW_TRY(st.int64(1));
        st = db::Statement();
        if (delivered > 0 || offered > 2) continue;
        auto rel = TW_TRY(c.cached("SELECT created_at FROM nudges WHERE dedupe_key = ?1 LIMIT 1"));
        TW_TRY(rel.bind(1, fmt::format("feature_release:{}", f.id)));
        if (TW_TRY(rel.step()) && sat_sub(now, TW_TRY(rel.int64(0))) < 604800) continue;
        if (!chosen) chosen = &f;
    }
    return chosen;
}

}  // namespace

Result<void> schedule_feature_discovery_nudge(const Pipeline& p) {
    const std::int64_t now = p.now();
    if (TW_TRY(proactive_nudge_today(p, now))) return {};
    if (auto last = TW_TRY(last_created_at(p, "feature_discovery")); last && sat_sub(now, *last) < 86400) return {};
    const FeatureEntry* f = TW_TRY(p.db->write([&](db::Connection& c) { return pick_discovery_feature(c, now); }));
    if (!f) return {};
    NudgeDraft d;
    d.kind = "feature_discovery";
    d.dedupe_key = fmt::format("feature_discovery:{}:{}", f->id, local_date_text(now));
    d.scheduled_for = now;
    d.deep_link = "chat";
    d.meta_json = nlohmann::json{{"feature_name", std::string(f->name)}, {"feature_slug", std::string(f->id)}}.dump();
    TW_TRY(queue_nudge(p, d));
    return {};
}

Result<void> schedule_surface_discovery_nudge(const Pipeline& p) {
    const std::int64_t now = p.now();
    if (TW_TRY(proactive_nudge_today(p, now))) return {};
    if (TW_TRY(p.db->scan([](db::Connection& c) { return db::rewrite_use_total(c); })) == 0) return {};
    if (auto last = TW_TRY(last_created_at(p, "surface_discovery")); last && sat_sub(now, *last) < 259200) return {};
    struct Candidate {
        std::string app, domain;
        std::int64_t visits = 0;
    };
    auto cand = TW_TRY(p.db->scan([&](db::Connection& c) -> Result<std::optional<Candidate>> {
        auto st = TW_TRY(c.cached(
            "SELECT LOWER(app) AS app_key, LOWER(COALESCE(domain, '')) AS domain_key, COUNT(*) AS visit_count FROM "
            "activity_events WHERE last_seen_at >= ?1 AND TRIM(app) != '' AND LOWER(app) != 'tarnwick' GROUP BY "
            "app_key, domain_key HAVING visit_count >= ?2 AND NOT EXISTS ( SELECT 1 FROM inline_rewrite_uses u WHERE "
            "u.app = app_key AND u.domain = domain_key ) AND NOT EXISTS ( SELECT 1 FROM nudges n WHERE n.dedupe_key = "
            "?3 || app_key || ':' || domain_key ) ORDER BY visit_count DESC LIMIT 1"));
        TW_TRY(st.bind_all(now - 604800, std::int64_t{3}, std::string("surface_discovery:")));
        if (!TW_TRY(st.step())) return std::optional<Candidate>{};
        Candidate cd;
        cd.app = TW_TRY(st.text(0));
        cd.domain = TW_TRY(st.text(1));
        cd.visits = TW_TRY(st.int64(2));
        return std::optional<Candidate>(cd);
    }));
    if (!cand) return {};
    const std::string key = fmt::format("surface_discovery:{}:{}", cand->app, cand->domain);
    if (TW_TRY(key_exists(p, key))) return {};
    NudgeDraft d;
    d.kind = "surface_discovery";
    d.dedupe_key = key;
    d.scheduled_for = now;
    d.deep_link = "chat";
    d.meta_json = nlohmann::json{{"app", cand->app},
                                 {"domain", cand->domain},
                                 {"lookback_days", 7},
                                 {"visit_count", cand->visits}}
                      .dump();
    TW_TRY(queue_nudge(p, d));
    return {};
}

Result<void> schedule_referral_invite_nudge(const Pipeline& p) {
    if (TW_TRY(key_exists(p, kReferralKey))) return {};
    const std::int64_t total = TW_TRY(p.db->scan([](db::Connection& c) { return db::rewrite_use_total(c); }));
    if (total < 100) return {};
    NudgeDraft d;
    d.kind = "referral_invite";
    d.dedupe_key = kReferralKey;
    d.scheduled_for = p.now();
    d.title = "Know anyone who'd love Tarnwick?";
    d.body = kReferralBody;
    d.deep_link = "chat";
    d.meta_json = nlohmann::json{{"rewrite_count_at_ask", total}}.dump();
    TW_TRY(queue_nudge(p, d));
    schedule_log().info("nudges: enqueued referral_invite after {} successful rewrites", total);
    return {};
}

void schedule_pass(const Pipeline& p) {
    struct Step {
        const char* name;
        Result<void> (*run)(const Pipeline&);
    } steps[] = {
        {"schedule_daily_beats", schedule_daily_beats},
        {"schedule_feature_tour_step", schedule_feature_tour_step},
        {"schedule_contextual_nudge", schedule_contextual_nudge},
        {"schedule_feature_release_nudges", schedule_feature_release_nudges},
        {"schedule_feature_discovery_nudge", schedule_feature_discovery_nudge},
        {"schedule_surface_discovery_nudge", schedule_surface_discovery_nudge},
        {"schedule_referral_invite_nudge", schedule_referral_invite_nudge},
    };
    for (const auto& s : steps) {
        if (auto r = s.run(p); !r) schedule_log().warn("nudges: {} failed: {}", s.name, r.error().to_string());
    }
    auto swept = p.db->write([&](db::Connection& c) {
        return sweep_stale_ready(p.services, c, [&p] { return p.now(); });
    });
    if (!swept)
        schedule_log().warn("nudges: sweep_stale_ready failed: {}", swept.error().to_string());
    else if (*swept != 0)
        schedule_log().info("nudges: expired {} stale ready row(s)", *swept);
}

}  // namespace tarnwick::nudges
