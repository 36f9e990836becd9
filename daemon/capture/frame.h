// One reading of the foreground window and the slot that keeps the latest
// accepted one for other readers (clipboard attribution, live routes, inline
// field access).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/capture/spin_lock.h"

namespace tarnwick::capture {

// The element that has keyboard focus.
struct FocusedElement {
    std::string name;
    std::string role;
    std::vector<std::string> ancestor_path;  // outermost first, at most three
    std::optional<std::string> text_near_cursor;
    std::optional<std::string> field_value;  // never set for password fields
    // The field's whole text as read, with its caret and selection length
    // in UTF-16 units when it has a caret. field_value and text_near_cursor
    // are cut from it only once it is masked (cut_field_excerpts): a cut
    // taken first can split a secret's label from its value, and the value
    // then escapes the masking. Cleared by the cut; never stored.
    struct RawText {
        std::string text;
        std::optional<std::pair<std::size_t, std::size_t>> caret;
        bool operator==(const RawText&) const = default;
    };
    std::optional<RawText> raw;
    bool operator==(const FocusedElement&) const = default;
};

struct CaptureFrame {
    std::string app;
    std::string title;
    std::string content;
    std::optional<std::string> url;
    std::optional<FocusedElement> focused;
    std::chrono::system_clock::time_point captured_at;
    // A window of a browser started private as a whole: only its program
    // is named, nothing else of it is read, and it is never kept.
    bool private_window = false;
    bool operator==(const CaptureFrame&) const = default;
};

// The latest frame the capture accepted. Only frames that passed the pause,
// capture window, blacklist and private-window tests, already redacted, go
// here. Safe to use from any thread.
class LatestFrame {
public:
    void set(const CaptureFrame& frame);
    void clear();
    // A copy of the latest frame when it was captured at most `max_age`
    // before `now` (a frame from the future counts as fresh).
    std::optional<CaptureFrame> if_fresh(std::chrono::system_clock::time_point now,
                                         std::chrono::seconds max_age) const;

private:
    mutable SpinLock lock_;
    std::optional<CaptureFrame> slot_;
};

// Whether the application name is a known web browser (lower-cased, ".exe"
// or ".app" cut, trailing white space trimmed).
bool is_browser_app(std::string_view app);

}  // namespace tarnwick::capture
