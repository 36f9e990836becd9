#include "daemon/db/attention_items.h"

#include <array>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "base/unicode.h"
#include "core/text/char_props.h"

namespace tarnwick::db {

namespace {

constexpr std::array<std::string_view, 28> kTitlePrefixes = {
    "cancelled event:", "canceled event:", "cancelled:", "canceled:", "cancellation:",
    "updated invitation with note:", "updated invitation:", "invitation with note:", "invitation:", "accepted:",
    "declined:", "tentatively accepted:", "tentative:", "new event:", "reminder:", "fwd:", "fw:", "re:",
    "avbokat:", "avbokad:", "inställt:", "uppdaterad inbjudan:", "inbjudan:", "accepterat:", "accepterad:",
    "avböjt:", "sv:", "vb:"};

// Common meeting words that never make two titles the same event.
constexpr std::array<std::string_view, 44> kMeetingWords = {
    "meeting", "möte", "mötet", "sync", "call", "samtal", "weekly", "daily", "kaffe", "coffee", "lunch",
    "with", "catch", "check", "intro", "demo", "review", "standup", "team", "chat", "prep", "time",
    "hour", "session", "kickoff", "avstämning", "veckomöte", "invitation", "updated", "cancelled",
    "canceled", "event", "planning", "workshop", "interview", "intervju", "office", "hours", "dinner",
    "middag", "breakfast", "frukost", "fika", "möjligt"};


}  // namespace

std::string event_title_key(std::string_view title) {
    // The key is lower-case anyway, so the prefixes are stripped from the
    // lower-cased title.
    const std::string lowered = text::to_lower(text::trim_ws(title));
    std::string_view t = lowered;
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (auto prefix : kTitlePrefixes) {
            if (!t.starts_with(prefix)) continue;
            auto rest = text::trim_ws(t.substr(prefix.size()));
            if (!rest.empty()) {
                t = rest;
                stripped = true;
            }
            break;
        }
    }
    const std::string_view lower = t;
    std::string key;
    bool in_word = false;
    for (std::size_t pos = 0; pos < lower.size();) {
        const std::size_t start = pos;
        const char32_t cp = text::next_code_point(lower, pos);
        if (text::is_alphanumeric(cp)) {
            if (!in_word && !key.empty()) key.push_back(' ');
            key.append(lower.substr(start, pos - start));
            in_word = true;
        } else {
            in_word = false;
        }
    }
    return key;
}

std::string event_item_id(std::string_view title, std::optional<std::int64_t> starts_at) {
    const std::string text =
        "event|calendar|" + event_title_key(title) + "||" + std::to_string(starts_at.value_or(0));
    return sha256_hex(text);
}

bool title_similarity(std::string_view a, std::string_view b) {
    const std::string ka = event_title_key(a), kb = event_title_key(b);
    if (ka.empty() || kb.empty()) return false;
    if (ka == kb) return true;
    const std::string& shorter = kb.size() < ka.size() ? kb : ka;
    const std::string& longer = kb.size() < ka.size() ? ka : kb;
    return text::char_count(shorter) >= 12 && std::string_view(longer).starts_with(shorter);
}

bool is_same_event(std::string_view title_a, std::string_view participants_a, std::string_view title_b,
                   std::string_view participants_b, const identity::UserIdentity& me) {
    if (title_similarity(title_a, title_b)) return true;
    // Other participants, compared in lower case.
    auto lowered = [&me](std::string_view list) {
        auto names = others(me, list);
        for (auto& n : names) n = text::to_lower(n);
        return names;
    };
    const auto pa = lowered(participants_a), pb = lowered(participants_b);
    for (const auto& x : pa)
        for (const auto& y : pb) {
            if (x == y) return true;
            const auto& s = x.size() <= y.size() ? x : y;
            const auto& l = x.size() <= y.size() ? y : x;
            if (text::char_count(s) >= 4 && l.find(s) != std::string::npos) return true;
        }
    auto significant = [](std::string_view title) {
        std::set<std::string> words;
        const std::string key = event_title_key(title);
        for (std::size_t pos = 0; pos <= key.size();) {
            auto sp = key.find(' ', pos);
            std::string w = key.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
            bool common = false;
            for (auto m : kMeetingWords) common = common || w == m;
            if (text::char_count(w) >= 4 && !common) words.insert(std::move(w));
            if (sp == std::string::npos) break;
            pos = sp + 1;
        }
        return words;
    };
    const auto wa = significant(title_a), wb = significant(title_b);
    for (const auto& w : wa)
        if (wb.contains(w)) return true;
    return false;
}

std::set<std::string> parse_calendars(std::string_view text) {
    std::set<std::string> out;
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return {};
    for (const auto& v : doc) {
        if (!v.is_string()) return {};
        out.insert(v.get<std::string>());
    }
    return out;
}

std::string calendars_json(const std::set<std::string>& calendars) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& c : calendars) arr.push_back(c);
    try {
        return arr.dump();
    } catch (const nlohmann::json::exception&) {
        return "[]";  // a key that is not valid UTF-8 cannot be written
    }
}

Result<std::vector<EventCandidate>> events_at_start(Connection& c, std::int64_t starts_at) {
    auto st = TW_TRY(c.cached(
        "SELECT item_id,title,participants,calendars FROM attention_items\n"
        "                WHERE kind='event' AND starts_at=?1 ORDER BY observed_at DESC"));
    TW_TRY(st.bind(1, starts_at));
    std::vector<EventCandidate> out;
    while (TW_TRY(st.step())) {
        EventCandidate e;
        e.item_id = TW_TRY(st.text(0));
        e.title = TW_TRY(st.text(1));
        e.participants = TW_TRY(st.text(2));
        e.has_calendars = !parse_calendars(TW_TRY(st.text(3))).empty();
        out.push_back(std::move(e));
    }
    return out;
}

namespace {

constexpr std::int64_t kUpcomingWindowS = 604800;    // events of the coming week
constexpr std::int64_t kUndatedEventWindowS = 172800;  // undated events seen in two days
constexpr std::int64_t kOtherItemWindowS = 1209600;    // mail and commitments of two weeks

// The effective status lets a promise the user closed speak for the item it
// came from; the database's own lower() folds ASCII letters only, which the
// filter relies on.
constexpr const char* kItemsSql =
    "SELECT a.item_id,a.kind,a.title,a.participants,a.summary,a.evidence,a.starts_at,a.ends_at,"
    "COALESCE((SELECT CASE l.status WHEN 'done' THEN 'done' WHEN 'dismissed' THEN 'cancelled' ELSE 'active' END "
    "FROM open_loops l WHERE l.promise_json IS NOT NULL AND json_extract(l.promise_json,'$.attention_id')=a.item_id "
    "LIMIT 1),a.status),"
    "a.source_snapshot_id,a.observed_at,s.url,s.app,a.recurrence,a.event_kind "
    "FROM attention_items a JOIN snapshots s ON s.snapshot_id=a.source_snapshot_id "
    "WHERE CASE WHEN ?1='' THEN "
    "(a.kind='event' AND a.starts_at IS NOT NULL AND a.starts_at BETWEEN ?2 AND ?2+604800) "
    "OR (a.kind='event' AND a.starts_at IS NULL AND a.observed_at>?2-172800) "
    "OR (a.kind<>'event' AND a.observed_at>?2-1209600) "
    "ELSE instr(lower(a.title||' '||a.participants||' '||a.summary),lower(?1))>0 END "
    "ORDER BY CASE WHEN a.kind='event' AND a.status='active' AND a.starts_at>=?2 THEN 0 ELSE 1 END,"
    "CASE WHEN a.kind='event' AND a.starts_at>=?2 THEN a.starts_at END,"
    "a.observed_at DESC LIMIT ?3";

}  // namespace

Result<std::vector<ReportedItem>> reported_attention_items(Connection& c, std::string_view filter, std::int64_t now,
                                                           std::int64_t limit) {
    static_assert(kUpcomingWindowS == 604800 && kUndatedEventWindowS == 172800 && kOtherItemWindowS == 1209600,
                  "the windows are written into the query");
    auto st = TW_TRY(c.cached(kItemsSql));
    TW_TRY(st.bind_all(filter, now, limit));
    std::vector<ReportedItem> out;
    while (TW_TRY(st.step())) {
        ReportedItem a;
        a.item_id = TW_TRY(st.text(0));
        a.kind = TW_TRY(st.text(1));
        a.title = TW_TRY(st.text(2));
        a.participants = TW_TRY(st.text(3));
        a.summary = TW_TRY(st.text(4));
        a.evidence = TW_TRY(st.text(5));
        a.starts_at = TW_TRY(st.opt_int64(6));
        a.ends_at = TW_TRY(st.opt_int64(7));
        a.status = TW_TRY(st.text(8));
        a.source_snapshot_id = TW_TRY(st.text(9));
        a.observed_at = TW_TRY(st.int64(10));
        a.source_url = TW_TRY(st.opt_text(11));
        a.source_app = TW_TRY(st.text(12));
        a.recurrence = TW_TRY(st.text(13));
        a.event_kind = TW_TRY(st.text(14));
        out.push_back(std::move(a));
    }
    return out;
}

Result<std::vector<ScheduledEvent>> scheduled_events_around(Connection& c, std::int64_t now, std::string_view query) {
    auto st = TW_TRY(c.cached(
        "SELECT a.item_id,a.title,a.participants,a.status,a.starts_at,a.ends_at,a.evidence,a.source_snapshot_id,"
        "a.observed_at,a.event_kind,a.zone_source,s.content,s.app,s.url,a.zone_offset_s FROM attention_items a "
        "JOIN snapshots s ON s.snapshot_id=a.source_snapshot_id WHERE a.kind='event' AND a.observed_at<=?1 AND "
        "a.status IN ('active','tentative') AND a.starts_at BETWEEN ?1-86400 AND ?1+604800 AND (?2='' OR "
        "instr(lower(a.title||' '||a.participants),lower(?2))>0) ORDER BY a.starts_at LIMIT 12"));
    TW_TRY(st.bind(1, now));
    TW_TRY(st.bind(2, query));
    std::vector<ScheduledEvent> out;
    while (TW_TRY(st.step())) {
        ScheduledEvent e;
        e.item_id = TW_TRY(st.text(0));
        e.title = TW_TRY(st.text(1));
        e.participants = TW_TRY(st.text(2));
        e.status = TW_TRY(st.text(3));
        e.starts_at = TW_TRY(st.int64(4));
        e.ends_at = TW_TRY(st.opt_int64(5));
        e.evidence = TW_TRY(st.text(6));
        e.source_snapshot_id = TW_TRY(st.text(7));
        e.observed_at = TW_TRY(st.int64(8));
        e.event_kind = TW_TRY(st.text(9));
        e.zone_source = TW_TRY(st.text(10));
        e.source_content = TW_TRY(st.text(11));
        e.source_app = TW_TRY(st.text(12));
        e.source_url = TW_TRY(st.opt_text(13));
        e.zone_offset_s = TW_TRY(st.opt_int64(14));
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::optional<std::int64_t>> commitment_start_for_evidence(Connection& c, std::string_view snapshot_id,
                                                                   std::string_view text) {
    auto st = TW_TRY(c.prepare(
        "SELECT starts_at FROM attention_items WHERE kind='commitment' AND source_snapshot_id=?1 AND starts_at IS "
        "NOT NULL AND status='active' AND (instr(evidence,?2)>0 OR instr(?2,evidence)>0) ORDER BY observed_at DESC "
        "LIMIT 1"));
    TW_TRY(st.bind_all(snapshot_id, text));
    if (!TW_TRY(st.step())) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{TW_TRY(st.int64(0))};
}

}  // namespace tarnwick::db

namespace tarnwick::db {

Result<bool> record_commitment_flag(Connection& c, std::string_view kind, std::string_view text,
                                    std::optional<std::string_view> snapshot_id, std::string_view period_key,
                                    std::int64_t created_at) {
    const auto k = text::trim_ws(kind), t = text::trim_ws(text);
    if (k.empty() || t.empty()) return false;
    auto ins = TW_TRY(c.prepare(
        "INSERT OR IGNORE INTO salient_flags(kind,text,snapshot_id,period_key,status,created_at) "
        "VALUES(?1,?2,?3,?4,'open',?5)"));
    TW_TRY(ins.bind_all(k, t, snapshot_id, period_key, created_at));
    const bool inserted = TW_TRY(ins.run()) > 0;
    if (k == "COMMITMENT" && snapshot_id) {
        auto q = TW_TRY(c.prepare(
            "INSERT OR IGNORE INTO attention_queue(snapshot_id) SELECT snapshot_id FROM snapshots WHERE snapshot_id=?1"));
        TW_TRY(q.bind(1, *snapshot_id));
        TW_TRY(q.run());
    }
    return inserted;
}

Result<std::vector<SalientFlag>> month_salient_flags(Connection& c, std::string_view month_key) {
    auto st = TW_TRY(c.cached(
        "SELECT f.kind, f.text, f.period_key FROM salient_flags f LEFT JOIN snapshots s ON s.snapshot_id = f.snapshot_id "
        "WHERE f.period_key >= ?1 AND f.period_key < ?2 AND f.kind IN ('DECISION', 'PIVOT', 'ARTIFACT') "
        "AND (s.app IS NULL OR lower(s.app) <> 'tarnwick') ORDER BY f.period_key, f.flag_id"));
    TW_TRY(st.bind_all(std::string(month_key) + "-", std::string(month_key) + "."));
    std::vector<SalientFlag> out;
    while (TW_TRY(st.step())) out.push_back({TW_TRY(st.text(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2))});
    return out;
}

}  // namespace tarnwick::db
