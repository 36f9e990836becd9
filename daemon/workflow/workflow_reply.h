// The records of the workflow recorder's model reply: one proposed skill
// with its sections, read leniently from the reply's JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::workflow {

struct Section {
    std::string heading;
    std::vector<std::string> items;
};

struct Proposal {
    std::string name;
    std::string excerpt;
    std::vector<std::string> apps;
    std::string frequency_label;
    double confidence = 0.0;
    std::vector<Section> body;
};

// Reads one JSON value (an object, or an array in field order) into a
// Proposal. Missing optional fields take defaults; a missing name or
// heading, a wrong type, a duplicate key or trailing text is an error.
Result<Proposal> read_proposal(std::string_view text);

// One entry of a recording's timeline: a reference (by position in the
// recording's lists) to a captured snapshot, timed in seconds, or to a
// recorded event, timed in milliseconds.
struct TimelineEntry {
    enum class Kind { snapshot, event };
    Kind kind;
    std::size_t index;
    std::int64_t time;  // captured_at for a snapshot, ts_ms for an event

    static TimelineEntry snapshot(std::size_t index, std::int64_t captured_at) {
        return {Kind::snapshot, index, captured_at};
    }
    static TimelineEntry event(std::size_t index, std::int64_t ts_ms) { return {Kind::event, index, ts_ms}; }
    // The sort time in milliseconds (saturating for absurd capture times).
    std::int64_t sort_ms() const;
    bool operator==(const TimelineEntry&) const = default;
};

// Oldest first; entries with equal times keep their order.
void order_timeline(std::vector<TimelineEntry>& entries);

}  // namespace tarnwick::workflow
