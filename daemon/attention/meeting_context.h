// The meeting context: before a brief is written for an upcoming calendar
// event, everything the daemon knows about it goes into one JSON document
// for the model (the event in UTC and local time, related captures, wiki
// pages and facts, the previous occurrence, the participants, the user's
// to-dos and promises for it, and whether anything is known beyond the
// calendar entry). Memory search hits are merged in afterwards. Both only
// read the database.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/settings/identity.h"
#include "daemon/attention/meeting_parts.h"
#include "daemon/attention/report.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::attention {

inline constexpr std::string_view kTimeNote =
    "starts_at_local, ends_at_local and now_local are already in the user's current time zone; quote them as given.";
inline constexpr std::string_view kWindowNote =
    "recent_mentions and last_occurrence are observed screen memory since the previous occurrence (or two weeks); not "
    "a complete record.";
inline constexpr std::string_view kMemoryRetrievalNote =
    "Shared chat memory search plus dated wiki/fact context. History is not a confirmed meeting agenda. Read source "
    "attribution; names in sidebars do not identify a message author.";

// What the meeting context reads of other subsystems. Filled by the wiring.
struct MeetingSources {
    ReportSources report;
    // Captures matching a full-text query, captured in [from, to), best first.
    std::function<Result<std::vector<CandidateRow>>(db::Connection&, std::string_view match, std::int64_t from,
                                                    std::int64_t to, std::int64_t limit)>
        snapshot_candidates;
    // The meeting's work packet (its "work" array lists the relevant work
    // items by id). Empty while the daemon has no work view: the packet is
    // null and no to-do or promise is tied to the meeting.
    std::function<Result<nlohmann::json>(db::Connection&, std::string_view item_id,
                                         const std::vector<std::string>& terms, std::int64_t now)>
        meeting_work_packet;
    CalendarSurfaceTest is_calendar_surface;
    // The user's names and addresses; empty: read from the identity file.
    std::function<identity::UserIdentity()> identity;
    // The memory search of a brief: hits for a query, best first. Empty: a
    // brief is prepared without memory hits.
    std::function<Result<std::vector<CandidateRow>>(std::string_view query, std::size_t limit, std::int64_t now)>
        memory_search;
};

// The document for an active event that starts after `now`, as compact JSON
// text; any other item fails with the no-row error.
Result<std::string> build_meeting_context(db::Connection& c, const MeetingSources& sources, std::string_view item_id,
                                          std::int64_t now);
// The same on one scan connection of the pool.
Result<std::string> meeting_context(db::Db& db, const MeetingSources& sources, std::string_view item_id,
                                    std::int64_t now);

// The refusal's first word, by which callers tell it from a failure.
inline constexpr std::string_view kNoSubstance = "no_substance";

// Merges memory search hits into the document (hits first, each with a fresh
// excerpt of its capture; earlier excerpts fill up to eight), records the
// query and recounts the sources. Fails with "Meeting changed during
// preparation" when the item no longer starts then or is no longer active,
// and with the no_substance refusal when nothing is known and substance is
// required.
Result<std::string> attach_memory_retrieval(db::Connection& c, std::string_view item_id,
                                            std::vector<CandidateRow> hits, std::string_view memory_query,
                                            nlohmann::json doc, bool require_substance,
                                            const CalendarSurfaceTest& is_calendar);

// The lower-cased distinct phrases of a full-text query, joined by spaces.
std::string memory_query_of(std::string_view match_text);

// What a meeting brief is written from: the meeting context with the
// memory search hits of the meeting merged in. A test brief is prepared even
// when nothing is known.
Result<std::string> prepare_meeting_brief(db::Db& db, const MeetingSources& sources, std::string_view item_id,
                                          bool test, std::int64_t now);

}  // namespace tarnwick::attention
