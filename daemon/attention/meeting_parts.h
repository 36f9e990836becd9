// The pieces a meeting's context document is made of: the searches that
// find related captures, the cut of a capture's text, wiki facts and person
// profiles, the previous occurrence of a recurring meeting and how often it
// recurs, the terms and work items that pick the user's to-dos and promises,
// and the verdict whether anything is known beyond the calendar entry.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/settings/identity.h"
#include "daemon/db/promise_state.h"
#include "daemon/db/snapshot_hit.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/wiki.h"

namespace tarnwick::attention {

// One capture found by a full-text search, with its text.
using CandidateRow = db::SnapshotHit;

// The instant in the machine's zone: "2025-03-04 Tuesday 10:30 (UTC+01:00)";
// empty when the calendar cannot hold it.
std::string format_local_time(std::int64_t unix_s);
// "%Y-%m-%dT%H" of the local wall clock; none when the calendar cannot hold it.
std::optional<std::string> hour_period_key(std::int64_t unix_s);

// Text in double quotes with inner quotes doubled.
std::string phrase(std::string_view text);
// Up to three full-text queries: a name or address in the title's first
// parentheses, the whole title, and up to ten significant words of title and
// participants joined by OR.
std::vector<std::string> event_search_queries(std::string_view title, std::string_view participants);
// A text of at most 8000 characters whole, else its first 3000 and last 5000
// around an omission line.
std::string capture_excerpt(std::string_view text);
nlohmann::json source_excerpts_json(const std::vector<CandidateRow>& rows);

std::vector<db::WikiFact> facts_known_at(std::vector<db::WikiFact> facts, std::int64_t cutoff);
// Newest confirmed first (ties by id), each fact once.
void order_facts(std::vector<db::WikiFact>& facts);
nlohmann::json facts_json(const std::vector<db::WikiFact>& facts);
std::optional<db::WikiPage> first_page_updated_by(std::vector<db::WikiPage> pages, std::int64_t cutoff);
// Title, a 700-character summary and up to four facts known by the cutoff.
nlohmann::json memory_page_json(db::Connection& c, std::int64_t cutoff, const db::WikiPage& page);

// (recurrence, event_kind) of the item; a missing item is the no-row error.
Result<std::pair<std::string, std::string>> item_recurrence(db::Connection& c, std::string_view item_id);

struct PreviousOccurrence {
    std::int64_t starts_at = 0;
    std::optional<std::int64_t> ends_at;
    std::string summary;
    std::string evidence;
    std::string title;
};
// The newest similar-titled event that began more than 20 hours and less
// than 120 days before `start`.
Result<std::optional<PreviousOccurrence>> previous_occurrence(db::Connection& c, std::string_view title,
                                                              std::int64_t start);
// About 400 characters either side of the first case-insensitive occurrence
// of `needle` (the start of the text when absent), "…" where cut.
std::string snippet_around(std::string_view text, std::string_view needle);

enum class ObservedCadence { none = 0, daily = 1, weekly = 2 };
std::string_view cadence_name(ObservedCadence c);
// How similar-titled active or tentative events recur within two weeks
// either side of `moment`, judged by the gaps between their local days.
Result<ObservedCadence> observed_cadence(db::Connection& c, std::string_view title, std::int64_t moment);
// The same decision from local day numbers in start order.
ObservedCadence cadence_of_days(const std::vector<std::int64_t>& days);

// Participants (without the user) then title words, lower-cased, each of at
// least four characters.
std::vector<std::string> match_terms(std::string_view participants, std::string_view title,
                                     const identity::UserIdentity& me);
// The string ids of the objects of a work list.
std::set<std::string> work_item_ids(const nlohmann::json& work);
// To-do objects: the open ones whose "todo:<id>" is a work item.
nlohmann::json open_todos_in_work(const nlohmann::json& todos, const std::set<std::string>& ids);
std::int64_t count_matching_todos(const nlohmann::json& todos, const std::vector<std::string>& terms);
// Most terms first; equal weights keep their order.
void rank_todos_by_terms(nlohmann::json& todos, const std::vector<std::string>& terms);
std::vector<db::PromiseRecord> promises_in_work(std::vector<db::PromiseRecord> promises,
                                                const std::set<std::string>& ids);

inline constexpr std::string_view kSubstanceNote =
    "score 0 means nothing is known beyond the calendar entry; such a meeting gets no brief.";
// Whether a source excerpt comes from a calendar (the calendar module's rule).
using CalendarSurfaceTest = std::function<bool(const nlohmann::json& excerpt)>;
// How many entries of the array are not calendar surfaces (all when no test).
std::int64_t non_calendar_sources(const nlohmann::json& excerpts, const CalendarSurfaceTest& is_calendar);
// How much the finished document knows beyond the calendar entry.
nlohmann::json context_substance(const nlohmann::json& doc, std::int64_t matching_todos, std::int64_t promises,
                                 const CalendarSurfaceTest& is_calendar);

}  // namespace tarnwick::attention
