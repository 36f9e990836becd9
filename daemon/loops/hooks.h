// What the loop store needs of the rest of the daemon, handed in by the
// wiring: loose text matching of work records, reading a deadline from
// captured text, the work-admission filters, excerpts of long captures and
// the product analytics events. A filter left empty admits everything; an
// empty event sink drops the events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::loops {

using EventProps = std::vector<std::pair<std::string, std::string>>;

struct Hooks {
    // Lower-cased letters and digits, other runs one space (required).
    std::function<std::string(std::string_view)> fold;
    // The same quote in slightly different words (required).
    std::function<bool(std::string_view, std::string_view)> loosely_equal;
    // The deadline a quote names, read relative to when it was first seen.
    std::function<Result<std::optional<std::int64_t>>(db::Connection&, std::string_view snapshot_id,
                                                      std::string_view quote)>
        due_from_text;
    // Work admission: a refusal reason, or none when admitted.
    std::function<Result<std::optional<std::string>>(db::Connection&, std::string_view snapshot_id)> check_source;
    std::function<std::optional<std::string>(std::string_view title)> check_text;
    std::function<std::optional<std::string>(std::string_view title, std::string_view quote)> check_noise;
    std::function<Result<bool>(db::Connection&, std::string_view loop_id)> check_loop;
    // A part of `text` of at most `budget` characters around the terms found
    // (required).
    std::function<std::string(std::string_view text, const std::vector<std::string>& terms, std::size_t budget)> excerpt;
    std::function<void(std::string_view event, EventProps props)> telemetry;
    // Folds near-duplicate loops into one canonical loop; returns how many were folded.
    std::function<Result<std::int64_t>(db::Connection&, std::int64_t now)> fold_duplicates;

    void event(std::string_view name, EventProps props) const {
        if (telemetry) telemetry(name, std::move(props));
    }
};

}  // namespace tarnwick::loops
