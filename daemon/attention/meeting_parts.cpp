#include "daemon/attention/meeting_parts.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/text/char_props.h"
#include "daemon/db/attention_items.h"

namespace tarnwick::attention {

namespace {

using nlohmann::json;

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

std::optional<std::tm> local_tm(std::int64_t unix_s) {
    if (unix_s < std::numeric_limits<std::time_t>::min() || unix_s > std::numeric_limits<std::time_t>::max())
        return std::nullopt;
    const std::time_t t = static_cast<std::time_t>(unix_s);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return std::nullopt;
    return tm;
}

std::string strftime_text(const std::tm& tm, const char* format) {
    char buf[96];
    const auto n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// A character from U+00C0 up that is upper-case, or A to Z.
bool starts_upper(std::string_view word) {
    if (word.empty()) return false;
    std::size_t pos = 0;
    const char32_t c = text::next_code_point(word, pos);
    if (c >= U'A' && c <= U'Z') return true;
    return c >= 0xC0 && text::is_uppercase(c);
}

std::vector<std::string> split_white(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t at = pos;
        const char32_t c = text::next_code_point(s, pos);
        if (text::is_white_space(c)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.append(s.substr(at, pos - at));
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

std::int64_t trimmed_chars(const json& v) {
    return v.is_string() ? static_cast<std::int64_t>(text::char_count(text::trim_ws(v.get_ref<const std::string&>())))
                         : 0;
}

bool nonempty_array(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_array() && !it->empty();
}

}  // namespace

std::string format_local_time(std::int64_t unix_s) {
    auto tm = local_tm(unix_s);
    if (!tm) return {};
    const long off = tm->tm_gmtoff;
    const long a = off < 0 ? -off : off;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    return strftime_text(*tm, "%Y-%m-%d %A %H:%M") + " (UTC" + zone + ")";
}

std::optional<std::string> hour_period_key(std::int64_t unix_s) {
    auto tm = local_tm(unix_s);
    if (!tm) return std::nullopt;
    return strftime_text(*tm, "%Y-%m-%dT%H");
}

std::string phrase(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"') out += '"';
        out += ch;
    }
    return out + "\"";
}

std::vector<std::string> event_search_queries(std::string_view title, std::string_view participants) {
    std::vector<std::string> out;
    if (auto open = title.find('('); open != std::string_view::npos) {
        if (auto close = title.find(')', open + 1); close != std::string_view::npos) {
            const auto inner = text::trim_ws(title.substr(open + 1, close - open - 1));
            const auto words = split_white(inner);
            const bool names = words.size() >= 2 && std::all_of(words.begin(), words.end(), starts_upper);
            if (inner.find('@') != std::string_view::npos || names) out.push_back(phrase(inner));
        }
    }
    if (!text::trim_ws(title).empty()) out.push_back(phrase(title));
    const std::string joined = std::string(title) + " " + std::string(participants);
    std::vector<std::string> tokens;
    std::string cur;
    auto flush = [&] {
        if (tokens.size() < 10 && text::char_count(cur) >= 4) {
            const auto lower = text::to_lower(cur);
            if (lower != "with" && lower != "short" && lower != "weekly" && lower != "meeting" && lower != "interview")
                tokens.push_back(phrase(cur));
        }
        cur.clear();
    };
    for (std::size_t pos = 0; pos < joined.size();) {
        const std::size_t at = pos;
        const char32_t c = text::next_code_point(joined, pos);
        if (text::is_alphanumeric(c) || c == U'@' || c == U'.')
            cur.append(joined, at, pos - at);
        else
            flush();
    }
    flush();
    if (!tokens.empty()) {
        std::string q;
        for (const auto& t : tokens) q += (q.empty() ? "" : " OR ") + t;
        out.push_back(std::move(q));
    }
    return out;
}

std::string capture_excerpt(std::string_view text) {
    const auto n = text::char_count(text);
    if (n <= 8000) return std::string(text);
    const auto head = text::truncate_chars(text, 3000);
    // The tail starts after n - 5000 characters.
    std::size_t pos = 0;
    for (std::size_t skipped = 0; skipped < n - 5000; ++skipped) text::next_code_point(text, pos);
    return std::string(head) + "\n[Middle of capture omitted]\n" + std::string(text.substr(pos));
}

json source_excerpts_json(const std::vector<CandidateRow>& rows) {
    json out = json::array();
    for (const auto& r : rows)
        out.push_back({{"snapshot_id", r.snapshot_id},
                       {"app", r.app},
                       {"window_title", r.window_title},
                       {"url", opt(r.url)},
                       {"domain", opt(r.domain)},
                       {"captured_at", r.captured_at},
                       {"content_excerpt", r.text},
                       {"score", std::isfinite(r.score) ? json(r.score) : json()},
                       {"focused_name", opt(r.focused_name)},
                       {"focused_role", opt(r.focused_role)},
                       {"focused_path", opt(r.focused_path)}});
    return out;
}

std::vector<db::WikiFact> facts_known_at(std::vector<db::WikiFact> facts, std::int64_t cutoff) {
    std::erase_if(facts, [&](const db::WikiFact& f) { return f.created_at > cutoff; });
    return facts;
}

void order_facts(std::vector<db::WikiFact>& facts) {
    std::stable_sort(facts.begin(), facts.end(), [](const db::WikiFact& a, const db::WikiFact& b) {
        if (a.last_confirmed_at != b.last_confirmed_at) return a.last_confirmed_at > b.last_confirmed_at;
        return a.fact_id < b.fact_id;
    });
    facts.erase(std::unique(facts.begin(), facts.end(),
                            [](const db::WikiFact& a, const db::WikiFact& b) { return a.fact_id == b.fact_id; }),
                facts.end());
}

json facts_json(const std::vector<db::WikiFact>& facts) {
    json out = json::array();
    for (const auto& f : facts)
        out.push_back({{"fact_id", f.fact_id},
                       {"slug", f.slug},
                       {"fact", f.fact},
                       {"as_of", opt(f.as_of)},
                       {"source_snapshot_id", opt(f.source_snapshot_id)},
                       {"created_at", f.created_at},
                       {"last_confirmed_at", f.last_confirmed_at},
                       {"invalid_at", f.invalid_at ? json(*f.invalid_at) : json()},
                       {"importance", f.importance && std::isfinite(*f.importance) ? json(*f.importance) : json()}});
    return out;
}

std::optional<db::WikiPage> first_page_updated_by(std::vector<db::WikiPage> pages, std::int64_t cutoff) {
    for (auto& p : pages)
        if (p.updated_at <= cutoff) return std::move(p);
    return std::nullopt;
}

json memory_page_json(db::Connection& c, std::int64_t cutoff, const db::WikiPage& page) {
    const std::string_view source = text::trim_ws(page.summary).empty() ? page.body : page.summary;
    auto facts = db::wiki_facts_for_slug(c, page.slug, 4);
    return {{"title", page.title},
            {"summary", std::string(text::truncate_chars(source, 700))},
            {"facts", facts ? facts_json(facts_known_at(std::move(*facts), cutoff)) : json::array()}};
}

Result<std::pair<std::string, std::string>> item_recurrence(db::Connection& c, std::string_view item_id) {
    auto st = TW_TRY(c.prepare("SELECT recurrence,event_kind FROM attention_items WHERE item_id=?1"));
    TW_TRY(st.bind_all(item_id));
    if (!TW_TRY(st.step())) return fail("query returned no rows");
    return std::pair{TW_TRY(st.text(0)), TW_TRY(st.text(1))};
}

Result<std::optional<PreviousOccurrence>> previous_occurrence(db::Connection& c, std::string_view title,
                                                              std::int64_t start) {
    auto st = TW_TRY(c.cached(
        "SELECT starts_at,ends_at,summary,evidence,title FROM attention_items\n"
        "WHERE kind='event' AND starts_at<?1-20*3600 AND starts_at>?1-120*86400\n"
        "ORDER BY starts_at DESC LIMIT 200"));
    TW_TRY(st.bind_all(start));
    while (TW_TRY(st.step())) {
        const auto row_title = TW_TRY(st.text(4));
        if (!db::title_similarity(row_title, title)) continue;
        PreviousOccurrence p;
        p.starts_at = TW_TRY(st.int64(0));
        p.ends_at = TW_TRY(st.opt_int64(1));
        p.summary = TW_TRY(st.text(2));
        p.evidence = TW_TRY(st.text(3));
        p.title = row_title;
        TW_TRY(st.reset());
        return std::optional<PreviousOccurrence>(std::move(p));
    }
    return std::optional<PreviousOccurrence>();
}

std::string snippet_around(std::string_view text, std::string_view needle) {
    const std::u32string t = text::to_u32(text);
    const std::u32string lt = text::to_u32(text::to_lower(text));
    const std::u32string ln = text::to_u32(text::to_lower(needle));
    std::size_t p = 0;
    // Lower-casing keeps the character count for nearly every text; where it
    // does not, positions are taken from the lower-cased copy and clamped.
    if (!ln.empty() && ln.size() <= lt.size())
        if (auto at = lt.find(ln); at != std::u32string::npos) p = at;
    const std::size_t from = p > 400 ? p - 400 : 0;
    const std::size_t to = std::min(t.size(), p + ln.size() + 400);
    std::string out;
    if (from > 0) out += "\u2026";
    if (from < to) out += text::from_u32(std::u32string_view(t).substr(from, to - from));
    if (to < t.size()) out += "\u2026";
    return out;
}

std::string_view cadence_name(ObservedCadence c) {
    switch (c) {
        case ObservedCadence::daily: return "daily";
        case ObservedCadence::weekly: return "weekly";
        case ObservedCadence::none: break;
    }
    return "none";
}

ObservedCadence cadence_of_days(const std::vector<std::int64_t>& raw) {
    std::vector<std::int64_t> days;
    for (auto d : raw)
        if (days.empty() || days.back() != d) days.push_back(d);
    bool all_small = days.size() >= 3, any_week = false;
    for (std::size_t i = 1; i < days.size(); ++i) {
        const auto gap = days[i] - days[i - 1];
        if (gap > 3) all_small = false;
        if (gap >= 6 && gap <= 8) any_week = true;
    }
    if (all_small) return ObservedCadence::daily;
    if (days.size() >= 2 && any_week) return ObservedCadence::weekly;
    return ObservedCadence::none;
}

Result<ObservedCadence> observed_cadence(db::Connection& c, std::string_view title, std::int64_t moment) {
    auto st = TW_TRY(c.cached(
        "SELECT starts_at,title FROM attention_items\n"
        "WHERE kind='event' AND status IN ('active','tentative')\n"
        "AND starts_at BETWEEN ?1-14*86400 AND ?1+14*86400\n"
        "ORDER BY starts_at"));
    TW_TRY(st.bind_all(moment));
    std::vector<std::int64_t> days;
    while (TW_TRY(st.step())) {
        auto start = st.int64(0);
        auto row_title = st.text(1);
        if (!start || !row_title || !db::title_similarity(*row_title, title)) continue;
        auto tm = local_tm(*start);
        if (!tm) continue;
        const date::year_month_day ymd{date::year{tm->tm_year + 1900}, date::month(static_cast<unsigned>(tm->tm_mon + 1)),
                                       date::day(static_cast<unsigned>(tm->tm_mday))};
        days.push_back(date::sys_days(ymd).time_since_epoch().count());
    }
    return cadence_of_days(days);
}

std::vector<std::string> match_terms(std::string_view participants, std::string_view title,
                                     const identity::UserIdentity& me) {
    std::vector<std::string> out;
    auto add = [&](std::string_view piece) {
        auto lower = text::to_lower(piece);
        if (text::char_count(lower) >= 4) out.push_back(std::move(lower));
    };
    for (const auto& name : db::others(me, participants)) add(name);
    for (const auto& word : split_white(title)) add(word);
    return out;
}

std::set<std::string> work_item_ids(const json& work) {
    std::set<std::string> ids;
    if (!work.is_array()) return ids;
    for (const auto& w : work)
        if (w.is_object())
            if (auto it = w.find("id"); it != w.end() && it->is_string()) ids.insert(it->get<std::string>());
    return ids;
}

json open_todos_in_work(const json& todos, const std::set<std::string>& ids) {
    json out = json::array();
    if (!todos.is_array()) return out;
    for (const auto& t : todos) {
        if (!t.is_object() || t.value("done", false) || !t.contains("todo_id") || !t["todo_id"].is_number_integer())
            continue;
        if (ids.contains("todo:" + std::to_string(t["todo_id"].get<std::int64_t>()))) out.push_back(t);
    }
    return out;
}

namespace {
std::int64_t todo_weight(const json& t, const std::vector<std::string>& terms, bool any) {
    const auto lower = text::to_lower(t.value("text", std::string()));
    std::int64_t w = 0;
    for (const auto& term : terms)
        if (lower.find(term) != std::string::npos) {
            if (any) return 1;
            ++w;
        }
    return w;
}
}  // namespace

std::int64_t count_matching_todos(const json& todos, const std::vector<std::string>& terms) {
    std::int64_t n = 0;
    if (todos.is_array())
        for (const auto& t : todos) n += t.is_object() ? todo_weight(t, terms, true) : 0;
    return n;
}

void rank_todos_by_terms(json& todos, const std::vector<std::string>& terms) {
    if (!todos.is_array()) return;
    std::vector<std::pair<std::int64_t, json>> weighted;
    for (auto& t : todos) weighted.emplace_back(t.is_object() ? todo_weight(t, terms, false) : 0, std::move(t));
    std::stable_sort(weighted.begin(), weighted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    json out = json::array();
    for (auto& [w, t] : weighted) out.push_back(std::move(t));
    todos = std::move(out);
}

std::vector<db::PromiseRecord> promises_in_work(std::vector<db::PromiseRecord> promises,
                                                const std::set<std::string>& ids) {
    std::erase_if(promises, [&](const db::PromiseRecord& p) { return !ids.contains(p.loop_id); });
    return promises;
}

std::int64_t non_calendar_sources(const json& excerpts, const CalendarSurfaceTest& is_calendar) {
    std::int64_t n = 0;
    if (excerpts.is_array())
        for (const auto& e : excerpts) n += !(is_calendar && e.is_object() && is_calendar(e));
    return n;
}

json context_substance(const json& doc, std::int64_t matching_todos, std::int64_t promises,
                       const CalendarSurfaceTest& is_calendar) {
    auto member = [&](const char* key) -> const json* {
        if (!doc.is_object()) return nullptr;
        auto it = doc.find(key);
        return it == doc.end() ? nullptr : &*it;
    };
    const json* target = member("target_event");
    const bool agenda = target && target->is_object() && target->contains("summary") &&
                        trimmed_chars((*target)["summary"]) >= 80;
    const json* last = member("last_occurrence");
    const bool last_occurrence =
        last && last->is_object() &&
        ((last->contains("summary") && trimmed_chars((*last)["summary"]) >= 40) ||
         nonempty_array(*last, "activity_during") || nonempty_array(*last, "observed_after"));
    const bool memory = doc.is_object() && (nonempty_array(doc, "related_memory_pages") ||
                                            nonempty_array(doc, "related_memory_facts"));
    bool people = false;
    if (const json* p = member("people"); p && p->is_array())
        for (const auto& person : *p)
            if (person.is_object() && ((person.contains("profile") && person["profile"].is_object()) ||
                                       nonempty_array(person, "recent_mentions")))
                people = true;
    std::int64_t sources = 0;
    if (const json* s = member("related_source_excerpts")) sources = non_calendar_sources(*s, is_calendar);
    const std::int64_t score =
        std::int64_t{agenda} + last_occurrence + memory + people + matching_todos + promises + sources;
    return {{"agenda", agenda},         {"last_occurrence", last_occurrence}, {"matching_todos", matching_todos},
            {"memory", memory},         {"note", kSubstanceNote},             {"people", people},
            {"promises", promises},     {"score", score},                     {"sources", sources}};
}

}  // namespace tarnwick::attention
