#include "daemon/nudges/store.h"

#include "daemon/db/readers.h"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "core/api/nudge_replies.h"

namespace tarnwick::nudges {

namespace {

constexpr std::array<std::string_view, 3> kFollowupKinds = {"work_checkin", "commitment_followup",
                                                            "promise_followup"};
// Kinds refused while another counted proactive nudge is less than a day old.
constexpr std::array<std::string_view, 4> kDailyOnceKinds = {"contextual_nudge", "feature_tour",
                                                             "feature_discovery", "surface_discovery"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view k) {
    for (auto s : set)
        if (s == k) return true;
    return false;
}

bool is_test_meta(const nlohmann::json& meta) {
    if (!meta.is_object()) return false;
    auto it = meta.find("test");
    if (it == meta.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_integer() || it->is_number_unsigned()) return it->get<std::int64_t>() == 1;
    if (it->is_number_float()) return it->get<double>() == 1.0;
    return false;
}

// The follow-up budget: three a day, 90 minutes apart.
constexpr std::int64_t kFollowupsPerDay = 3;
constexpr std::int64_t kFollowupSpacing = 5400;
// Meeting briefs: fewer than eight a day, so a packed calendar does not turn
// into a stream of notifications.
constexpr std::int64_t kMeetingBriefsPerDay = 8;

constexpr const char* kNotTest = "COALESCE(json_extract(meta_json, '$.test'), 0) != 1";

}  // namespace

Result<NudgeRow> map_nudge_row(const db::Statement& st) {
    NudgeRow r;
    r.nudge_id = TW_TRY(st.text(0));
    r.kind = TW_TRY(st.text(1));
    r.dedupe_key = TW_TRY(st.opt_text(2));
    r.scheduled_for = TW_TRY(st.int64(3));
    r.title = TW_TRY(st.text(4));
    r.body = TW_TRY(st.text(5));
    r.deep_link = TW_TRY(st.opt_text(6));
    r.status = TW_TRY(st.text(7));
    r.created_at = TW_TRY(st.int64(8));
    r.sent_at = TW_TRY(st.opt_int64(9));
    r.seen_at = TW_TRY(st.opt_int64(10));
    r.dismissed_at = TW_TRY(st.opt_int64(11));
    r.meta_json = TW_TRY(st.text(12));
    return r;
}

api::NudgeRowReply nudge_reply(const NudgeRow& r) {
    return {.body = r.body,
            .created_at = r.created_at,
            .dedupe_key = r.dedupe_key,
            .deep_link = r.deep_link,
            .dismissed_at = r.dismissed_at,
            .kind = r.kind,
            .meta_json = r.meta_json,
            .nudge_id = r.nudge_id,
            .scheduled_for = r.scheduled_for,
            .seen_at = r.seen_at,
            .sent_at = r.sent_at,
            .status = r.status,
            .title = r.title};
}

std::string new_nudge_id() { return random_uuid_v4(); }

bool is_followup_kind(std::string_view kind) { return in(kFollowupKinds, kind); }

Result<bool> enqueue(db::Connection& c, const NewNudge& row) {
    nlohmann::json meta = nlohmann::json::parse(row.meta_json, nullptr, false);
    if (meta.is_discarded() || !meta.is_object()) return fail("nudge meta_json is not a JSON object", "parse");
    const bool test = is_test_meta(meta);
    if (row.status == "pending" && !test) {
        if (in(kDailyOnceKinds, row.kind)) {
            if (TW_TRY(count_proactive_since(c, row.created_at - 86400)) > 0) return false;
        } else if (is_followup_kind(row.kind)) {
            auto st = TW_TRY(c.cached(fmt::format(
                "SELECT COUNT(*), MAX(created_at) FROM nudges WHERE kind IN ('work_checkin', 'commitment_followup', "
                "'promise_followup') AND created_at >= ?1 AND status != 'skipped' "
                "AND NOT (status = 'dismissed' AND sent_at IS NULL) AND {}",
                kNotTest)));
            TW_TRY(st.bind(1, row.created_at - 86400));
            if (TW_TRY(st.step())) {
                if (TW_TRY(st.int64(0)) >= kFollowupsPerDay) return false;
                auto last = TW_TRY(st.opt_int64(1));
                if (last && row.created_at - *last < kFollowupSpacing) return false;
            }
        } else if (row.kind == "meeting_prep") {
            auto st = TW_TRY(c.cached(fmt::format(
                "SELECT COUNT(*) FROM nudges WHERE kind = ?1 AND created_at >= ?2 AND status != 'skipped' "
                "AND NOT (status = 'dismissed' AND sent_at IS NULL) AND {}",
                kNotTest)));
            TW_TRY(st.bind_all(row.kind, row.created_at - 86400));
            if (TW_TRY(st.step()) && TW_TRY(st.int64(0)) >= kMeetingBriefsPerDay) return false;
        }
    }
    auto st = TW_TRY(c.cached(
        "INSERT OR IGNORE INTO nudges (nudge_id, kind, dedupe_key, scheduled_for, title, body, deep_link, status, "
        "created_at, meta_json, sent_at, seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
    TW_TRY(st.bind_all(row.nudge_id, row.kind, row.dedupe_key, row.scheduled_for, row.title, row.body, row.deep_link,
                       row.status, row.created_at, row.meta_json, row.sent_at, row.seen_at));
    return TW_TRY(st.run()) > 0;
}

Result<std::vector<NudgeRow>> list_due(db::Connection& c, std::int64_t now) {
    auto st = TW_TRY(c.cached(fmt::format(
        "SELECT {} FROM nudges WHERE status = 'pending' AND scheduled_for <= ?1 ORDER BY scheduled_for ASC",
        kNudgeColumns)));
    TW_TRY(st.bind(1, now));
    std::vector<NudgeRow> out;
    while (TW_TRY(st.step())) out.push_back(TW_TRY(map_nudge_row(st)));
    return out;
}

Result<std::optional<NudgeRow>> find_nudge(db::Connection& c, std::string_view nudge_id) {
    auto st = TW_TRY(c.cached(fmt::format("SELECT {} FROM nudges WHERE nudge_id = ?1", kNudgeColumns)));
    TW_TRY(st.bind(1, nudge_id));
    if (!TW_TRY(st.step())) return std::optional<NudgeRow>{};
    return std::optional<NudgeRow>(TW_TRY(map_nudge_row(st)));
}

Result<bool> claim_due(db::Connection& c, std::string_view nudge_id, std::int64_t now) {
    auto st = TW_TRY(c.cached("UPDATE nudges\nSET status = 'processing'\n"
                              "WHERE nudge_id = ?1 AND status = 'pending' AND scheduled_for <= ?2"));
    TW_TRY(st.bind_all(nudge_id, now));
    return TW_TRY(st.run()) != 0;
}

Result<bool> mark_ready(db::Connection& c, std::string_view nudge_id, std::string_view title, std::string_view body,
                        const std::optional<std::string>& deep_link, std::int64_t now) {
    auto st = TW_TRY(c.cached(
        "UPDATE nudges SET status = 'ready', title = ?2, body = ?3, deep_link = ?4, sent_at = ?5 "
        "WHERE nudge_id = ?1 AND status IN ('pending', 'processing')"));
    TW_TRY(st.bind_all(nudge_id, title, body, deep_link, now));
    return TW_TRY(st.run()) > 0;
}

Result<bool> mark_skipped(db::Connection& c, std::string_view nudge_id, std::string_view reason, std::int64_t now) {
    auto st = TW_TRY(c.cached(
        "UPDATE nudges SET status = 'skipped', sent_at = ?2, "
        "meta_json = json_set(COALESCE(meta_json, '{}'), '$.skip_reason', ?3) "
        "WHERE nudge_id = ?1 AND status IN ('pending', 'processing')"));
    TW_TRY(st.bind_all(nudge_id, now, reason));
    return TW_TRY(st.run()) > 0;
}

Result<void> patch_meta(db::Connection& c, std::string_view nudge_id, const nlohmann::json& patch) {
    auto st = TW_TRY(c.cached("UPDATE nudges SET meta_json=json_patch(meta_json,?2) WHERE nudge_id=?1"));
    TW_TRY(st.bind_all(nudge_id, patch.dump()));
    TW_TRY(st.run());
    return {};
}

Result<bool> dismiss_pending_by_key(db::Connection& c, std::string_view dedupe_key) {
    auto st = TW_TRY(c.cached("UPDATE nudges SET status = 'dismissed' WHERE dedupe_key = ?1 AND status = 'pending'"));
    TW_TRY(st.bind(1, dedupe_key));
    return TW_TRY(st.run()) > 0;
}

Result<bool> reschedule_pending_by_key(db::Connection& c, std::string_view dedupe_key, std::int64_t scheduled_for) {
    auto st = TW_TRY(c.cached("UPDATE nudges SET scheduled_for = ?2\n"
                              "WHERE dedupe_key = ?1 AND status = 'pending' AND scheduled_for <> ?2"));
    TW_TRY(st.bind_all(dedupe_key, scheduled_for));
    return TW_TRY(st.run()) > 0;
}

Result<void> dismiss_nudge(db::Connection& c, std::string_view nudge_id, std::int64_t now) {
    auto st = TW_TRY(c.cached("UPDATE nudges SET status = 'dismissed', dismissed_at = ?2 WHERE nudge_id = ?1"));
    TW_TRY(st.bind_all(nudge_id, now));
    TW_TRY(st.run());
    return {};
}

Result<std::int64_t> release_stale_claims(db::Connection& c) {
    auto st = TW_TRY(c.cached("UPDATE nudges SET status = 'pending' WHERE status = 'processing'"));
    return st.run();
}

Result<bool> exists_with_dedupe_key(db::Connection& c, std::string_view key) {
    auto st = TW_TRY(c.cached("SELECT 1 FROM nudges WHERE dedupe_key = ?1 LIMIT 1"));
    TW_TRY(st.bind(1, key));
    return st.step();
}

Result<std::int64_t> count_proactive_since(db::Connection& c, std::int64_t since) {
    auto st = TW_TRY(c.cached(fmt::format(
        "SELECT COUNT(*) FROM nudges WHERE kind IN ('contextual_nudge', 'surface_discovery', 'feature_discovery', "
        "'feature_tour', 'work_checkin', 'commitment_followup', 'promise_followup') AND created_at >= ?1 AND "
        "status != 'skipped' AND NOT (status='dismissed' AND sent_at IS NULL AND kind IN "
        "('work_checkin','commitment_followup','promise_followup')) AND {}",
        kNotTest)));
    TW_TRY(st.bind(1, since));
    TW_TRY(st.step());
    return st.int64(0);
}

Result<std::int64_t> count_seen_last_24h(db::Connection& c, std::int64_t now) {
    auto st = TW_TRY(c.cached(
        "SELECT COUNT(*)\nFROM nudges\nWHERE status = 'seen'\nAND seen_at >= ?1\n"
        "AND kind IN ('morning_brief', 'evening_wrap', 'contextual_nudge', 'surface_discovery',\n"
        "'feature_discovery', 'feature_release', 'feature_tour', 'meeting_prep', 'commitment_followup', "
        "'promise_followup', 'work_checkin')\n"
        "AND COALESCE(json_extract(meta_json, '$.test'), 0) != 1"));
    TW_TRY(st.bind(1, now - 86400));
    TW_TRY(st.step());
    return st.int64(0);
}

Result<std::optional<std::int64_t>> last_created_at_of_kind(db::Connection& c, std::string_view kind) {
    auto st = TW_TRY(c.cached(fmt::format("SELECT MAX(created_at) FROM nudges WHERE kind = ?1 AND {}", kNotTest)));
    TW_TRY(st.bind(1, kind));
    TW_TRY(st.step());
    return st.opt_int64(0);
}

Result<std::optional<std::string>> meta_get(db::Connection& c, std::string_view key) {
    auto st = TW_TRY(c.cached("SELECT value FROM meta WHERE key = ?1"));
    TW_TRY(st.bind(1, key));
    if (!TW_TRY(st.step())) return std::optional<std::string>{};
    return st.opt_text(0);
}

Result<void> meta_put(db::Connection& c, std::string_view key, std::string_view value) {
    auto st = TW_TRY(c.cached(
        "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    TW_TRY(st.bind_all(key, value));
    TW_TRY(st.run());
    return {};
}

std::optional<std::int64_t> parse_i64_strict(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate negatively so the minimum value fits.
    std::int64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        int d = ch - '0';
        if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!neg) {
        if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        v = -v;
    }
    return v;
}

Result<void> record_feature_version(db::Connection& c, std::string_view version) {
    return meta_put(c, kFeatureVersionKey, version);
}

}  // namespace tarnwick::nudges
