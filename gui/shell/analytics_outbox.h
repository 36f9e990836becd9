// The analytics outbox: events that could not be delivered when they
// happened, kept in "telemetry-outbox.jsonl" (one compact JSON envelope per
// line, oldest first) in the analytics data folder until a later send gets
// through.
//
// What is kept is bounded: at most 500 events and 512 KiB in all (the oldest
// go first), no event above 16 KiB, nothing older than 7 days. A kept event
// holds no text the user wrote: string properties longer than 200 bytes and
// the properties that name a text are replaced by a marker before the event
// touches the disk. The file is the user's alone (mode 0600) and is always
// replaced whole, through "telemetry-outbox.jsonl.tmp" and a rename.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tarnwick::gui::analytics {

inline constexpr std::size_t kOutboxMaxEvents = 500;
inline constexpr std::size_t kOutboxMaxBytes = 512 * 1024;
inline constexpr std::size_t kOutboxMaxEventBytes = 16 * 1024;
inline constexpr std::chrono::seconds kOutboxMaxAge{604800};
// Strings of a kept event longer than this are withheld.
inline constexpr std::size_t kOutboxMaxString = 200;

inline constexpr const char* kOutboxFile = "telemetry-outbox.jsonl";

// "2026-01-02T03:04:05.678+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
// An RFC 3339 date-time ("T" or a space between date and time, optional
// fraction, "Z" or a numeric offset); nothing when the text is not one.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// The copy of `envelope` that goes into the outbox: `properties.telemetry_queued`
// true, `timestamp` the capture time, and its texts withheld (see above).
nlohmann::json queued_copy(const nlohmann::json& envelope, std::chrono::system_clock::time_point captured);

// The envelopes of the file that still count, in file order: a JSON object
// with a string `uuid` and a `timestamp` that parses and is at most 7 days
// old (a future one counts). A missing or unreadable file, or one that is
// not UTF-8, reads as empty; bad lines are left out silently.
std::vector<nlohmann::json> read_outbox(const std::filesystem::path& file, std::chrono::system_clock::time_point now);

// Replaces the file with `events`, or deletes it when there are none (a
// missing file is no error).
Result<void> write_outbox(const std::filesystem::path& file, const std::vector<nlohmann::json>& events);

// Appends `event` and drops the oldest events until the bounds hold; an
// event larger than the per-event bound is not appended (false).
bool append_bounded(std::vector<nlohmann::json>& events, nlohmann::json event);

}  // namespace tarnwick::gui::analytics
