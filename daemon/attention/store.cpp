#include "daemon/attention/store.h"

#include <array>

#include <date/date.h>

#include "base/log.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "core/text/match_text.h"
#include "daemon/attention/numbered_source.h"
#include "daemon/db/attention_items.h"
#include "daemon/db/commitments.h"

namespace tarnwick::attention {

namespace {

const log::Logger& store_log() {
    static const log::Logger l = log::get("tarnwick_d::attention");
    return l;
}

const std::vector<std::string_view> kRecurrences = {"daily", "weekdays", "weekly", "biweekly", "monthly", "yearly"};
const std::vector<std::string_view> kEventKinds = {"meeting", "focus_block", "task_reminder", "personal", "other"};

bool text_in_source(const std::optional<std::string>& t, std::size_t min_bytes, std::string_view content) {
    if (!t) return false;
    const auto trimmed = text::trim_ws(*t);
    return trimmed.size() >= min_bytes && content.find(trimmed) != std::string_view::npos;
}

std::string strip_relative_days(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    const auto& re = relative_day_pattern();
    while (pos <= text.size()) {
        auto m = re.search(text, pos);
        if (!m) break;
        out.append(text.substr(pos, m->start() - pos));
        pos = m->end() > m->start() ? m->end() : m->end() + 1;
    }
    if (pos < text.size()) out.append(text.substr(pos));
    return out;
}

std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

struct StoredEventRow {
    std::string item_id, title;
    std::optional<std::int64_t> starts_at;
    std::optional<std::int64_t> zone_offset_s;
    std::string zone_source, wall_clock, participants;
};

std::size_t name_count(const std::string& s) {
    std::size_t n = 0, pos = 0;
    while (pos <= s.size()) {
        auto comma = s.find(',', pos);
        auto part = std::string_view(s).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!text::trim_ws(part).empty()) ++n;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return n;
}

}  // namespace

std::string normalize_vocabulary(const std::optional<std::string>& t, const std::vector<std::string_view>& allowed) {
    if (!t) return {};
    std::string v = text::to_lower(text::trim_ws(*t));
    for (char& ch : v)
        if (ch == ' ') ch = '_';
    for (auto a : allowed)
        if (v == a) return v;
    return {};
}

std::optional<ReadTime> read_rfc3339(std::string_view s) {
    auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
    if (!y || !mo || !d || s.size() < 19 || s[4] != '-' || s[7] != '-') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    auto h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
    if (!h || !mi || !sec || s[13] != ':' || s[16] != ':') return std::nullopt;
    std::size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    std::int32_t offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
        if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*mo)},
                                   date::day{static_cast<unsigned>(*d)}};
    if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
    const auto local = date::local_days{ymd} + std::chrono::hours{*h} + std::chrono::minutes{*mi} +
                       std::chrono::seconds{*sec == 60 ? 59 : *sec};
    ReadTime r;
    r.utc = local.time_since_epoch().count() - offset;
    r.offset_s = offset;
    r.wall_clock = date::format("%Y-%m-%d %H:%M", date::floor<std::chrono::seconds>(local));
    return r;
}

EventTimes read_times(const CheckedObservation& o, std::string_view content) {
    EventTimes t;
    const bool time_printed = text_in_source(o.time_text, 8, content);
    bool date_printed = false;
    if (o.time_text && date_pattern().is_match(*o.time_text)) {
        date_printed = true;
    } else if (o.date_text && text_in_source(o.date_text, 2, content) && date_pattern().is_match(*o.date_text)) {
        date_printed = true;
    }
    std::optional<ReadTime> start;
    if (time_printed) {
        if (o.starts_at && !date_printed) {
            store_log().debug("attention: time without a printed date; stored unscheduled title={} evidence={}",
                           o.title, o.time_text.value_or(""));
        } else if (date_printed && o.starts_at) {
            start = read_rfc3339(*o.starts_at);
        }
    }
    if (start) {
        t.start = start->utc;
        t.wall_clock = start->wall_clock;
        t.zone_offset_s = start->offset_s;
    }
    if (o.kind == "commitment" && t.start) {
        if (!date_pattern().is_match(strip_relative_days(o.time_text.value_or("")))) t.start.reset();
    }
    if (time_printed && o.ends_at && t.start)
        if (auto end = read_rfc3339(*o.ends_at); end && end->utc > *t.start) t.end = end->utc;
    t.zone_printed = o.zone_text && text::trim_ws(*o.zone_text).size() >= 2 &&
                     content.find(text::trim_ws(*o.zone_text)) != std::string_view::npos;
    if (t.start) t.zone_source = t.zone_printed ? "source" : "machine";
    return t;
}

const std::string& richer_participants(const std::string& first, const std::string& second) {
    const auto a = name_count(first), b = name_count(second);
    if (a != b) return a > b ? first : second;
    return first.size() >= second.size() ? first : second;
}

Result<void> cancel_matching_occurrences(db::Connection& c, std::string_view item_id, std::string_view title,
                                         std::string_view participants, std::optional<std::int64_t> starts_at,
                                         std::string_view wall_clock, std::int64_t now,
                                         const identity::UserIdentity& me) {
    auto st = TW_TRY(c.cached(
        "SELECT item_id,title,participants FROM attention_items WHERE kind='event' AND status IN "
        "('active','tentative') AND item_id<>?1 AND ((?2 IS NOT NULL AND (starts_at=?2 OR (?3<>'' AND "
        "wall_clock=?3))) OR (?2 IS NULL AND starts_at BETWEEN ?4 AND ?4+1209600)) ORDER BY starts_at"));
    TW_TRY(st.bind_all(item_id, starts_at, wall_clock, now));
    std::vector<std::string> taken;
    while (TW_TRY(st.step())) {
        auto id = st.text(0), t = st.text(1), p = st.text(2);
        if (!id || !t || !p) continue;
        if (starts_at) {
            if (db::is_same_event(*t, *p, title, participants, me)) taken.push_back(*id);
        } else if (db::title_similarity(*t, title)) {
            taken.push_back(*id);
            break;
        }
    }
    for (const auto& id : taken) {
        auto up = TW_TRY(c.prepare("UPDATE attention_items SET status='cancelled',updated_at=?2 WHERE item_id=?1"));
        TW_TRY(up.bind_all(id, now));
        TW_TRY(up.run());
        store_log().info("attention: occurrence cancelled by a matching cancellation title={}", title);
    }
    return {};
}

namespace {

// Step 12: an event with a kept start meets the stored event it repeats.
Result<void> match_stored_event(db::Connection& c, std::string& item_id, std::string& title,
                                const std::string& participants, EventTimes& t, const identity::UserIdentity& me) {
    auto st = TW_TRY(c.prepare(
        "SELECT item_id,title,starts_at,zone_offset_s,zone_source,wall_clock,participants FROM attention_items "
        "WHERE kind='event' AND (starts_at=?1 OR (wall_clock<>'' AND wall_clock=?2))"));
    TW_TRY(st.bind_all(*t.start, t.wall_clock));
    std::optional<StoredEventRow> row;
    while (TW_TRY(st.step())) {
        StoredEventRow r;
        auto id = st.text(0), ti = st.text(1), zs = st.text(4), wc = st.text(5), pa = st.text(6);
        auto sa = st.opt_int64(2), zo = st.opt_int64(3);
        if (!id || !ti || !sa || !zo || !zs || !wc || !pa) continue;
        r = {*id, *ti, *sa, *zo, *zs, *wc, *pa};
        if (db::is_same_event(r.title, r.participants, title, participants, me)) {
            row = std::move(r);
            break;
        }
    }
    if (!row) return {};
    item_id = row->item_id;
    if (text::char_count(row->title) > text::char_count(title)) title = row->title;
    const bool settled = row->zone_source == "source" || row->zone_source == "confirmed";
    if (row->starts_at == t.start) {
        if (t.zone_printed) return {};
        if (!row->wall_clock.empty() && row->wall_clock != t.wall_clock) {
            t.zone_source = "confirmed";
        } else if (settled || row->zone_source == "conflict") {
            t.zone_source = row->zone_source;
        }
        return {};
    }
    if (t.zone_printed || !row->starts_at) return {};
    const std::int64_t shift = *row->starts_at - *t.start;
    t.start = row->starts_at;
    if (t.end) *t.end += shift;
    t.zone_offset_s = row->zone_offset_s ? std::optional<std::int32_t>(static_cast<std::int32_t>(*row->zone_offset_s))
                                         : std::nullopt;
    t.zone_source = settled ? "source" : "conflict";
    if (!settled)
        store_log().info(
            "attention: same clock read in two zones; brief withheld until a capture shows the zone title={} "
            "wall_clock={}",
            title, t.wall_clock);
    return {};
}

// Step 11: the stored commitment a new one continues.
Result<std::optional<db::CommitmentMatch>> continued_commitment(db::Connection& c, const SourceSnapshot& snap,
                                                                const CheckedObservation& o,
                                                                const std::string& title,
                                                                const std::string& participants,
                                                                const identity::UserIdentity& me) {
    const std::string url = snap.url.value_or("");
    if (o.replaces_item_id) {
        // Lookup failures count as no match.
        auto found = [&]() -> Result<std::optional<db::CommitmentMatch>> {
            auto seen = TW_TRY(db::commitment_observed_by(c, *o.replaces_item_id, snap.captured_at));
            if (!seen) return std::optional<db::CommitmentMatch>{};
            db::CommitmentMatch m = std::move(seen->match);
            const std::string& stored_url = seen->source_url;
            const bool titles = text::iequals_ascii(text::trim_ws(m.title), text::trim_ws(title)) ||
                                db::titles_match(title, m.title);
            if (!titles || !text::participants_match(participants, m.participants, url, stored_url))
                return std::optional<db::CommitmentMatch>{};
            return std::optional<db::CommitmentMatch>{std::move(m)};
        }();
        if (found && *found) return found;
    }
    if (auto m = TW_TRY(db::find_commitment_by_evidence(c, o.evidence, participants, url, snap.captured_at)))
        return m;
    return db::find_recent_commitment(c, title, participants, snap.captured_at, me);
}

// Step 16 for commitments: the task flag and the promise hand-off.
Result<void> after_commitment(db::Connection& c, const SourceSnapshot& snap, const CheckedObservation& o,
                              const std::string& item_id, std::int64_t now, const identity::UserIdentity& me,
                              const PromiseHandoff& promises) {
    if (o.assigned_to_user && o.commitment_role == "request")
        TW_TRY(db::record_commitment_flag(c, o.status == "done" ? "COMPLETION" : "TODO", o.evidence,
                                          std::string_view(snap.snapshot_id), "task:" + snap.snapshot_id,
                                          snap.captured_at));
    if (!promises) return {};
    const auto linked = TW_TRY(promises.loop_for_item(c, item_id));
    const std::string& role = o.commitment_role;
    const Speaker speaker =
        promises.evidence_speaker ? promises.evidence_speaker(snap.content, o.evidence, me) : Speaker::unknown;
    int owner = 2;
    bool settled = false;
    if (role == "user_promise") {
        owner = speaker == Speaker::other ? 1 : 0;
        settled = speaker == Speaker::other;
    } else if (role == "request" && o.assigned_to_user) {
        owner = 0;
    } else if (role == "other_person") {
        owner = 1;
    } else if (speaker == Speaker::user) {
        owner = 0;
        settled = true;
    }
    const bool hand_over = (o.status == "done" && role != "other_person") || (o.status == "active" && owner == 0) ||
                           linked.has_value();
    if (hand_over) TW_TRY(promises.upsert_commitment_promise(c, item_id, settled, owner, now));
    return {};
}

}  // namespace

Result<void> store_observations(db::Connection& c, const SourceSnapshot& snap,
                                const std::vector<CheckedObservation>& observations, std::int64_t now,
                                const identity::UserIdentity& me, const StoreOptions& opts) {
    auto tx = TW_TRY(db::Transaction::begin(c));
    const bool own_page = snap.url && snap.url->size() >= 17 && snap.url->starts_with("tarnwick://nudge/");
    const std::size_t n = std::min(observations.size(), kMaxObservations);
    for (std::size_t i = 0; i < n && !own_page; ++i) {
        const CheckedObservation& o = observations[i];
        if (o.kind != "event" && o.kind != "email" && o.kind != "commitment") continue;
        if (o.status != "active" && o.status != "tentative" && o.status != "cancelled" && o.status != "done")
            continue;
        if (o.kind == "event" && text::to_lower(o.evidence).find("appointment schedule:") != std::string::npos &&
            text::trim_ws(o.participants).empty())
            continue;
        // Nothing the model says is kept unless its evidence is a verbatim
        // stretch of what was on screen.
        if (text::trim_ws(o.title).empty() || o.title.size() > 300 || o.summary.size() > 2000 ||
            o.participants.size() > 1000 || text::trim_ws(o.evidence).size() < 12 || o.evidence.size() > 3000 ||
            snap.content.find(o.evidence) == std::string::npos)
            continue;

        EventTimes t = read_times(o, snap.content);
        std::string title(text::trim_ws(o.title));
        std::string participants(text::trim_ws(o.participants));
        std::string item_id;
        if (o.kind == "event") {
            item_id = db::event_item_id(o.title, t.start);
        } else {
            item_id = sha256_hex(o.kind + "|" + snap.url.value_or(snap.app) + "|" + text::to_lower(title) + "|" +
                                 text::to_lower(participants) + "|0");
        }
        const std::string recurrence = normalize_vocabulary(o.recurrence, kRecurrences);
        const std::string event_kind = normalize_vocabulary(o.event_kind, kEventKinds);

        if (o.kind == "commitment") {
            if (auto m = TW_TRY(continued_commitment(c, snap, o, title, participants, me))) {
                item_id = m->item_id;
                if (text::char_count(m->title) > text::char_count(title)) title = m->title;
                participants = richer_participants(m->participants, participants);
            }
        }
        if (o.kind == "event" && t.start) TW_TRY(match_stored_event(c, item_id, title, participants, t, me));
        if (o.kind == "event" && o.replaces_item_id) {
            auto st = TW_TRY(c.prepare(
                "SELECT EXISTS(SELECT 1 FROM attention_items WHERE item_id=?1 AND kind='event' AND "
                "lower(title)=lower(?2) AND observed_at<=?3)"));
            TW_TRY(st.bind_all(*o.replaces_item_id, o.title, snap.captured_at));
            TW_TRY(st.step());
            if (TW_TRY(st.int64(0)) != 0) item_id = *o.replaces_item_id;
        }
        if (o.kind == "event") {
            auto st = c.prepare("SELECT participants FROM attention_items WHERE item_id=?1");
            if (st && st->bind(1, item_id) && st->step().value_or(false))
                if (auto stored = st->text(0)) participants = richer_participants(*stored, participants);
        }

        auto up = TW_TRY(c.cached(
            "INSERT INTO attention_items(item_id,kind,title,participants,summary,evidence,starts_at,ends_at,status,"
            "source_snapshot_id,observed_at,updated_at,recurrence,event_kind,wall_clock,zone_offset_s,zone_source) "
            "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17) ON CONFLICT(item_id) DO UPDATE SET "
            "summary=excluded.summary,evidence=excluded.evidence,participants=excluded.participants,"
            "title=excluded.title,starts_at=excluded.starts_at,ends_at=excluded.ends_at,status=excluded.status,"
            "source_snapshot_id=excluded.source_snapshot_id,observed_at=excluded.observed_at,"
            "updated_at=excluded.updated_at,wall_clock=excluded.wall_clock,zone_offset_s=excluded.zone_offset_s,"
            "zone_source=excluded.zone_source,"
            "recurrence=CASE WHEN excluded.recurrence<>'' THEN excluded.recurrence ELSE attention_items.recurrence END,"
            "event_kind=CASE WHEN excluded.event_kind<>'' THEN excluded.event_kind ELSE attention_items.event_kind END "
            "WHERE excluded.observed_at>=attention_items.observed_at"));
        std::optional<std::int64_t> zone;
        if (t.zone_offset_s) zone = *t.zone_offset_s;
        TW_TRY(up.bind_all(item_id, o.kind, title, participants, o.summary, o.evidence, t.start, t.end, o.status,
                           snap.snapshot_id, snap.captured_at, now, recurrence, event_kind, t.wall_clock, zone,
                           t.zone_source));
        TW_TRY(up.run());

        if (o.kind == "event" && o.status == "cancelled")
            TW_TRY(cancel_matching_occurrences(c, item_id, title, participants, t.start, t.wall_clock, now, me));
        if (o.kind == "commitment") TW_TRY(after_commitment(c, snap, o, item_id, now, me, opts.promises));
    }
    auto mark = TW_TRY(c.prepare("UPDATE attention_queue SET processed_at=?2 WHERE snapshot_id=?1"));
    TW_TRY(mark.bind_all(snap.snapshot_id, now));
    TW_TRY(mark.run());
    TW_TRY(tx.commit());
    return {};
}

}  // namespace tarnwick::attention
