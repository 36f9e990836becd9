#include "daemon/calendar/sync.h"

#include <date/tz.h>

#include <algorithm>
#include <map>
#include <vector>

#include "base/log.h"
#include "base/unicode.h"
#include "daemon/calendar/grammar.h"
#include "daemon/db/attention_items.h"
#include "daemon/db/db.h"
#include "daemon/db/snapshot_reads.h"

namespace tarnwick::calendar {

namespace {

const log::Logger& logger() {
    static const log::Logger l = log::get("tarnwick_d::attention::calendar");
    return l;
}

const char* status_text(EventStatus s) {
    switch (s) {
        case EventStatus::cancelled: return "cancelled";
        case EventStatus::tentative: return "tentative";
        case EventStatus::active: return "active";
    }
    return "active";
}

struct MergedEvent {
    std::optional<std::int64_t> ends_at;
    std::string title;
    std::string wall_clock;
    std::string evidence;
    std::optional<std::string> item_id;
    std::int64_t starts_at = 0;
    std::int32_t zone_offset_s = 0;
    std::set<std::string> calendars;
    std::set<std::string> calendar_names;
    Date start_date;
    bool from_own_calendar = false;
    EventStatus status = EventStatus::active;
};

std::string join(const std::set<std::string>& names, std::string_view sep) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += sep;
        out += n;
    }
    return out;
}

// The first line of an evidence text, trimmed.
std::string_view first_line(std::string_view text) {
    auto nl = text.find('\n');
    if (nl != std::string_view::npos) {
        text = text.substr(0, nl);
        if (text.ends_with('\r')) text.remove_suffix(1);
    }
    return text::trim_ws(text);
}

struct StoredEvent {
    std::string item_id, title, calendars, evidence, source_snapshot_id;
};

// The calendar a stored event without calendars was seen in, worked out from
// its evidence label and its source capture, when that capture shows the
// screen's own account.
Result<std::set<std::string>> calendar_from_evidence(db::Connection& c, const CalendarView& view,
                                                     const StoredEvent& row) {
    auto label = parse_event_label(first_line(row.evidence));
    if (!label) return std::set<std::string>{};
    const auto place = TW_TRY(db::snapshot_place(c, row.source_snapshot_id));
    const auto text = place ? TW_TRY(db::snapshot_content(c, row.source_snapshot_id)) : std::nullopt;
    if (!place || !text) return std::set<std::string>{};
    const std::string& content = *text;
    const std::string& app = place->app;
    const auto& url = place->url;
    bool belongs = false;
    if (auto account = google_account_key(content)) {
        belongs = account == view.account_key;
    } else if (view.page_key) {
        std::optional<std::string_view> address;
        if (url) address = *url;
        belongs = google_calendar_page_key(app, address) == view.page_key;
    }
    if (!belongs) return std::set<std::string>{};
    return std::set<std::string>{*view.account_key + "|" + label->calendar};
}

// Takes the screen's calendars away from the stored active or tentative
// events of its complete days that it no longer shows; an event left in no
// calendar is cancelled.
Result<std::size_t> reconcile_days(db::Connection& c, const CalendarView& view,
                                   const std::set<std::string>& view_calendars, std::optional<std::int32_t> zone,
                                   std::int64_t captured_at, const std::set<std::string>& written,
                                   const date::time_zone* machine) {
    if (!view.account_key) return std::size_t{0};
    std::size_t removed = 0;
    for (const Date d : view.days) {
        auto a = resolve_wall_clock(zone, DateTime{d}, machine);
        auto b = resolve_wall_clock(zone, DateTime{d + date::days{1}}, machine);
        if (!a || !b) continue;
        if (b->unix_s <= captured_at - 86400) continue;
        std::vector<StoredEvent> rows;
        {
            auto st = TW_TRY(c.prepare(
                "SELECT item_id,title,calendars,evidence,source_snapshot_id FROM attention_items "
                "WHERE kind='event' AND status IN ('active','tentative') AND starts_at>=?1 AND starts_at<?2"));
            TW_TRY(st.bind_all(a->unix_s, b->unix_s));
            while (TW_TRY(st.step()))
                rows.push_back({TW_TRY(st.text(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2)), TW_TRY(st.text(3)),
                                TW_TRY(st.text(4))});
        }
        for (const auto& row : rows) {
            if (written.contains(row.item_id)) continue;
            auto cals = db::parse_calendars(row.calendars);
            if (cals.empty()) cals = TW_TRY(calendar_from_evidence(c, view, row));
            std::set<std::string> remaining;
            std::set_difference(cals.begin(), cals.end(), view_calendars.begin(), view_calendars.end(),
                                std::inserter(remaining, remaining.end()));
            if (remaining.size() == cals.size()) continue;
            if (!remaining.empty()) {
                auto up = TW_TRY(c.prepare("UPDATE attention_items SET calendars=?2,updated_at=?3 WHERE item_id=?1"));
                TW_TRY(up.bind_all(row.item_id, db::calendars_json(remaining), captured_at));
                TW_TRY(up.run());
                continue;
            }
            auto up = TW_TRY(c.prepare(
                "UPDATE attention_items SET status='cancelled',calendars='[]',updated_at=?2 WHERE item_id=?1"));
            TW_TRY(up.bind_all(row.item_id, captured_at));
            TW_TRY(up.run());
            logger().info("attention: event no longer on the calendar; cancelled title={}", row.title);
            ++removed;
        }
    }
    return removed;
}

void mix(std::uint64_t& h, std::string_view bytes) {
    // FNV-1a over a length prefix and the bytes, so that field boundaries
    // count.
    auto byte = [&](unsigned char b) {
        h ^= b;
        h *= 1099511628211ull;
    };
    std::uint64_t n = bytes.size();
    for (int i = 0; i < 8; ++i) byte(static_cast<unsigned char>(n >> (8 * i)));
    for (unsigned char b : bytes) byte(b);
}
void mix_int(std::uint64_t& h, std::int64_t v) { mix(h, std::to_string(v)); }
void mix_opt(std::uint64_t& h, const std::optional<std::string>& v) {
    mix(h, v ? "1" : "0");
    if (v) mix(h, *v);
}

}  // namespace

std::optional<ResolvedTime> resolve_wall_clock(std::optional<std::int32_t> zone, DateTime shown,
                                               const date::time_zone* machine) {
    const std::int64_t local = shown.time_since_epoch().count();
    if (zone) {
        if (*zone < -86399 || *zone > 86399) return std::nullopt;
        return ResolvedTime{local - *zone, *zone};
    }
    if (!machine) {
        try {
            machine = date::current_zone();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    const auto info = machine->get_info(date::local_seconds{std::chrono::seconds{local}});
    switch (info.result) {
        case date::local_info::unique: {
            auto off = static_cast<std::int32_t>(info.first.offset.count());
            return ResolvedTime{local - off, off};
        }
        case date::local_info::ambiguous: {
            auto o1 = static_cast<std::int32_t>(info.first.offset.count());
            auto o2 = static_cast<std::int32_t>(info.second.offset.count());
            auto off = local - o1 <= local - o2 ? o1 : o2;
            return ResolvedTime{local - off, off};
        }
        default: return std::nullopt;
    }
}

std::uint64_t view_fingerprint(const CalendarView& v) {
    std::uint64_t h = 1469598103934665603ull;
    mix_opt(h, v.account_key);
    mix_opt(h, v.page_key);
    mix(h, v.zone_offset_s ? std::to_string(*v.zone_offset_s) : "-");
    mix_int(h, static_cast<std::int64_t>(v.events.size()));
    for (const auto& e : v.events) {
        mix(h, e.title);
        mix(h, e.calendar);
        mix_int(h, e.start.time_since_epoch().count());
        mix(h, e.end ? std::to_string(e.end->time_since_epoch().count()) : "-");
        mix_int(h, static_cast<int>(e.status));
        mix(h, e.source_text);
    }
    mix_int(h, static_cast<std::int64_t>(v.days.size()));
    for (auto d : v.days) mix_int(h, d.time_since_epoch().count());
    mix_int(h, static_cast<std::int64_t>(v.calendars.size()));
    for (const auto& c : v.calendars) mix(h, c);
    mix_int(h, v.event_dialog ? 1 : 0);
    return h;
}

Result<SyncCounts> sync_view(db::Connection& c, std::string_view snapshot_id, const CalendarView& view,
                             std::optional<std::int32_t> zone, std::int64_t captured_at,
                             const identity::UserIdentity& me, const date::time_zone* machine) {
    auto tx = TW_TRY(db::Transaction::begin(c));

    std::set<std::string> view_calendars;
    if (view.account_key)
        for (const auto& name : view.calendars) view_calendars.insert(*view.account_key + "|" + name);

    // Merge the copies of one event shown in several calendars, keyed and
    // walked by (title key, start).
    std::map<std::pair<std::string, std::int64_t>, MergedEvent> merged;
    for (const auto& e : view.events) {
        auto start = resolve_wall_clock(zone, e.start, machine);
        if (!start) continue;
        const std::string key = db::event_title_key(e.title);
        const std::string cal_lower = text::to_lower(e.calendar);
        const bool own = std::find(me.names.begin(), me.names.end(), cal_lower) != me.names.end();
        auto [it, fresh] = merged.try_emplace({key, start->unix_s});
        MergedEvent& m = it->second;
        if (fresh) {
            if (e.end)
                if (auto end = resolve_wall_clock(zone, *e.end, machine)) m.ends_at = end->unix_s;
            m.title = e.title;
            m.evidence = e.source_text;
            m.status = e.status;
            m.wall_clock = date::format("%Y-%m-%d %H:%M", date::floor<std::chrono::seconds>(e.start));
            m.starts_at = start->unix_s;
            m.zone_offset_s = start->offset_s;
            m.start_date = date::floor<date::days>(e.start);
        }
        if (view.account_key) m.calendars.insert(*view.account_key + "|" + e.calendar);
        m.calendar_names.insert(e.calendar);
        if (m.from_own_calendar) continue;
        if (own) {
            m.title = e.title;
            m.status = e.status;
            m.evidence = e.source_text;
            m.from_own_calendar = true;
        } else if (e.status > m.status) {
            m.status = e.status;
        }
    }

    std::set<std::string> claimed;
    // First pass: the event's own id.
    for (auto& [key, m] : merged) {
        const std::string id = db::event_item_id(m.title, m.starts_at);
        auto st = TW_TRY(c.cached("SELECT EXISTS(SELECT 1 FROM attention_items WHERE item_id=?1)"));
        TW_TRY(st.bind(1, id));
        TW_TRY(st.step());
        if (TW_TRY(st.int64(0)) != 0) {
            m.item_id = id;
            claimed.insert(id);
        }
    }
    // Second pass: a stored event at the same start with a similar title.
    for (auto& [key, m] : merged) {
        if (m.item_id) continue;
        for (const auto& row : TW_TRY(db::events_at_start(c, m.starts_at))) {
            if (claimed.contains(row.item_id) || !db::title_similarity(row.title, m.title)) continue;
            m.item_id = row.item_id;
            claimed.insert(row.item_id);
            break;
        }
    }
    // Third pass: an extracted event (no calendars) at the same start that
    // exactly one unplaced on-screen event is the same as.
    std::set<std::int64_t> starts;
    for (const auto& [key, m] : merged)
        if (!m.item_id) starts.insert(m.starts_at);
    for (const std::int64_t s : starts) {
        for (const auto& row : TW_TRY(db::events_at_start(c, s))) {
            if (row.has_calendars || claimed.contains(row.item_id)) continue;
            MergedEvent* only = nullptr;
            int matches = 0;
            for (auto& [key, m] : merged) {
                if (m.item_id || m.starts_at != s) continue;
                if (!db::is_same_event(row.title, row.participants, m.title, "", me)) continue;
                ++matches;
                only = &m;
            }
            if (matches == 1) {
                only->item_id = row.item_id;
                claimed.insert(row.item_id);
            }
        }
    }
    for (auto& [key, m] : merged)
        if (!m.item_id) m.item_id = db::event_item_id(m.title, m.starts_at);

    std::set<std::string> written;
    SyncCounts counts;
    for (auto& [key, m] : merged) {
        std::set<std::string> stored;
        {
            auto st = TW_TRY(c.cached("SELECT calendars FROM attention_items WHERE item_id=?1"));
            TW_TRY(st.bind(1, *m.item_id));
            if (TW_TRY(st.step()))
                if (auto t = TW_TRY(st.opt_text(0))) stored = db::parse_calendars(*t);
        }
        if (view.days.contains(m.start_date))
            for (const auto& k : view_calendars) stored.erase(k);
        stored.insert(m.calendars.begin(), m.calendars.end());
        const std::string summary(
            text::truncate_chars("On the calendar: " + join(m.calendar_names, ", "), 79));
        auto st = TW_TRY(c.cached(
            "INSERT INTO attention_items(item_id,kind,title,participants,summary,evidence,starts_at,ends_at,status,"
            "source_snapshot_id,observed_at,updated_at,recurrence,event_kind,wall_clock,zone_offset_s,zone_source,"
            "calendars) VALUES(?1,'event',?2,'',?3,?4,?5,?6,?7,?8,?9,?9,'','',?10,?11,?12,?13) "
            "ON CONFLICT(item_id) DO UPDATE SET title=excluded.title,"
            "summary=CASE WHEN attention_items.summary<>'' THEN attention_items.summary ELSE excluded.summary END,"
            "evidence=excluded.evidence,starts_at=excluded.starts_at,ends_at=excluded.ends_at,"
            "status=CASE WHEN attention_items.status='done' THEN 'done' ELSE excluded.status END,"
            "source_snapshot_id=excluded.source_snapshot_id,"
            "observed_at=max(attention_items.observed_at,excluded.observed_at),updated_at=excluded.updated_at,"
            "wall_clock=excluded.wall_clock,zone_offset_s=excluded.zone_offset_s,zone_source=excluded.zone_source,"
            "calendars=excluded.calendars"));
        TW_TRY(st.bind_all(*m.item_id, m.title, summary, m.evidence, m.starts_at, m.ends_at, status_text(m.status),
                           snapshot_id, captured_at, m.wall_clock, static_cast<std::int64_t>(m.zone_offset_s),
                           zone ? "source" : "machine", db::calendars_json(stored)));
        TW_TRY(st.run());
        written.insert(*m.item_id);
        ++counts.written;
    }

    counts.removed = TW_TRY(reconcile_days(c, view, view_calendars, zone, captured_at, written, machine));
    TW_TRY(tx.commit());
    return counts;
}

CalendarSync::Outcome CalendarSync::sync_after_capture(db::Db& db, std::string_view snapshot_id,
                                                       std::string_view app, std::optional<std::string_view> url,
                                                       std::string_view window_title, std::string_view content,
                                                       std::int64_t captured_at) {
    auto view = parse_calendar_view(app, url, window_title, content);
    if (!view) return Outcome::not_calendar;
    MutexLock lock(mu_);
    std::optional<Result<SyncCounts>> result;
    db.write([&](db::Connection& c) {
        mu_.assert_held();  // the write runs here, on this thread, within the lock above
        const std::uint64_t fp = view_fingerprint(*view);
        const std::string account = view->account_key.value_or("");
        if (auto it = last_synced_.find(account);
            it != last_synced_.end() && it->second.fingerprint == fp && captured_at - it->second.synced_at <= 599)
            return;
        last_synced_[account] = Synced{fp, captured_at};
        std::optional<std::int32_t> zone = view->zone_offset_s;
        if (view->account_key) {
            if (view->zone_offset_s) {
                zones_[account] = *view->zone_offset_s;
            } else if (auto z = zones_.find(account); z != zones_.end()) {
                zone = z->second;
            }
        }
        const identity::UserIdentity me = opts_.identity ? opts_.identity() : identity::UserIdentity{};
        result = sync_view(c, snapshot_id, *view, zone, captured_at, me, opts_.machine_zone);
        if (!*result) last_synced_.erase(account);
    });
    if (!result) return Outcome::skipped;
    if (!*result) {
        logger().warn("attention: calendar sync failed (capture unaffected): {}", result->error().to_string());
        return Outcome::failed;
    }
    const auto& counts = **result;
    if (counts.written + counts.removed > 0)
        logger().debug("attention: calendar view synced written={} removed={} days={}", counts.written,
                       counts.removed, view->days.size());
    return Outcome::synced;
}

}  // namespace tarnwick::calendar
