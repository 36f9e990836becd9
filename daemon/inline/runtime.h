// The state and services of inline field access: reading the focused field
// of another application and writing a result back into it.
//
// One Runtime lives as long as the daemon. It holds the desktop services it
// works through, the clock and the sleep it waits with (tests hand in a
// manual clock whose sleeps cost nothing), and every piece of state the
// inline routes share, each behind its own lock: the retained targets, the
// original field and verdict cache of the focus guard, the cancel state
// with its watcher thread, the Chromium poke throttle and the pending
// clipboard restores. Field text never goes into a log line: logs carry
// counts, roles and application names only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/log.h"
#include "base/result.h"
#include "platform/platform.h"

namespace tarnwick {
class BlockingPool;
}

namespace tarnwick::inline_windows {

// The failure of an inline operation. `kind` is empty for a plain message
// error; otherwise one of the shared failure kinds ("password_field",
// "focus_changed", "cancelled", "field_lost").
struct InlineError {
    std::string kind;
    std::string message;
    std::optional<std::string> detail;
    // A 4xx status when the failure is the caller's situation (nothing is
    // focused), not the daemon's; 0: the daemon's failure.
    int status = 0;
};

template <class T>
using IResult = std::expected<T, InlineError>;

inline std::unexpected<InlineError> plain_error(std::string message) {
    return std::unexpected(InlineError{{}, std::move(message), std::nullopt});
}
// Nothing is focused to act on, no desktop to act in, or a field refused
// in words before anything of it changed: the state the caller asked in,
// not the daemon's failure, answered 409 with the same words.
inline std::unexpected<InlineError> state_error(std::string message) {
    return std::unexpected(InlineError{{}, std::move(message), std::nullopt, 409});
}
inline std::unexpected<InlineError> typed_error(std::string kind, std::string message,
                                                std::optional<std::string> detail = std::nullopt) {
    return std::unexpected(InlineError{std::move(kind), std::move(message), std::move(detail)});
}
inline std::unexpected<InlineError> platform_error(const Error& e) { return plain_error(e.message()); }

// The log of every inline operation.
log::Logger& ilog();

// A captured frame of the foreground window, as the activity capture keeps
// it: the whole-window context of a read comes from one.
struct FrameView {
    std::string app;
    std::optional<std::string> url;
    std::string content;
    std::chrono::system_clock::time_point captured_at;
};

// A spreadsheet grid as the capture's cell reader sees it.
struct SheetCells {
    std::map<std::uint32_t, std::map<std::uint32_t, std::string>> cells;  // row -> column -> text
    std::vector<std::pair<std::uint32_t, std::uint32_t>> selected;         // (column, row)
};

// What the read needs of the activity capture, filled by the wiring.
struct ContextSources {
    // The latest captured frame when it is at most max_age old.
    std::function<std::optional<FrameView>(std::chrono::seconds max_age)> recent_frame;
    // Captures one frame now on the calling thread (it also refreshes the
    // latest frame); absent: the read has no live whole-window capture.
    std::function<Result<FrameView>()> capture_frame_now;
    // Where the live capture runs, so that a capture that outlasts the
    // read's budget still ends within the daemon's shut-down; absent: no
    // live capture either.
    BlockingPool* pool = nullptr;
    // The capture's cell reader over a grid found with its cells cached;
    // absent: a spreadsheet cell editor gets the ancestor walk.
    std::function<SheetCells(platform::Element& grid)> read_sheet_cells;
    // The grid's rows as lines, with `marker` written into cell (column, row).
    std::function<std::vector<std::string>(const SheetCells& sheet, std::uint32_t column, std::uint32_t row,
                                           std::string_view marker)>
        sheet_rows;
};

// The clean-up of a read's context texts with the boilerplate learned for
// the surface (application, page domain); absent until the message-body
// learning provides it. `freshness` is "fresh", "stale" or "cold".
struct Refined {
    std::string local_context;
    std::string context;
    std::string freshness;
};
using Refiner = std::function<std::optional<Refined>(const std::string& app, const std::optional<std::string>& domain,
                                                     const std::string& local_context, const std::string& context)>;
// How long a read waits for its refinement before answering without it.
inline constexpr std::chrono::milliseconds kRefineBudget{250};

// Sends one analytics event with its text properties; filled by the wiring
// (absent: nothing is sent).
using EventSink = std::function<void(std::string_view event, std::vector<std::pair<std::string, std::string>> props)>;

// One field kept between a read and its delivery.
struct RetainedTarget {
    std::uint64_t target_id = 0;
    std::string name;
    std::string text;
    std::string url;
    platform::ElementPtr element;
    std::int32_t pid = 0;
    bool deliverable = false;
};

// A saved clipboard: every format with its bytes, in the order listed.
struct ClipboardSave {
    bool readable = false;  // false: the clipboard could not be opened or listed
    std::vector<std::pair<platform::ClipboardFormat, std::string>> formats;
    std::optional<std::string> text;  // its plain text, when it had one
};

// What a paste leaves behind: the user's clipboard as it was before, and
// the sequence number right after the write.
struct ClipboardSnapshot {
    ClipboardSave previous;
    std::uint32_t sequence = 0;
    // The clipboard's count of reads by other programs when the paste key
    // went (none where the clipboard cannot count them), the count last
    // seen after it, and when that count was seen.
    std::optional<std::uint64_t> reads_at_paste;
    std::optional<std::uint64_t> reads_seen;
    std::optional<std::chrono::steady_clock::time_point> read_seen;
    // When the first read after the key was seen.
    std::optional<std::chrono::steady_clock::time_point> first_read_seen;
    // The caller watches the field and gives the clipboard back once the
    // paste shows there: a program's first read is no sign that it is done
    // (Chromium reads a paste's text more than once, and on a busy machine
    // a restore between its reads left the field without the paste).
    bool field_watched = false;
};

// The copies a keyboard read asked a program for and gave up waiting on:
// a busy program may still answer one, and its answer would then stand on
// the clipboard in place of the user's content. The guard goes through the
// clipboard's changes in the order they were made, until `until`, and puts
// the user's content back after each such answer.
//
// An answer is a change to content of the field's own program (the
// clipboard's owner, as the desktop knows it) while a copy is still
// unanswered, with no key or button pressed since the guard began or since
// the last copy of the user's: a copy of the field's program that no press
// asked for is the one the read asked for. (The presses of this program's
// own copies are not counted, those copies hold the guards; its other keys
// are, which only leaves more on the clipboard.) Any other
// change is the user's copy and is never taken off: one from another
// program, and one from the field's program after the user pressed
// something. A user's copy that is still the content when it is seen
// becomes what the guard keeps for the user; one already covered by a
// later change cannot be read any more, and the guard ends there, leaving
// the clipboard as it is. Where the desktop tells no presses, an answer is
// the field's program's content holding one of `texts`.
struct LateCopyGuard {
    ClipboardSave user;
    std::vector<std::string> texts;  // without carriage returns
    std::int32_t pid = 0;            // the field's program
    std::uint32_t outstanding = 0;   // copies asked and not answered
    std::uint32_t sequence = 0;      // the clipboard's number when last looked at
    std::chrono::steady_clock::time_point until;
    // Presses after this (on the key feeds' clock) are the user's.
    std::chrono::steady_clock::time_point since;
    bool ended = false;
};

class Runtime {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Hands the runtime the desktop it works on. `background` starts the
    // threads that outlive a request (the cancel watcher, the delayed
    // clipboard restores); tests leave it off and drive them by hand.
    void attach(platform::Services services, std::shared_ptr<const Clock> clock, Sleep sleep, bool background);
    void set_context_sources(ContextSources sources);
    void set_refiner(Refiner refiner);
    Refiner refiner() const;
    void set_event_sink(EventSink sink);
    EventSink event_sink() const;
    // Ends the background threads; pending clipboard restores are done now.
    void shutdown();

    // The services, or null before attach / without a desktop.
    std::shared_ptr<const platform::Services> services() const;
    const Clock& clock() const { return *clock_; }
    void sleep(std::chrono::milliseconds ms) const { sleep_(ms); }
    std::int64_t wall_ms() const;
    std::chrono::steady_clock::time_point mono() const { return clock_->steady(); }
    ContextSources context_sources() const;
    bool background() const { return background_; }

    // ---- retained targets (at most 8, oldest first)
    std::uint64_t register_target(RetainedTarget t);
    // The field reads taken again without the context walk, counted: the
    // program asks so only once it gave up on a whole read, which then
    // stops at its next step instead of walking on beside the second read.
    void begin_read_again() { reads_again_.fetch_add(1); }
    std::uint64_t reads_again() const { return reads_again_.load(); }
    std::optional<RetainedTarget> take_target(std::uint64_t id);
    std::optional<RetainedTarget> peek_target(std::uint64_t id) const;
    void release_target(std::uint64_t id);
    std::vector<std::uint64_t> target_ids() const;

    // ---- focus guard state
    struct OriginalField {
        platform::ElementPtr element;
        std::int32_t pid = 0;
    };
    struct Verdict {
        std::int32_t expected = 0, focused = 0, root = 0;
        std::chrono::steady_clock::time_point at;
    };
    void remember_original_field(platform::ElementPtr e, std::int32_t pid);
    std::optional<OriginalField> original_field() const;
    std::optional<Verdict> verdict() const;
    void store_verdict(Verdict v);

    // ---- cancel state (atomics; the two runtime ids under their lock)
    struct Cancel {
        std::atomic<std::int64_t> armed_at_ms{0};
        std::atomic<std::uint64_t> generation{0};
        std::atomic<bool> cancelled{false};
        std::atomic<std::uint8_t> reason{0};
        std::atomic<std::int64_t> cancelled_at_ms{0};
        std::atomic<std::int64_t> in_flight{0};
        std::atomic<std::int64_t> last_synthetic_ms{0};
        std::atomic<std::int32_t> target_pid{0};
        mutable Mutex ids_mu;
        std::vector<std::int32_t> focused_id GUARDED_BY(ids_mu);
        std::vector<std::int32_t> field_id GUARDED_BY(ids_mu);
    };
    Cancel& cancel() { return cancel_; }
    // Starts the watcher once (only with background threads).
    void ensure_watcher();

    // Held for a whole Gmail quote expansion, so that two never run at once.
    Mutex& gmail_lock() RETURN_CAPABILITY(gmail_mu_) { return gmail_mu_; }

    // ---- Chromium poke throttle: true when the process may be poked now
    bool take_poke(std::int32_t pid);

    // ---- delayed clipboard restores
    void schedule_restore(ClipboardSnapshot s, std::chrono::milliseconds delay);
    // Runs the restores that are due at the clock's present time (tests).
    void run_due_restores();

    // ---- late answers to a read's copies (looked at with the restores)
    void guard_late_copies(LateCopyGuard g);
    // Looks at the clipboard for late answers now and takes each off
    // again; how many were taken off.
    std::size_t check_late_copies();
    // While a copy of this program's own waits for its answer and puts the
    // user's content back, the guards look at nothing (the answer it waits
    // for would look like a late one); afterwards they start from the
    // clipboard as it is then.
    void hold_late_copies();
    void release_late_copies();

private:
    void restorer_loop();
    void watcher_loop();

    // The clock, the sleep and the background switch are set by attach()
    // before any request or thread uses them, and read without the lock.
    mutable Mutex mu_;
    std::shared_ptr<const platform::Services> services_ GUARDED_BY(mu_);
    std::shared_ptr<const Clock> clock_;
    Sleep sleep_;
    ContextSources sources_ GUARDED_BY(mu_);
    Refiner refiner_ GUARDED_BY(mu_);
    EventSink events_ GUARDED_BY(mu_);
    bool background_ = false;

    mutable Mutex targets_mu_;
    std::vector<RetainedTarget> targets_ GUARDED_BY(targets_mu_);
    std::atomic<std::uint64_t> next_target_{1};
    std::atomic<std::uint64_t> reads_again_{0};

    mutable Mutex original_mu_;
    std::optional<OriginalField> original_ GUARDED_BY(original_mu_);
    mutable Mutex verdict_mu_;
    std::optional<Verdict> verdict_ GUARDED_BY(verdict_mu_);

    Cancel cancel_;
    std::atomic<bool> watcher_started_{false};
    std::thread watcher_;

    Mutex gmail_mu_;
    Mutex poke_mu_;
    std::vector<std::pair<std::int32_t, std::chrono::steady_clock::time_point>> pokes_ GUARDED_BY(poke_mu_);

    // Lock order: the restorer looks at the stop while it holds restore_mu_.
    mutable Mutex restore_mu_;
    CondVar restore_cv_;
    std::multimap<std::chrono::steady_clock::time_point, ClipboardSnapshot> restores_ GUARDED_BY(restore_mu_);
    std::thread restorer_;

    // Taken without restore_mu_ held (the check talks to the clipboard);
    // the count is set under restore_mu_ so that the restorer's wait sees it.
    Mutex late_mu_;
    std::vector<LateCopyGuard> late_ GUARDED_BY(late_mu_);
    std::uint32_t late_held_ GUARDED_BY(late_mu_) = 0;
    // The user's presses while guards watch: a feed open only then, read
    // under the lock, and the presses it told that a guard may still ask
    // about.
    std::unique_ptr<platform::KeyFeed> late_feed_ GUARDED_BY(late_mu_);
    std::vector<std::chrono::steady_clock::time_point> late_presses_ GUARDED_BY(late_mu_);
    // Reads the feed into the presses (`keep` false: drops what it read).
    void read_late_feed(bool keep) REQUIRES(late_mu_);
    // Whether the user pressed something after `from` and by `to`; none
    // when no feed tells it.
    std::optional<bool> pressed_between(std::chrono::steady_clock::time_point from,
                                        std::chrono::steady_clock::time_point to) REQUIRES(late_mu_);
    std::size_t late_pending_ GUARDED_BY(restore_mu_) = 0;

    Mutex stop_mu_ ACQUIRED_AFTER(restore_mu_);
    CondVar stop_cv_;
    bool stopping_ GUARDED_BY(stop_mu_) = false;
};

}  // namespace tarnwick::inline_windows
