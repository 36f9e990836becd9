// When was a phrase first written, and which instant does it name as a
// deadline: "by Friday" in a message first seen on a Monday means that
// week's Friday, even when the loop quoting it is written days later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace date {
class time_zone;
}
namespace tarnwick::db {
class Connection;
}

namespace tarnwick::search {

// The deadline `term` names, as Unix seconds, read relative to the earliest
// capture (within the snapshot's domain, else its application) whose text
// holds the whole term. A date without a time is 23:59:00 local time. None
// when the snapshot is unknown, the term names no date, or the local time
// does not exist; database errors are returned.
Result<std::optional<std::int64_t>> fts_dates_for_term(db::Connection& c, std::string_view snapshot_id,
                                                       std::string_view term);
// The FTS5 phrase searched for a term: its words (runs of letters and
// digits), without the first and last when there are four or more, at most
// eight, quoted.
std::string fts_term_phrase(std::string_view term);

// The same in a given time zone instead of the machine's.
Result<std::optional<std::int64_t>> fts_dates_for_term(db::Connection& c, std::string_view snapshot_id,
                                                       std::string_view term, const date::time_zone& zone);

}  // namespace tarnwick::search
