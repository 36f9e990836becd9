#include "daemon/attention/meeting_context.h"

#include <algorithm>
#include <ctime>
#include <set>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "daemon/db/attention_items.h"
#include "daemon/db/chronicle_entry.h"
#include "daemon/db/db.h"
#include "daemon/db/snapshot.h"
#include "daemon/server/records.h"

namespace tarnwick::attention {

namespace {

using nlohmann::json;

const log::Logger& meeting_context_log() {
    static const log::Logger l = log::get("tarnwick_d::attention");
    return l;
}

constexpr std::int64_t kReportRows = 12;
constexpr std::int64_t kExcerptWindowS = 2592000;
constexpr std::int64_t kHitsPerQuery = 16;
constexpr std::size_t kExcerpts = 8;
constexpr std::int64_t kPages = 3;
constexpr std::int64_t kFactsPerPage = 8;
constexpr std::size_t kFacts = 12;
constexpr std::size_t kPageBody = 3000;
constexpr std::int64_t kDefaultWindowS = 1209600;
constexpr std::int64_t kPeople = 4;
constexpr std::int64_t kMentions = 3;
constexpr std::size_t kTodos = 8;
constexpr std::size_t kPromises = 8;

json opt_int(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(); }

std::string utc_text(std::int64_t s) {
    const std::time_t t = static_cast<std::time_t>(s);
    std::tm tm{};
    if (!::gmtime_r(&t, &tm)) return {};
    char buf[40];
    const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return std::string(buf, n);
}

json local_or_null(const std::optional<std::int64_t>& v) {
    if (!v) return json();
    return format_local_time(*v);
}

std::optional<std::string> loaded_content(db::Connection& c, const std::string& snapshot_id, Result<void>& err) {
    auto rows = db::load_snapshots_by_ids(c, {snapshot_id});
    if (!rows) {
        err = std::unexpected(rows.error());
        return std::nullopt;
    }
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front().content);
}

identity::UserIdentity identity_of(const MeetingSources& s) {
    return s.identity ? s.identity() : identity::read_user_names_and_emails();
}

}  // namespace

Result<std::string> build_meeting_context(db::Connection& c, const MeetingSources& sources, std::string_view item_id,
                                          std::int64_t now) {
    // 1. Only an active event still to come; an open booking slot counts only
    // with someone booked.
    std::string title, participants;
    {
        auto st = TW_TRY(c.prepare(
            "SELECT title,participants FROM attention_items WHERE item_id=?1 AND kind='event' AND status='active' AND "
            "starts_at>?2 AND NOT (instr(lower(evidence),'appointment schedule:')>0 AND trim(participants)='')"));
        TW_TRY(st.bind_all(item_id, now));
        if (!TW_TRY(st.step())) return fail("query returned no rows");
        title = TW_TRY(st.text(0));
        participants = TW_TRY(st.text(1));
    }
    // 2. The attention report on the meeting's title is the base.
    json doc = TW_TRY(attention_items_report(c, sources.report, title, now, kReportRows));

    // 3. The event itself.
    json target;
    std::optional<std::int64_t> starts, ends;
    std::string source_id;
    {
        auto st = TW_TRY(c.prepare(
            "SELECT title,participants,summary,evidence,starts_at,ends_at,source_snapshot_id,observed_at,wall_clock,"
            "zone_source FROM attention_items WHERE item_id=?1"));
        TW_TRY(st.bind_all(item_id));
        if (!TW_TRY(st.step())) return fail("query returned no rows");
        target["title"] = TW_TRY(st.text(0));
        target["participants"] = TW_TRY(st.text(1));
        target["summary"] = TW_TRY(st.text(2));
        target["evidence"] = TW_TRY(st.text(3));
        starts = TW_TRY(st.opt_int64(4));
        ends = TW_TRY(st.opt_int64(5));
        source_id = TW_TRY(st.text(6));
        target["source_snapshot_id"] = source_id;
        target["observed_at"] = TW_TRY(st.int64(7));
        target["calendar_clock"] = TW_TRY(st.text(8));
        target["zone_source"] = TW_TRY(st.text(9));
    }
    target["starts_at"] = opt_int(starts);
    target["ends_at"] = opt_int(ends);
    target["starts_at_utc"] = starts ? json(utc_text(*starts)) : json();
    target["starts_at_local"] = local_or_null(starts);
    target["ends_at_local"] = local_or_null(ends);
    target["duration_min"] = starts && ends ? json(std::max<std::int64_t>(0, *ends - *starts) / 60) : json();
    doc["target_event"] = target;

    // 4. Local time.
    doc["now_local"] = format_local_time(now);
    doc["time_note"] = kTimeNote;

    // 5-6. Related captures, never the event's own.
    std::set<std::string> seen{source_id};
    const auto queries = event_search_queries(title, participants);
    std::vector<CandidateRow> kept;
    if (sources.snapshot_candidates) {
        for (const auto& q : queries) {
            if (kept.size() >= kExcerpts) break;
            for (auto& hit : TW_TRY(sources.snapshot_candidates(c, q, now - kExcerptWindowS, now, kHitsPerQuery))) {
                if (kept.size() >= kExcerpts) break;
                if (!seen.insert(hit.snapshot_id).second) continue;
                Result<void> err;
                if (auto content = loaded_content(c, hit.snapshot_id, err)) hit.text = capture_excerpt(*content);
                TW_TRY(err);
                kept.push_back(std::move(hit));
            }
        }
    }
    doc["related_source_excerpts"] = source_excerpts_json(kept);

    // 7. Wiki pages and facts for the first query.
    json pages = json::array();
    std::vector<db::WikiFact> facts;
    if (!queries.empty()) {
        for (auto& page : TW_TRY(db::wiki_pages_for_listing(c, queries.front(), kPages))) {
            if (page.updated_at > now) continue;
            for (auto& f : facts_known_at(TW_TRY(db::wiki_facts_for_slug(c, page.slug, kFactsPerPage)), now))
                facts.push_back(std::move(f));
            pages.push_back({{"title", page.title},
                             {"body", std::string(text::truncate_chars(page.body, kPageBody))},
                             {"updated_at", page.updated_at},
                             {"source_snapshot_ids", page.snapshot_ids},
                             {"kind", "derived_memory"}});
        }
        for (auto& f : facts_known_at(TW_TRY(db::search_wiki_facts_matching(c, queries.front())), now))
            facts.push_back(std::move(f));
    }
    order_facts(facts);
    if (facts.size() > kFacts) facts.resize(kFacts);
    doc["related_memory_pages"] = std::move(pages);
    doc["related_memory_facts"] = facts_json(facts);

    // 8. The series the meeting belongs to.
    const auto me = identity_of(sources);
    const std::int64_t series_at = starts.value_or(now);
    const auto [recurrence, event_kind] = TW_TRY(item_recurrence(c, item_id));
    const auto cadence = TW_TRY(observed_cadence(c, title, series_at));
    const auto previous = TW_TRY(previous_occurrence(c, title, series_at));
    doc["series"] = {{"event_kind", event_kind},
                     {"recurrence", recurrence},
                     {"observed_cadence", cadence_name(cadence)},
                     {"previous_occurrence_at", previous ? json(previous->starts_at) : json()}};

    // 9. What happened at and after the previous occurrence.
    std::int64_t window_start = now - kDefaultWindowS;
    if (previous) {
        const std::int64_t s = previous->starts_at;
        const std::int64_t activity_end = std::min(s + 10800, previous->ends_at.value_or(s + 3600));
        json during = json::array();
        for (std::int64_t t = s; t < activity_end; t += 3600) {
            auto key = hour_period_key(t);
            if (!key) continue;
            if (auto entry = TW_TRY(chronicle::get_chronicle_entry(c, chronicle::ChronicleLevel::hour, *key)))
                during.push_back({{"hour", *key}, {"summary", std::string(text::truncate_chars(entry->summary_text, 1200))}});
        }
        json after = json::array();
        {
            auto st = TW_TRY(c.prepare(
                "SELECT kind,title,summary FROM attention_items WHERE kind IN ('email','commitment') "
                "AND observed_at BETWEEN ?1 AND ?1+4*3600 ORDER BY observed_at LIMIT 5"));
            TW_TRY(st.bind_all(activity_end));
            while (TW_TRY(st.step()))
                after.push_back({{"kind", TW_TRY(st.text(0))},
                                 {"title", TW_TRY(st.text(1))},
                                 {"summary", std::string(text::truncate_chars(TW_TRY(st.text(2)), 300))}});
        }
        doc["last_occurrence"] = {{"starts_at", s},
                                  {"starts_at_local", format_local_time(s)},
                                  {"ends_at", opt_int(previous->ends_at)},
                                  {"summary", previous->summary},
                                  {"evidence", std::string(text::truncate_chars(previous->evidence, 600))},
                                  {"activity_during", std::move(during)},
                                  {"observed_after", std::move(after)}};
        window_start = s;
    }

    // 10. The participants: profile and recent mentions.
    json people = json::array();
    const auto names = db::others(me, participants);
    for (std::size_t i = 0; i < names.size() && i < static_cast<std::size_t>(kPeople); ++i) {
        const auto& name = names[i];
        const std::string q = phrase(name);
        auto page = first_page_updated_by(TW_TRY(db::wiki_pages_for_listing(c, q, 1)), now);
        json mentions = json::array();
        if (sources.snapshot_candidates) {
            for (const auto& hit : TW_TRY(sources.snapshot_candidates(c, q, window_start - 86400, now, kMentions))) {
                if (hit.snapshot_id == source_id) continue;
                Result<void> err;
                const auto content = loaded_content(c, hit.snapshot_id, err).value_or("");
                TW_TRY(err);
                mentions.push_back({{"captured_at", hit.captured_at},
                                    {"app", hit.app},
                                    {"title", hit.window_title},
                                    {"url", hit.url ? json(*hit.url) : json()},
                                    {"excerpt", snippet_around(content, name)}});
            }
        }
        people.push_back({{"name", name},
                          {"profile", page ? memory_page_json(c, now, *page) : json()},
                          {"recent_mentions", std::move(mentions)}});
    }
    doc["people"] = std::move(people);
    doc["context_window"] = {{"since", window_start}, {"note", kWindowNote}};

    // 11. The meeting's work items pick the to-dos and promises.
    const auto terms = match_terms(participants, title, me);
    json packet = sources.meeting_work_packet ? TW_TRY(sources.meeting_work_packet(c, item_id, terms, now)) : json();
    const auto ids = work_item_ids(packet.is_object() && packet.contains("work") ? packet["work"] : json());

    // 12. To-dos.
    json todos = json::array();
    std::int64_t matching = 0;
    if (sources.report.open_todos) {
        todos = open_todos_in_work(TW_TRY(sources.report.open_todos(c)), ids);
        matching = count_matching_todos(todos, terms);
        rank_todos_by_terms(todos, terms);
        if (todos.size() > kTodos) todos.erase(todos.begin() + kTodos, todos.end());
    }
    doc["open_todos"] = std::move(todos);

    // 13. Promises.
    std::vector<db::PromiseRecord> promises;
    if (sources.report.list_open_promises)
        promises = promises_in_work(TW_TRY(sources.report.list_open_promises(c, "", false)), ids);
    if (sources.report.clip_promise_records)
        promises = sources.report.clip_promise_records(std::move(promises), kPromises);
    else if (promises.size() > kPromises)
        promises.resize(kPromises);
    doc["promises"] = server::promises_json(promises);

    // 14. The verdict.
    doc["work_context"] = std::move(packet);
    doc["target_item_id"] = std::string(item_id);
    doc["substance"] = context_substance(doc, matching, static_cast<std::int64_t>(promises.size()),
                                         sources.is_calendar_surface);
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::string> meeting_context(db::Db& db, const MeetingSources& sources, std::string_view item_id,
                                    std::int64_t now) {
    return db.scan([&](db::Connection& c) -> Result<std::string> {
        // One read transaction: the document reads one state of the store,
        // and its thousands of small lookups share one snapshot instead of
        // opening one each.
        auto tx = TW_TRY(db::Transaction::begin(c));
        return build_meeting_context(c, sources, item_id, now);
    });
}

std::string memory_query_of(std::string_view match_text) {
    // Only text between a pair of quotes is a phrase: the tail after an
    // unpaired quote is not one, and a phrase of nothing but spaces says
    // nothing to search for.
    std::vector<std::string> phrases;
    for (std::size_t i = 0; i < match_text.size(); ++i) {
        if (match_text[i] != '"') continue;
        std::string p;
        std::size_t j = i + 1;
        bool closed = false;
        for (; j < match_text.size(); ++j) {
            if (match_text[j] == '"') {
                if (j + 1 < match_text.size() && match_text[j + 1] == '"') {
                    p += '"';
                    ++j;
                    continue;
                }
                closed = true;
                break;
            }
            p += match_text[j];
        }
        i = j;
        if (!closed) break;
        auto lower = text::to_lower(text::trim_ws(p));
        if (!lower.empty() && std::find(phrases.begin(), phrases.end(), lower) == phrases.end())
            phrases.push_back(std::move(lower));
    }
    std::string out;
    for (const auto& p : phrases) out += (out.empty() ? "" : " ") + p;
    return out;
}

Result<std::string> prepare_meeting_brief(db::Db& db, const MeetingSources& sources, std::string_view item_id,
                                          bool test, std::int64_t now) {
    const std::string text = TW_TRY(meeting_context(db, sources, item_id, now));
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) return fail("the meeting context is not JSON", "parse");
    std::string title, participants;
    if (auto t = doc.find("target_event"); t != doc.end() && t->is_object()) {
        // A title or participants that is not a text reads as none, as every
        // other text of the document does.
        auto text_of = [&](const char* key) {
            auto v = t->find(key);
            return v != t->end() && v->is_string() ? v->get<std::string>() : std::string();
        };
        title = text_of("title");
        participants = text_of("participants");
    }
    const auto queries = event_search_queries(title, participants);
    const std::string query = queries.empty() ? std::string() : memory_query_of(queries.front());
    std::vector<CandidateRow> hits;
    if (sources.memory_search) {
        for (auto& h : TW_TRY(sources.memory_search(query, 12, now))) {
            if (h.captured_at > now) continue;
            hits.push_back(std::move(h));
            if (hits.size() == 6) break;
        }
    }
    return db.scan([&](db::Connection& c) {
        return attach_memory_retrieval(c, item_id, std::move(hits), query, std::move(doc), !test,
                                       sources.is_calendar_surface);
    });
}

Result<std::string> attach_memory_retrieval(db::Connection& c, std::string_view item_id,
                                            std::vector<CandidateRow> hits, std::string_view memory_query, json doc,
                                            bool require_substance, const CalendarSurfaceTest& is_calendar) {
    if (!doc.is_object()) doc = json::object();
    std::optional<std::int64_t> start;
    if (auto t = doc.find("target_event"); t != doc.end() && t->is_object())
        if (auto s = t->find("starts_at"); s != t->end() && s->is_number_integer() &&
                                           !(s->is_number_unsigned() && s->get<std::uint64_t>() > INT64_MAX))
            start = s->get<std::int64_t>();
    {
        auto st = TW_TRY(c.prepare(
            "SELECT EXISTS(SELECT 1 FROM attention_items WHERE item_id=?1 AND status='active' AND starts_at=?2 AND "
            "NOT (instr(lower(evidence),'appointment schedule:')>0 AND trim(participants)=''))"));
        TW_TRY(st.bind_all(item_id, start));
        if (!TW_TRY(st.step()) || TW_TRY(st.int64(0)) == 0) return fail("Meeting changed during preparation");
    }
    std::set<std::string> seen;
    std::vector<CandidateRow> fresh;
    for (auto& hit : hits) {
        Result<void> err;
        if (auto content = loaded_content(c, hit.snapshot_id, err)) hit.text = capture_excerpt(*content);
        TW_TRY(err);
        if (!seen.insert(hit.snapshot_id).second) continue;
        fresh.push_back(std::move(hit));
    }
    json merged = source_excerpts_json(fresh);
    if (auto old = doc.find("related_source_excerpts"); old != doc.end() && old->is_array()) {
        for (const auto& e : *old) {
            if (merged.size() >= kExcerpts) break;
            std::string key;
            if (e.is_object())
                if (auto id = e.find("snapshot_id"); id != e.end() && id->is_string()) key = id->get<std::string>();
            if (!seen.insert(key).second) continue;
            merged.push_back(e);
        }
    }
    doc["related_source_excerpts"] = merged;
    doc["memory_query"] = std::string(memory_query);
    doc["memory_retrieval"] = kMemoryRetrievalNote;

    auto& substance = doc["substance"];
    if (!substance.is_object()) substance = json::object();
    auto non_negative = [&](const char* key) -> std::optional<std::int64_t> {
        auto it = substance.find(key);
        if (it == substance.end() || !it->is_number_integer()) return std::nullopt;
        if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
        const auto v = it->get<std::int64_t>();
        return v < 0 ? std::nullopt : std::optional(v);
    };
    const std::int64_t old_sources = non_negative("sources").value_or(0);
    const std::int64_t sources = non_calendar_sources(merged, is_calendar);
    const auto old_score = non_negative("score");
    const std::int64_t base = old_score ? std::max<std::int64_t>(0, *old_score - old_sources) : 0;
    substance["sources"] = sources;
    substance["score"] = sources + base;

    if (sources + base == 0 && require_substance) {
        std::string title;
        if (auto t = doc.find("target_event"); t != doc.end() && t->is_object())
            if (auto s = t->find("title"); s != t->end() && s->is_string()) title = s->get<std::string>();
        meeting_context_log().info("attention: no meeting brief, nothing known beyond the calendar entry title={}", title);
        return fail(std::string(kNoSubstance) + ": nothing known beyond the calendar entry for '" + title + "'");
    }
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tarnwick::attention
