// What the test-control routes share: reading query parameters, the time
// stamp of an action, the rings of recorded entries read by sequence number,
// the guide window's clicks and choices, and the guide window's state.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "gui/commands/window_control.h"

namespace tarnwick::gui::e2e {

// The value of the first `name=value` pair of the query, unchanged (neither
// percent escapes nor '+' are decoded); pairs without '=' are skipped.
std::optional<std::string_view> query_param(std::string_view query, std::string_view name);
// The parameter as an unsigned decimal (one leading '+'); 0 when it is
// missing, empty, not all digits, or does not fit in 64 bits.
std::uint64_t query_u64(std::string_view query, std::string_view name);

// Milliseconds since 1970 by the system clock; 0 before then.
std::uint64_t now_ms();

// The entries of `ring`, oldest first, that are objects whose "seq" is an
// unsigned integer greater than `since`.
nlohmann::json entries_since(const std::deque<nlohmann::json>& ring, std::uint64_t since);

// A ring of JSON entries that a feature records in test mode and the
// harness reads by sequence number; each entry gets the next "seq".
class Ring {
public:
    explicit Ring(std::size_t capacity) : capacity_(capacity) {}
    // Records `entry` (an object) with "seq" set; returns that number.
    std::uint64_t record(nlohmann::json entry);
    nlohmann::json since(std::uint64_t since) const;
    std::uint64_t last_seq() const;

private:
    std::size_t capacity_;
    mutable Mutex mu_;
    std::deque<nlohmann::json> entries_ GUARDED_BY(mu_);
    std::uint64_t seq_ GUARDED_BY(mu_) = 0;
};

// The clicks and choices made in the onboarding guide during a test run,
// oldest first; only ever appended to.
class GuideEvents {
public:
    // `payload` is kept as JSON; a text that does not parse is kept as null.
    void record(const std::string& event, const nlohmann::json& payload);
    void record_text(const std::string& event, std::string_view payload_text);
    nlohmann::json copy() const;

private:
    mutable Mutex mu_;
    nlohmann::json events_ GUARDED_BY(mu_) = nlohmann::json::array();
};

// What the guide's state reads of its window.
struct GuideWindow {
    std::function<bool()> exists;
    std::function<Result<int>()> scale_factor;
    std::function<Result<ScreenRect>()> frame;  // physical pixels
    std::function<std::optional<bool>()> visible;
};

// {"frame": null or {"visible", "x", "y", "w", "h" (logical), "web": null},
//  "presses": the recorded guide events}.
nlohmann::json guide_state(const GuideWindow& window, const GuideEvents& events);

// The "attachment" text of an /aquarium/open body; nothing otherwise.
std::optional<std::string> attachment_from_body(const nlohmann::json& body);

}  // namespace tarnwick::gui::e2e
