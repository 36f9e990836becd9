// Edit mode: a small pad at the field the user types in, in another
// program, where they type what to do with the text ("shorter", "answer in
// French"). Opening reads the focused field and places the pad below it (or
// above when there is no room); a submitted instruction hands the keyboard
// back to that program, waits until the field holds the focus again, and
// rewrites the field with the instruction; the pad then takes the keyboard
// again for the next instruction and stays until the user closes it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "base/workers.h"
#include "gui/client/inline_calls.h"
#include "gui/commands/window_control.h"
#include "gui/inline/rewrite_session.h"

namespace tarnwick::gui::edit_mode {

inline constexpr const char* kPadLabel = "caret-edit";
inline constexpr const char* kTankLabel = "caret-edit-tank";
inline constexpr int kPadWidth = 340;  // logical pixels
inline constexpr int kPadHeight = 44;
inline constexpr int kPadMaxHeight = 320;
// The tank beside the pad, where a small quib wanders while the pad is open.
inline constexpr int kTankWidth = 96;  // logical pixels
inline constexpr int kTankHeight = 44;
inline constexpr int kTankGap = 8;

struct EditSession {
    std::optional<client::FieldRect> field_rect;
    // The field the daemon holds for this session; let go at the close.
    std::optional<std::uint64_t> target_id;
    std::string selected_text;
    std::uint64_t generation = 0;
    std::optional<NativeWindow> target_window;
    std::uint64_t field_chars = 0;
    std::int32_t pid = 0, frontmost_pid = 0;
    bool run_in_flight = false;
};

// Where the pad goes (physical pixels) and whether it grows upwards when its
// page asks for more height: below the field, above it, at the caret, else
// inside the top of the field; without a field beside the pointer.
struct PadPlacement {
    ScreenPoint at;
    bool grows_up = false;
};
PadPlacement place_pad(const std::optional<client::FieldRect>& field, const std::optional<client::OverlayAnchor>& anchor,
                       const std::optional<ScreenPoint>& pointer, const ScreenRect& work_area, double scale);

// Where the tank goes beside the pad `pad` (physical pixels): to its right,
// its top level with the pad's, or to its left when the work area has no
// room on the right.
ScreenRect tank_frame(const ScreenRect& pad, const ScreenRect& work_area, double scale);

// The pad's frame once its page asks for `logical` pixels of height: kept
// between 44 and 320 logical pixels and inside the work area, growing
// upwards with its bottom edge fixed when `grows_up`. Nothing when the
// height stays (within a pixel) as it is.
std::optional<ScreenRect> grown_pad_frame(const ScreenRect& pad, double logical, double scale, bool grows_up,
                                          const std::optional<ScreenRect>& work_area);

// The reason a close from the pad's page is logged under: one of "esc",
// "blur", "timeout", "quib_click", "option_tap", "empty_enter" as given,
// "webview" for any other.
std::string page_close_reason(std::string_view given);

// The end of an edit run's rewrite: whether it failed, and the sentence the
// user is shown for it (none for a cancel).
struct EditOutcome {
    bool failed = false;
    std::optional<std::string> text;
};

struct FieldGeometry {
    std::optional<client::FieldRect> elem_rect, caret_rect;
};

struct EditTimings {
    // The waits before each look at whether the field's program has the
    // keyboard back.
    std::array<std::chrono::milliseconds, 12> focus_probes{
        std::chrono::milliseconds(0),   std::chrono::milliseconds(40),  std::chrono::milliseconds(60),
        std::chrono::milliseconds(80),  std::chrono::milliseconds(100), std::chrono::milliseconds(120),
        std::chrono::milliseconds(120), std::chrono::milliseconds(120), std::chrono::milliseconds(120),
        std::chrono::milliseconds(120), std::chrono::milliseconds(240), std::chrono::milliseconds(240)};
    std::chrono::milliseconds own_window_retry{150};
    std::chrono::milliseconds no_daemon_pause{400};
    std::chrono::milliseconds after_run{250};
    std::chrono::milliseconds follow_pass{120};
    std::chrono::milliseconds hide_after_close{480};
};

struct EditDeps {
    std::function<WindowControl*()> windows;
    // Makes the hidden pad window (on the main thread); false when it cannot.
    std::function<bool()> create_window;
    // The same for the tank window; a pad without a tank works as well.
    std::function<bool()> create_tank_window;
    // Whether a window of this program is on screen.
    std::function<bool(const std::string& label)> window_visible;
    std::function<void(const std::string& label, const std::string& event, const nlohmann::json& payload)> emit;
    // An event the page takes only after every key typed into the window
    // before it (the key's tap that sends what the pad holds).
    std::function<void(const std::string& label, const std::string& event, const nlohmann::json& payload)>
        emit_behind_keys;
    std::function<client::ClientResult<client::InlineRead>()> read_field;
    // Lets a held field go (in the background; nobody waits for it).
    std::function<void(std::uint64_t target)> release_target;
    // What holds the keyboard focus now, and where a held field or the
    // focused field of a process is.
    std::function<client::ClientResult<client::FocusedField>()> read_focus;
    // Whether the settings and a daemon client can be had now; without them
    // the run pauses instead of asking for the focus.
    std::function<bool()> daemon_reachable;
    std::function<client::ClientResult<client::TargetFrame>(std::uint64_t target)> target_frame;
    std::function<client::ClientResult<FieldGeometry>(std::int32_t pid)> focus_frame;
    // Cancels the running rewrites of a process; true when one was.
    std::function<bool(std::int32_t pid)> cancel_by_pid;
    // The process owning a top-level window, and the first visible
    // top-level window of a process.
    std::function<std::optional<std::int32_t>(NativeWindow)> window_pid;
    std::function<std::optional<NativeWindow>(std::int32_t pid)> window_of_pid;
    // The correction lines and the prior attempts known for the field.
    std::function<std::pair<int, int>(const client::InlineRead&)> pad_counts;
    // Rewrites the focused field as the request asks, to its end.
    std::function<EditOutcome(const inline_rewrite::EditRequest&)> run_edit;
    // The caret sounds: an edit run started, and ended (delivered or not).
    std::function<void()> cue_start;
    std::function<void(bool delivered)> cue_finish;
    // The sentence for a failed field read (empty: nothing is shown).
    std::function<std::string(const client::ClientError&)> failure_text;
    // True on a session without key state (Wayland): the pad is opened by
    // the user's desktop shortcut, and its texts say so instead of naming
    // a double-tap that cannot reach the program there.
    std::function<bool()> keys_unseen;
    std::function<void(const std::string& text)> notify;
    std::function<void(const std::string& name, const nlohmann::json& props)> analytics;
    Workers* workers = nullptr;
    std::int32_t own_pid = 0;
    EditTimings timings;
};

class EditMode {
public:
    explicit EditMode(EditDeps deps) : d_(std::move(deps)) {}

    // Reads the focused field and shows the pad at it (on a worker).
    void open(const std::string& trigger);
    bool is_open() const;
    // The open session's number; none without a session.
    std::optional<std::uint64_t> generation() const;
    // The pages' commands.
    void mark_page_ready();
    bool page_ready() const { return page_ready_.load(); }
    void mark_tank_ready();
    bool tank_ready() const { return tank_ready_.load(); }
    void set_content_height(double logical);
    void set_glass_appearance(bool dark);
    // Starts an edit run with the instruction; false for an empty one, no
    // session, a session other than `expected` or a run under way.
    bool submit(const std::string& instruction, const std::string& source,
                std::optional<std::uint64_t> expected = std::nullopt);
    void close(const std::string& reason);
    // A tap of the rewrite key or the chord while the pad is open: the pad's
    // Enter (its page sends the instruction, or closes an empty pad); a pad
    // whose page is not ready yet closes. Nothing without a pad.
    void tap_as_enter();
    // Hides a pad left on screen without a session; true when it did.
    bool hide_stale_pad();
    // Whether a session was closed less than `within` ago.
    bool closed_recently(std::chrono::milliseconds within) const;
    // Whether the keyboard on this program's own window is what a pad left
    // behind: a session closed less than `within` ago, or a pad still on
    // screen without one (which is hidden now).
    bool left_by_pad(std::chrono::milliseconds within);
    bool keys_unseen() const { return d_.keys_unseen && d_.keys_unseen(); }
    // The session's field as the follower last saw it (tests, the harness).
    std::optional<client::FieldRect> field_rect() const;

private:
    void open_now(const std::string& trigger, std::stop_token stop);
    void show_pad(std::uint64_t generation, std::optional<client::FieldRect> field,
                  std::optional<client::OverlayAnchor> anchor, std::pair<int, int> counts);
    void place(const std::optional<client::FieldRect>& field, const std::optional<client::OverlayAnchor>& anchor,
               bool reset_size);
    void run_edit(inline_rewrite::EditRequest req, std::optional<NativeWindow> target, std::stop_token stop);
    void confirm_focus(const inline_rewrite::EditRequest& req, std::stop_token stop);
    void follow(const inline_rewrite::EditRequest& req, std::stop_token stop);
    void refocus_target(const std::optional<NativeWindow>& window);
    void hide_windows();
    void emit(const std::string& label, const std::string& event, const nlohmann::json& payload);

    EditDeps d_;
    mutable Mutex mu_;
    std::optional<EditSession> session_ GUARDED_BY(mu_);
    std::optional<nlohmann::json> pending_init_ GUARDED_BY(mu_), pending_tank_init_ GUARDED_BY(mu_);
    std::atomic<bool> page_ready_{false}, tank_ready_{false};
    std::atomic<bool> grows_up_{false};
    std::atomic<std::uint64_t> next_generation_{1};
    std::optional<std::chrono::steady_clock::time_point> failure_notice_at_ GUARDED_BY(mu_);
    std::optional<std::chrono::steady_clock::time_point> closed_at_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::gui::edit_mode
