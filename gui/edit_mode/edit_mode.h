// Edit mode: a small pad at the field the user types in, in another
// program, where they type what to do with the text ("shorter", "answer in
// French"). Opening reads the focused field and places the pad below it (or
// above when there is no room); a submitted instruction hands the keyboard
// back to that program, waits until the field holds the focus again, and
// rewrites the field with the instruction; the pad then closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/workers.h"
#include "gui/client/inline_calls.h"
#include "gui/commands/window_control.h"

namespace tarnwick::gui::edit_mode {

inline constexpr const char* kPadLabel = "caret-edit";
inline constexpr int kPadWidth = 340;  // logical pixels
inline constexpr int kPadHeight = 44;

struct EditSession {
    std::optional<client::FieldRect> field_rect;
    std::string selected_text;
    std::uint64_t generation = 0;
    std::optional<NativeWindow> target_window;
    std::int32_t pid = 0;
    bool run_in_flight = false;
};

// The pad's top-left corner (physical pixels) for a field on a monitor's
// work area: below the field, or above it when below has no room, kept
// inside the work area. `scale` multiplies the logical sizes.
ScreenPoint pad_position(const client::FieldRect& field, const ScreenRect& work_area, double scale);

// The reason a close from the pad's page is logged under: one of "esc",
// "blur", "timeout", "quib_click", "option_tap", "empty_enter" as given,
// "webview" for any other.
std::string page_close_reason(std::string_view given);

struct EditDeps {
    std::function<WindowControl*()> windows;
    // Makes the hidden pad window (on the main thread); false when it cannot.
    std::function<bool()> create_window;
    std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
    std::function<client::ClientResult<client::InlineRead>()> read_field;
    std::function<void(std::uint64_t target)> release_target;
    // The process whose field holds the keyboard focus now (0: none), and
    // that field's rectangle when the read did not give it.
    std::function<std::int32_t()> focused_pid;
    std::function<std::optional<client::FieldRect>()> focused_rect;
    // Rewrites the focused field with the instruction; false when it failed.
    std::function<bool(const std::string& instruction)> run_edit;
    std::function<void(const std::string& text)> notify;
    std::function<void(const std::string& name, const nlohmann::json& props)> analytics;
    Workers* workers = nullptr;
};

class EditMode {
public:
    explicit EditMode(EditDeps deps) : d_(std::move(deps)) {}

    // Reads the focused field and shows the pad at it (on a worker).
    void open(const std::string& trigger);
    bool is_open() const;
    // The page's commands.
    void mark_page_ready();
    void set_content_height(double logical);
    Result<void> submit(const std::string& instruction, const std::string& source);
    void close(const std::string& reason);
    // A tap of the rewrite key while the pad is open: the pad's Enter (its
    // page sends the instruction, or closes an empty pad); a pad whose page
    // is not ready yet closes. Nothing without a pad.
    void tap_as_enter();

private:
    void open_now(const std::string& trigger);
    void show_pad(std::uint64_t generation);
    void finish(std::uint64_t generation, bool ok);

    EditDeps d_;
    mutable std::mutex mu_;
    std::optional<EditSession> session_;
    std::optional<nlohmann::json> pending_init_;
    std::atomic<bool> page_ready_{false};
    std::atomic<std::uint64_t> next_generation_{1};
    std::optional<std::chrono::steady_clock::time_point> failure_notice_at_;
};

}  // namespace tarnwick::gui::edit_mode
