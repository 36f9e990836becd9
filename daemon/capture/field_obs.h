// Recent compose-field observations: what was in a message or text field and
// when, kept in memory (at most 200 records, none older than 15 minutes) so
// that send detection can tell that a composed message went out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/capture/frame.h"
#include "daemon/capture/spin_lock.h"

namespace tarnwick::capture {

// One sighting of the focused field's text.
struct FieldObservation {
    std::string app;
    std::string title;
    std::string snapshot;  // the snapshot id of the frame's content
    std::optional<std::string> site;
    // The compose text of the focused text field or area (at most 4,000
    // characters, "…" marking a cut); none for any other element.
    std::optional<std::string> field;
    // (thread key, field value) on a web messaging thread's page.
    std::optional<std::pair<std::string, std::string>> field_state;
    // The last 20,000 characters of the frame's content, shared by
    // consecutive sightings of the same snapshot and by every copy.
    std::shared_ptr<const std::string> content;
    std::int64_t first_ts = 0;
    std::int64_t last_ts = 0;
    // The focused element has a value of fewer than 4,000 characters.
    bool short_field = false;
};

// Terminal applications (direction marks removed, lower-cased).
bool is_terminal_app(std::string_view app);
// Editors and writing applications, whose fields are not observed.
bool is_writing_app(std::string_view app);

// The list of recent observations. Safe to use from any thread.
class FieldObservations {
public:
    // Appends or refreshes one observation for the frame (skipping terminals
    // and writing applications), then prunes by age and count with now = t.
    void observe_field(const CaptureFrame& frame, std::string_view snapshot, const std::optional<std::string>& site,
                       std::int64_t t);
    // Prunes with `now` and returns a copy of every remaining record, oldest
    // appended first; `content` is shared, not copied.
    std::vector<FieldObservation> snapshot_field_observations(std::int64_t now);

private:
    // Drops the records last seen more than 900 s before `now`, then all but
    // the newest 200. Runs under `lock_`.
    void prune_field_observations(std::int64_t now);

    SpinLock lock_;
    std::vector<FieldObservation> list_;
};

}  // namespace tarnwick::capture
