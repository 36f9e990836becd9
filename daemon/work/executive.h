// The executive packet: the read-only picture of the user's work at one
// moment (open obligations with the user's settings laid over them, dated
// calendar occurrences backed by the screen text they were read from, the
// latest closed records, how far attention extraction has caught up) that the
// assistant and the proactive briefs read. Built afresh from the database on
// each call; writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace date {
class time_zone;
}

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::executive {

// One fixed instruction shared by every document built from the packet.
extern const char* const kGrounding;
extern const char* const kCoverage;

// What the obligations list needs of the open-loop store, filled by the
// wiring.
struct WorkServices {
    // The JSON view of an item's work settings (sorted keys: deferred_until,
    // due_at, due_cleared, note, owner, priority); the default record for an
    // item the user never touched.
    std::function<Result<nlohmann::json>(db::Connection&, std::string_view item_id)> settings;
    // The revision stamp of a manual to-do.
    std::function<Result<std::int64_t>(db::Connection&, std::int64_t todo_id)> todo_revision;
    // The admission check of a tracked loop: a refusal reason, or none.
    std::function<Result<std::optional<std::string>>(db::Connection&, std::string_view loop_id)> loop_refusal;
};

// Characters (Unicode scalar values) from `start`, at most `count`.
std::string substring_chars(std::string_view text, std::size_t start, std::size_t count);

// At most `budget` characters of `text`, placed so that the first term found
// (exactly first, then in any letter case) has a quarter of the budget of
// context before it.
std::string excerpt_around_terms(std::string_view text, const std::vector<std::string>& terms, std::size_t budget);

// RFC 3339 in the zone's offset at that instant ("+00:00" for UTC); empty
// when the instant has no calendar date.
std::string local_rfc3339(std::int64_t unix_s, const date::time_zone& zone);
// The local calendar date "%Y-%m-%d", or none.
std::optional<std::string> local_date(std::int64_t unix_s, const date::time_zone& zone);
// A due time: the bare local date when it falls at 23:59:00 local, else
// RFC 3339; empty when out of range.
std::string format_due_local(std::int64_t unix_s, const date::time_zone& zone);

// The time-zone caveat of a dated event, or none.
std::optional<std::string> zone_warning(std::string_view zone_source, std::optional<std::int64_t> zone_offset_s,
                                        std::int64_t starts_at, const date::time_zone& zone);

struct Todo {
    std::int64_t todo_id = 0;
    std::string text;
    bool done = false;
    std::string source;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> completed_at;
};
// Every open to-do newest first, then at most `done_limit` done ones, most
// recently completed first.
Result<std::vector<Todo>> list_todos(db::Connection& c, std::int64_t done_limit);

// The open, done and dismissed loops and the manual to-dos, settings laid
// over them, sorted most pressing first, at most max(1, min(limit, 100)).
Result<std::vector<nlohmann::json>> list_obligations(db::Connection& c, const WorkServices& services,
                                                     std::string_view query, std::int64_t now, std::size_t limit,
                                                     const date::time_zone& zone);

Result<nlohmann::json> build_packet(db::Connection& c, const WorkServices& services, std::string_view query,
                                    std::int64_t now, std::size_t limit, const date::time_zone& zone);
// The same in the machine's time zone.
Result<nlohmann::json> build_packet(db::Connection& c, const WorkServices& services, std::string_view query,
                                    std::int64_t now, std::size_t limit);

// The state a nudge built from a packet keeps: its selection, every snapshot
// id it references, and version records of its work items and events.
nlohmann::json packet_state(const nlohmann::json& packet);

}  // namespace tarnwick::executive
