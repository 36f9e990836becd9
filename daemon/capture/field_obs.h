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

struct FieldObservation {
    std::string app;
    std::string title;
    std::string snapshot_id;
    std::optional<std::string> site;
    std::optional<std::string> compose_text;
    std::optional<std::pair<std::string, std::string>> thread;  // (thread key, field value)
    std::shared_ptr<const std::string> shared_text;
    std::int64_t first_seen = 0;
    std::int64_t last_seen = 0;
    bool short_value = false;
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
    void observe(const CaptureFrame& frame, std::string_view snapshot_id, const std::optional<std::string>& site,
                 std::int64_t t);
    // Prunes with `now` and returns a copy of every remaining record.
    std::vector<FieldObservation> snapshot(std::int64_t now);

private:
    SpinLock lock_;
    std::vector<FieldObservation> list_;
};

}  // namespace tarnwick::capture
