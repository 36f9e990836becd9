// What became of each inline output. The verdict pass judges fresh outputs
// "kept", "edited", "reverted" or "unseen" from what the same application
// showed afterwards and feeds the verdict back into the style notes shown for
// the output; the survival pass follows kept outputs until they were sent,
// survived, were trimmed or were gone; a one-time start-up repair fixes
// verdicts stored by older rules. All of them run on a blocking thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarnwick::db {
class Connection;
class Db;
}  // namespace tarnwick::db

namespace tarnwick::outcome {

// Where analytics events go (the wiring fills it from the daemon's client;
// empty: events are dropped).
using EventProperties = std::vector<std::pair<std::string, std::string>>;
using EventSink = std::function<void(std::string_view event, EventProperties properties)>;

inline constexpr std::int64_t kVerdictVersion = 4;
inline constexpr std::string_view kRepairMarker = "inline_verdict_repair_v1";

// The contents of `app`'s snapshots (the name compared without regard to
// ASCII case) last seen in (after, until], oldest first,
// at most 120; with a site only those whose page address has that host (all
// of them when none in the window has an address).
Result<std::vector<std::string>> later_observations(db::Connection& c, std::string_view app,
                                                    const std::optional<std::string>& site, std::int64_t after,
                                                    std::int64_t until);

// Host part of an address: scheme, path, query and fragment removed, a
// lower-case "www." prefix dropped; case and port kept.
std::string url_host(std::string_view url);

// The verdict of a scored output: "kept", "edited" or "reverted". `max_sim`
// is computed only for outputs of 80 characters or more.
std::string_view verdict_for(double score, std::size_t trimmed_chars, const std::function<double()>& max_sim);

// Analytics buckets of the "inline_outcome" event.
std::string_view score_bucket(std::optional<double> score);
std::string_view output_chars_bucket(std::size_t chars);
std::string_view latency_bucket(std::optional<std::int64_t> ms);

// Judges up to 50 unchecked outputs between 3 minutes and 7 days old;
// returns how many verdicts were stored.
Result<std::size_t> verdict_pass(db::Db& db, std::int64_t now, const EventSink& events = {});
// Settles the survival of up to 50 kept outputs with a send and 50 without;
// returns how many were settled.
Result<std::size_t> survival_pass(db::Db& db, std::int64_t now, const EventSink& events = {});
// Once per database: "reverted" with a send becomes "kept", "reverted" in a
// terminal becomes "unseen". None when already applied, else the two counts.
Result<std::optional<std::pair<std::int64_t, std::int64_t>>> verdict_retro_repair(db::Db& db, std::int64_t now);

struct PassResult {
    Result<std::size_t> verdicts;
    Result<std::size_t> survivals;
};
// The stated-rule decay sweep the wiring runs after each pass, with the
// pass's time (it lives with the style notes).
using DecaySweep = std::function<void(std::int64_t now)>;

// One outcome pass: verdicts, survival, then the decay sweep, whatever the
// two passes returned.
PassResult run_pass(db::Db& db, std::int64_t now, const EventSink& events = {}, const DecaySweep& sweep = {});

}  // namespace tarnwick::outcome
