#include "daemon/work/executive.h"

#include <charconv>

#include "core/assistant/executive_contract.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <date/date.h>
#include <date/tz.h>

#include "base/unicode.h"
#include "core/text/char_props.h"
#include "daemon/db/snapshot.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/attention_items.h"
#include "daemon/db/open_loop_reads.h"
#include "daemon/work/evidence.h"

namespace tarnwick::executive {

using nlohmann::json;
using text::char_count;
using text::next_code_point;
using text::to_lower;
using text::to_lower_ascii;
using text::trim_ws;
using text::truncate_chars;

const char* const kGrounding = assistant::kExecutiveContract;

const char* const kCoverage =
    "Observed screen evidence and explicit user tasks; not a synchronized mailbox or calendar. Unknown completion "
    "remains unknown.";

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kWeek = 604800;
constexpr std::size_t kExcerptBudget = 3200;
// Instants between 0001-01-01 and 9999-12-31 (UTC), kept a day inside each
// end so that any local offset still gives a four-digit year.
constexpr std::int64_t kMinInstant = -62135596800 + kDay;
constexpr std::int64_t kMaxInstant = 253402300799 - kDay;

bool in_range(std::int64_t t) { return t >= kMinInstant && t <= kMaxInstant; }

struct LocalTime {
    date::local_seconds local;
    std::int64_t offset_s = 0;
};

std::optional<LocalTime> to_local(std::int64_t unix_s, const date::time_zone& zone) {
    if (!in_range(unix_s)) return std::nullopt;
    try {
        const auto sys = date::sys_seconds{std::chrono::seconds{unix_s}};
        const auto info = zone.get_info(sys);
        return LocalTime{date::local_seconds{sys.time_since_epoch() + info.offset}, info.offset.count()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string offset_text(std::int64_t offset_s) {
    const std::int64_t m = offset_s / 60;
    const std::int64_t a = m < 0 ? -m : m;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", m < 0 ? '-' : '+', static_cast<long long>(a / 60),
                  static_cast<long long>(a % 60));
    return buf;
}

std::optional<std::int64_t> as_i64(const json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> member_i64(const json& o, const char* key) {
    if (!o.is_object()) return std::nullopt;
    auto it = o.find(key);
    return it == o.end() ? std::nullopt : as_i64(*it);
}

std::string member_text(const json& o, const char* key) {
    if (!o.is_object()) return {};
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json opt_text_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt_int_json(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// Character index of each byte position is needed only for the lower-cased
// pass; the exact pass works on bytes and counts characters once.
std::optional<std::size_t> anchor_char(std::string_view text, const std::vector<std::string>& terms) {
    for (const auto& t : terms) {
        if (char_count(t) < 3) continue;
        if (auto p = text.find(t); p != std::string_view::npos) return char_count(text.substr(0, p));
    }
    std::string lower;
    std::vector<std::size_t> origin;  // character index in `text` of each byte of `lower`
    lower.reserve(text.size());
    origin.reserve(text.size());
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < text.size(); ++chars) {
        const char32_t c = next_code_point(text, pos);
        const std::size_t before = lower.size();
        text::append_lower(lower, c);
        origin.insert(origin.end(), lower.size() - before, chars);
    }
    for (const auto& t : terms) {
        if (char_count(t) < 3) continue;
        std::string lt;
        for (std::size_t pos = 0; pos < t.size();) text::append_lower(lt, next_code_point(t, pos));
        if (auto p = lower.find(lt); p != std::string::npos) return origin[p];
    }
    return std::nullopt;
}

json appointment_json(const db::ScheduledEvent& a, const date::time_zone& zone, std::string_view today) {
    json e;
    e["id"] = a.item_id;
    e["title"] = a.title;
    e["participants"] = a.participants;
    e["status"] = a.status;
    e["starts_at"] = a.starts_at;
    e["starts_at_local"] = local_rfc3339(a.starts_at, zone);
    e["ends_at"] = opt_int_json(a.ends_at);
    e["quote"] = a.evidence;
    e["source_snapshot_id"] = a.source_snapshot_id;
    e["observed_at"] = a.observed_at;
    e["event_kind"] = a.event_kind;
    e["zone_source"] = a.zone_source;
    e["source_excerpt"] = excerpt_around_terms(a.source_content, {a.evidence}, kExcerptBudget);
    e["app"] = a.source_app;
    e["url"] = opt_text_json(a.source_url);
    e["zone_offset_s"] = opt_int_json(a.zone_offset_s);
    const auto day = local_date(a.starts_at, zone);
    e["is_today"] = day && *day == today;
    return e;
}

bool drop_appointment(const json& e, const date::time_zone& zone) {
    const std::string quote = e["quote"].get<std::string>();
    const std::string lquote = to_lower_ascii(quote);
    if (lquote.find("appointment schedule:") != std::string::npos &&
        (trim_ws(e["participants"].get_ref<const std::string&>()).empty() ||
         to_lower_ascii(e["title"].get_ref<const std::string&>()).find("(appointment schedule)") != std::string::npos))
        return true;
    if (zone_warning(e["zone_source"].get_ref<const std::string&>(), as_i64(e["zone_offset_s"]),
                     e["starts_at"].get<std::int64_t>(), zone))
        return true;
    return quote.empty() || e["source_excerpt"].get_ref<const std::string&>().find(quote) == std::string::npos;
}

Result<json> closed_records(db::Connection& c, const date::time_zone& zone) {
    json out = json::array();
    for (const auto& loop : TW_TRY(db::recently_closed_loops(c))) {
        const std::int64_t at = loop.state_updated_at.value_or(0);
        out.push_back(json{{"id", loop.loop_id},
                           {"title", loop.summary},
                           {"status", loop.status},
                           {"revision", loop.state_revision},
                           {"state_recorded_at", at},
                           {"state_recorded_local", local_rfc3339(at, zone)},
                           {"meaning", "Closed tracking record, not evidence of an external action or its completion "
                                       "date"}});
    }
    return out;
}

Result<json> freshness(db::Connection& c) {
    auto pending = TW_TRY(c.prepare("SELECT count(*) FROM attention_queue WHERE processed_at IS NULL AND attempts<3"));
    TW_TRY(pending.step());
    const std::int64_t n = TW_TRY(pending.int64(0));
    auto last = TW_TRY(c.prepare("SELECT MAX(processed_at) FROM attention_queue"));
    TW_TRY(last.step());
    return json{{"pending_extractions", n}, {"last_extraction_at", opt_int_json(TW_TRY(last.opt_int64(0)))}};
}

json loop_obligation(const db::OpenLoopState& l) {
    json o;
    o["id"] = l.loop_id;
    o["title"] = l.summary;
    o["kind"] = l.kind;
    o["project"] = opt_text_json(l.project);
    o["person"] = opt_text_json(l.person);
    o["status"] = l.status;
    o["confidence"] = std::isfinite(l.confidence) ? json(l.confidence) : json(nullptr);
    o["first_observed_at"] = l.first_seen_at;
    o["last_observed_at"] = l.last_seen_at;
    o["quote"] = l.evidence;
    o["explanation"] = l.explanation;
    o["todo_id"] = opt_int_json(l.todo_id);
    o["due_at"] = opt_int_json(l.due_at);
    o["source_kind"] = l.source_kind;
    json p = l.promise_json ? json::parse(*l.promise_json, nullptr, false) : json(nullptr);
    o["promise"] = p.is_discarded() ? json(nullptr) : std::move(p);
    json ids = json::parse(l.evidence_snapshot_ids, nullptr, false);
    o["source_snapshot_ids"] = ids.is_discarded() ? json::array() : std::move(ids);
    o["revision"] = l.state_revision;
    o["last_state_at"] = l.state_updated_at.value_or(l.first_seen_at);
    o["state_recorded_at"] = opt_int_json(l.state_updated_at);
    o["confirmed_at"] = opt_int_json(l.confirmed_at);
    return o;
}


int due_bucket(const std::optional<std::int64_t>& due, std::int64_t now) {
    if (!due) return 1;
    if (*due >= now - kDay && *due <= now + kWeek) return 0;
    return *due > now + kWeek ? 1 : 2;
}

std::uint64_t priority_of(const json& o) {
    auto s = o.find("settings");
    if (s == o.end() || !s->is_object()) return 0;
    auto p = s->find("priority");
    if (p == s->end() || !p->is_number_integer() || p->get<std::int64_t>() < 0) return 0;
    return p->get<std::uint64_t>();
}

Result<void> attach_source(db::Connection& c, json& o) {
    std::vector<std::string> ids;
    if (const json& v = o["source_snapshot_ids"]; v.is_array()) {
        for (const auto& id : v) {
            if (!id.is_string()) {
                ids.clear();
                break;
            }
            ids.push_back(id.get<std::string>());
        }
    }
    const std::string quote = member_text(o, "quote");
    const auto snaps = TW_TRY(db::load_snapshots_by_ids(c, ids));
    if (snaps.empty()) return {};
    const db::Snapshot* pick = &snaps.front();
    if (!quote.empty())
        for (const auto& s : snaps)
            if (s.content.find(quote) != std::string::npos) {
                pick = &s;
                break;
            }
    o["source"] = json{{"snapshot_id", pick->snapshot_id},
                       {"app", pick->app},
                       {"window_title", pick->window_title},
                       {"url", opt_text_json(pick->url)},
                       {"observed_at", pick->captured_at},
                       {"excerpt", excerpt_around_terms(pick->content, {quote}, kExcerptBudget)}};
    return {};
}

}  // namespace

std::string substring_chars(std::string_view text, std::size_t start, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < start && pos < text.size(); ++i) next_code_point(text, pos);
    if (pos >= text.size() || count == 0) return {};
    return std::string(truncate_chars(text.substr(pos), count));
}

std::string excerpt_around_terms(std::string_view text, const std::vector<std::string>& terms, std::size_t budget) {
    if (budget >= char_count(text)) return std::string(text);
    const std::size_t ahead = anchor_char(text, terms).value_or(0);
    const std::size_t quarter = budget / 4;
    return substring_chars(text, ahead < quarter ? 0 : ahead - quarter, budget);
}

std::string local_rfc3339(std::int64_t unix_s, const date::time_zone& zone) {
    const auto lt = to_local(unix_s, zone);
    if (!lt) return {};
    return date::format("%Y-%m-%dT%H:%M:%S", lt->local) + offset_text(lt->offset_s);
}

std::optional<std::string> local_date(std::int64_t unix_s, const date::time_zone& zone) {
    const auto lt = to_local(unix_s, zone);
    if (!lt) return std::nullopt;
    return date::format("%Y-%m-%d", date::floor<date::days>(lt->local));
}

std::string format_due_local(std::int64_t unix_s, const date::time_zone& zone) {
    const auto lt = to_local(unix_s, zone);
    if (!lt) return {};
    const auto day = date::floor<date::days>(lt->local);
    if ((lt->local - day).count() == 86340) return date::format("%Y-%m-%d", day);
    return date::format("%Y-%m-%dT%H:%M:%S", lt->local) + offset_text(lt->offset_s);
}

std::optional<std::string> zone_warning(std::string_view zone_source, std::optional<std::int64_t> zone_offset_s,
                                        std::int64_t starts_at, const date::time_zone& zone) {
    if (zone_source == "conflict") return std::string("time zone uncertain (captures disagree)");
    if (zone_source != "machine" || !zone_offset_s) return std::nullopt;
    const auto lt = to_local(starts_at, zone);
    if (!lt || lt->offset_s == *zone_offset_s) return std::nullopt;
    return std::string("time zone changed since the calendar was read");
}

Result<std::vector<Todo>> list_todos(db::Connection& c, std::int64_t done_limit) {
    auto st = TW_TRY(c.cached(
        "SELECT * FROM (SELECT todo_id,text,done,source,created_at,completed_at FROM todos WHERE done=0 "
        "ORDER BY created_at DESC) UNION ALL SELECT * FROM (SELECT todo_id,text,done,source,created_at,completed_at "
        "FROM todos WHERE done=1 ORDER BY completed_at DESC LIMIT ?1)"));
    TW_TRY(st.bind(1, done_limit));
    std::vector<Todo> out;
    while (TW_TRY(st.step())) {
        Todo t;
        t.todo_id = TW_TRY(st.int64(0));
        t.text = TW_TRY(st.text(1));
        t.done = TW_TRY(st.int64(2)) != 0;
        t.source = TW_TRY(st.text(3));
        t.created_at = TW_TRY(st.int64(4));
        t.completed_at = TW_TRY(st.opt_int64(5));
        out.push_back(std::move(t));
    }
    return out;
}

namespace {

// What the obligation order compares, read once per item so that a sort of
// thousands of items does not look up the same members at every comparison.
struct ObligationKey {
    bool closed, deferred;
    std::uint64_t priority;
    int bucket;
    std::int64_t due, last;
};

ObligationKey obligation_key(const json& o, std::int64_t now) {
    auto d = o.find("deferred");
    const auto due = member_i64(o, "due_at");
    return ObligationKey{member_text(o, "status") != "open", d != o.end() && d->is_boolean() && d->get<bool>(),
                         priority_of(o), due_bucket(due, now), due.value_or(std::numeric_limits<std::int64_t>::max()),
                         member_i64(o, "last_state_at").value_or(0)};
}

bool key_before(const ObligationKey& x, const ObligationKey& y) {
    if (x.closed != y.closed) return !x.closed;
    if (x.deferred != y.deferred) return !x.deferred;
    if (x.priority != y.priority) return x.priority > y.priority;
    if (x.bucket != y.bucket) return x.bucket < y.bucket;
    if (x.due != y.due) return x.due < y.due;
    return x.last > y.last;
}

}  // namespace

Result<std::vector<json>> list_obligations(db::Connection& c, const WorkServices& services, std::string_view query,
                                           std::int64_t now, std::size_t limit, const date::time_zone& zone) {
    std::vector<json> list;
    for (const auto& l : TW_TRY(db::work_list_loops(c, true, query))) list.push_back(loop_obligation(l));
    if (services.loop_refusal) {
        std::vector<json> admitted;
        for (auto& o : list)
            if (!TW_TRY(services.loop_refusal(c, o["id"].get_ref<const std::string&>()))) admitted.push_back(std::move(o));
        list = std::move(admitted);
    }
    // What the entries listed so far represent: the to-dos of the loops and
    // every entry's id (a to-do linked to a listed loop is left out).
    std::unordered_set<std::int64_t> listed_todos;
    std::unordered_set<std::string> listed_ids;
    for (const auto& o : list) {
        if (auto id = member_i64(o, "todo_id")) listed_todos.insert(*id);
        if (const auto& id = o["id"]; id.is_string()) listed_ids.insert(id.get<std::string>());
    }
    // Read in one pass: a lookup per to-do would scan the loops once for
    // every to-do.
    const auto links = TW_TRY(db::todo_loop_links(c));
    const std::string lquery = to_lower(query);
    const std::size_t keep = std::max<std::size_t>(1, std::min<std::size_t>(limit, 100));
    // Open to-dos the user gave no due date, deferral or priority all sort
    // alike, newest first (the order they are read in): past the first
    // `keep` of them none can be among those kept, so they are passed over
    // unbuilt. A store of many thousands of to-dos then costs a look at
    // each one's settings, not an entry, a revision and a sort of each.
    std::size_t plain_open = 0;
    // The to-dos that may have settings of their own: a settings row under
    // their id, or an id another item points at. Every other one has the
    // default settings, known without a look.
    std::unordered_set<std::int64_t> may_have_settings;
    {
        const auto number_after = [](std::string_view text, std::string_view prefix) -> std::optional<std::int64_t> {
            if (!text.starts_with(prefix)) return std::nullopt;
            std::int64_t v = 0;
            const char* end = text.data() + text.size();
            auto [ptr, ec] = std::from_chars(text.data() + prefix.size(), end, v);
            if (ec != std::errc() || ptr != end) return std::nullopt;
            return v;
        };
        auto st = TW_TRY(c.cached("SELECT substr(key, 15) FROM meta WHERE key >= 'work_settings:todo:' AND "
                                  "key < 'work_settings:todo;' UNION ALL SELECT loop_id FROM open_loops WHERE "
                                  "loop_id >= 'todo:' AND loop_id < 'todo;' UNION ALL SELECT canonical_id FROM "
                                  "open_loops WHERE canonical_id >= 'todo:' AND canonical_id < 'todo;'"));
        while (TW_TRY(st.step())) {
            const auto id = TW_TRY(st.opt_text(0));
            if (auto n = id ? number_after(*id, "todo:") : std::nullopt) may_have_settings.insert(*n);
        }
    }
    const auto plain = [&](const json& settings) {
        const auto deferred_until = member_i64(settings, "deferred_until");
        return !(deferred_until && now < *deferred_until) && !member_i64(settings, "due_at") &&
               priority_of(json{{"settings", settings}}) == 0;
    };
    // Read row by row: a plain open to-do past those kept is passed over on
    // its id alone, before its text is read.
    auto todo_rows = TW_TRY(c.prepare(
        "SELECT * FROM (SELECT todo_id,text,done,source,created_at,completed_at FROM todos WHERE done=0 "
        "ORDER BY created_at DESC) UNION ALL SELECT * FROM (SELECT todo_id,text,done,source,created_at,completed_at "
        "FROM todos WHERE done=1 ORDER BY completed_at DESC LIMIT 30)"));
    while (TW_TRY(todo_rows.step())) {
        Todo t;
        t.todo_id = TW_TRY(todo_rows.int64(0));
        t.done = TW_TRY(todo_rows.int64(2)) != 0;
        if (!t.done && plain_open >= keep && !may_have_settings.contains(t.todo_id)) continue;
        t.text = TW_TRY(todo_rows.text(1));
        t.source = TW_TRY(todo_rows.text(3));
        t.created_at = TW_TRY(todo_rows.int64(4));
        t.completed_at = TW_TRY(todo_rows.opt_int64(5));
        if (!lquery.empty() && to_lower(t.text).find(lquery) == std::string::npos) continue;
        const auto link = links.find(t.todo_id);
        if (listed_todos.contains(t.todo_id) || (link != links.end() && listed_ids.contains(link->second))) continue;
        if (!t.done) {
            const bool is_plain = !services.settings || !may_have_settings.contains(t.todo_id) ||
                                  plain(TW_TRY(services.settings(c, "todo:" + std::to_string(t.todo_id))));
            if (is_plain && plain_open >= keep) continue;
            if (is_plain) ++plain_open;
        }
        if (!services.todo_revision) return fail("work item revisions are not available");
        // The list and this look are two reads: a to-do deleted between them
        // is left out, as it would be from a list read a moment later.
        auto revision = services.todo_revision(c, t.todo_id);
        if (!revision) {
            if (revision.error().is("no_rows")) continue;
            return fail(std::move(revision).error());
        }
        const std::int64_t state_at = t.completed_at.value_or(t.created_at);
        listed_ids.insert("todo:" + std::to_string(t.todo_id));
        list.push_back(json{{"id", "todo:" + std::to_string(t.todo_id)},
                            {"title", t.text},
                            {"kind", "task"},
                            {"status", t.done ? "done" : "open"},
                            {"source_kind", "user"},
                            {"first_observed_at", t.created_at},
                            {"last_state_at", state_at},
                            {"due_at", nullptr},
                            {"source_snapshot_ids", json::array()},
                            {"confirmed_at", state_at},
                            {"revision", *revision}});
    }
    for (auto& o : list) {
        const std::string id = o["id"].is_string() ? o["id"].get<std::string>() : std::string();
        json settings = services.settings ? TW_TRY(services.settings(c, id)) : json::object();
        const auto deferred_until = member_i64(settings, "deferred_until");
        o["deferred"] = deferred_until && now < *deferred_until;
        std::optional<std::int64_t> due;
        auto cleared = settings.find("due_cleared");
        if (!(cleared != settings.end() && cleared->is_boolean() && cleared->get<bool>())) {
            due = member_i64(settings, "due_at");
            if (!due) due = member_i64(o, "due_at");
        }
        o["settings"] = std::move(settings);
        o["due_at"] = opt_int_json(due);
        const auto confirmed = member_i64(o, "confirmed_at");
        o["needs_review"] = member_text(o, "status") == "open" && (!confirmed || *confirmed < now - kWeek);
        o["due_local"] = due ? json(format_due_local(*due, zone)) : json(nullptr);
    }
    std::vector<std::pair<ObligationKey, std::size_t>> order;
    order.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) order.emplace_back(obligation_key(list[i], now), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return key_before(a.first, b.first); });
    const std::size_t kept = std::min(list.size(), keep);
    std::vector<json> sorted;
    sorted.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) sorted.push_back(std::move(list[order[i].second]));
    list = std::move(sorted);
    for (auto& o : list) TW_TRY(attach_source(c, o));
    return list;
}

Result<json> build_packet(db::Connection& c, const WorkServices& services, std::string_view query, std::int64_t now,
                          std::size_t limit, const date::time_zone& zone) {
    const std::int64_t day_number = now >= 0 ? now / kDay : -((-now + kDay - 1) / kDay);
    if (!in_range(day_number * kDay)) return fail("invalid clock");
    const std::string today = local_date(now, zone).value_or("");
    json schedule = json::array();
    for (const auto& a : TW_TRY(db::scheduled_events_around(c, now, query))) {
        json e = appointment_json(a, zone, today);
        if (!drop_appointment(e, zone)) schedule.push_back(std::move(e));
    }
    json closures = TW_TRY(closed_records(c, zone));
    json fresh = TW_TRY(freshness(c));
    json packet;
    packet["clock"] = now;
    packet["local_now"] = local_rfc3339(now, zone);
    packet["today"] = today;
    packet["grounding"] = kGrounding;
    packet["work"] = json(TW_TRY(list_obligations(c, services, query, now, limit, zone)));
    packet["dated_schedule"] = std::move(schedule);
    packet["recent_closures"] = std::move(closures);
    packet["freshness"] = std::move(fresh);
    packet["coverage"] = kCoverage;
    return packet;
}

Result<json> build_packet(db::Connection& c, const WorkServices& services, std::string_view query, std::int64_t now,
                          std::size_t limit) {
    const date::time_zone* zone = nullptr;
    try {
        zone = date::current_zone();
    } catch (const std::exception& e) {
        return fail(std::string("cannot find the local time zone: ") + e.what());
    }
    return build_packet(c, services, query, now, limit, *zone);
}

json packet_state(const json& packet) {
    json state;
    const bool obj = packet.is_object();
    auto member = [&](const char* k) -> const json* {
        if (!obj) return nullptr;
        auto it = packet.find(k);
        return it == packet.end() ? nullptr : &*it;
    };
    const json* sel = member("selected");
    state["attention_selection"] = sel ? *sel : json(nullptr);
    std::vector<std::string> ids;
    work_evidence::referenced_snapshot_ids(packet, ids);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    state["source_snapshot_ids"] = ids;
    auto copy = [](const json& o, const char* k) {
        if (!o.is_object()) return json(nullptr);
        auto it = o.find(k);
        return it == o.end() ? json(nullptr) : *it;
    };
    json works = json::array();
    for (const char* list : {"work", "recent_closures"}) {
        const json* arr = member(list);
        if (!arr || !arr->is_array()) continue;
        for (const auto& item : *arr) {
            const json settings = copy(item, "settings");
            works.push_back(json{{"id", copy(item, "id")},
                                 {"revision", copy(item, "revision")},
                                 {"status", copy(item, "status")},
                                 {"deferred", copy(item, "deferred")},
                                 {"deferred_until", copy(settings, "deferred_until")}});
        }
    }
    json events = json::array();
    if (const json* arr = member("dated_schedule"); arr && arr->is_array())
        for (const auto& e : *arr)
            events.push_back(json{{"id", copy(e, "id")},
                                  {"starts_at", copy(e, "starts_at")},
                                  {"ends_at", copy(e, "ends_at")},
                                  {"observed_at", copy(e, "observed_at")},
                                  {"status", copy(e, "status")},
                                  {"title", copy(e, "title")},
                                  {"participants", copy(e, "participants")},
                                  {"semantic_version", 1}});
    state["work_versions"] = std::move(works);
    state["event_versions"] = std::move(events);
    return state;
}

}  // namespace tarnwick::executive
