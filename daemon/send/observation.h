// One sighting of a compose field as send detection reads it: capture keeps
// the list of recent sightings and the wiring hands a copy to each pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::db {
class Db;
}

namespace tarnwick::send {

struct Observation {
    std::string app;
    std::string title;
    std::string snapshot_id;
    std::optional<std::string> domain;
    // Text of the focused compose field, at most 4,000 characters; absent when
    // the focused element is not a compose field.
    std::optional<std::string> compose_text;
    // The compose text was read whole.
    bool compose_complete = false;
    // (thread key, field text) of a chat thread's message field.
    std::optional<std::pair<std::string, std::string>> field;
    // The captured window text (its last 20,000 characters); never null.
    std::shared_ptr<const std::string> page_text = std::make_shared<const std::string>();
    std::int64_t first_seen = 0;
    std::int64_t last_seen = 0;
};

// A copy of the recent sightings at `now`, oldest first.
using ObservationSource = std::function<std::vector<Observation>(std::int64_t now)>;

// The message body of a captured window text (learned boilerplate removed),
// or none: (app, domain, title, text).
using BodyLookup = std::function<std::optional<std::string>(const std::string&, const std::optional<std::string>&,
                                                            const std::string&, const std::string&)>;
// The same with the database the learned dictionaries are read from.
using BodyForText = std::function<std::optional<std::string>(db::Db&, const std::string&,
                                                             const std::optional<std::string>&, const std::string&,
                                                             const std::string&)>;

}  // namespace tarnwick::send
