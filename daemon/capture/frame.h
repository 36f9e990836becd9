// One reading of the foreground window and the process-wide slot that keeps
// the latest accepted one for other readers (clipboard attribution, live
// routes).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::capture {

// The element that has keyboard focus.
struct FocusedElement {
    std::string name;
    std::string role;
    std::vector<std::string> ancestor_path;  // outermost first, at most three
    std::optional<std::string> text_near_cursor;
    std::optional<std::string> field_value;  // never set for password fields
    bool operator==(const FocusedElement&) const = default;
};

struct CaptureFrame {
    std::string app;
    std::string title;
    std::string content;
    std::optional<std::string> url;
    std::optional<FocusedElement> focused;
    std::chrono::system_clock::time_point captured_at;
    bool operator==(const CaptureFrame&) const = default;
};

// Replaces the latest frame. Only frames that passed the pause, capture
// window, blacklist and private-window tests, already redacted, go here.
void set_latest_frame(const CaptureFrame& frame);
void clear_latest_frame();
// A copy of the latest frame when it was captured at most `max_age` before
// `now` (a frame from the future counts as fresh).
std::optional<CaptureFrame> latest_frame_if_fresh(std::chrono::system_clock::time_point now,
                                                  std::chrono::seconds max_age);

// Whether the application name is a known web browser (lower-cased, ".exe"
// or ".app" cut, trailing white space trimmed).
bool is_browser_app(std::string_view app);

}  // namespace tarnwick::capture
