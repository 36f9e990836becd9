// The activity-capture loop: reads the foreground window back to back,
// honouring the capture pause, the capture windows and the user's idleness,
// redacts and filters every frame, stores what is left and drives the
// foreground-time tracker.
//
// One cycle (`CaptureLoop::cycle`) is blocking work and runs on the blocking
// pool; `run_loop` is the task that strings cycles together: it hands the
// pool a stretch of cycles and the waits between them at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"
#include "base/clock.h"
#include "base/result.h"
#include "daemon/capture/frame.h"
#include "daemon/capture/live.h"
#include "daemon/capture/process.h"
#include "daemon/capture/sightings.h"
#include "daemon/capture/timetrack.h"

namespace tarnwick::db {
class Db;
}
namespace tarnwick::state {
class AppState;
}

namespace tarnwick::redact {
class Redactor;
}

namespace tarnwick::capture {

// What the loop reads of the desktop.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    // The foreground window handle, none when there is no foreground window.
    virtual std::optional<std::int64_t> foreground_window() = 0;
    // Seconds since the user's last input; none when it cannot be read.
    virtual std::optional<double> idle_seconds() = 0;
    // One reading of the foreground window; fails only without one.
    virtual Result<CaptureFrame> read_frame() = 0;
    // Asked while the user is idle and during the wait after a slow
    // reading, with the user idle for `idle_seconds`: a source that lets a
    // changing window rest between readings ends the rest when the window
    // reported changes since its last reading and the user gave input after
    // that reading started, and says so: the next reading takes them in.
    virtual bool end_rest(double /*idle_seconds*/) { return false; }
    // Sleeps until a key or pointer button is pressed or released anywhere
    // in the session, `at_most` passes or `stop` is asked: true on such
    // input, and at once when the source cannot wait for input (the loop
    // then keeps its own pace); false when the time ran out quietly or the
    // stop came.
    virtual bool wait_for_input(std::chrono::milliseconds /*at_most*/, std::stop_token /*stop*/) { return true; }
    // The desktop session this source reads has ended for good (its display
    // server went away): no later reading can succeed.
    virtual bool session_ended() const { return false; }
};

// Operating-system shell surfaces that are never captured or time-tracked:
// the desktop's shell programs, by program name (blanks around it and ASCII
// case aside).
bool is_system_chrome(std::string_view app);
// The lock screens and login greeters among them.
bool is_lock_screen(std::string_view app);

// Whether an error of frame processing means the disk or database is full.
bool is_storage_full_error(const Error& e);

struct LoopDeps {
    std::shared_ptr<db::Db> db;
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<ForegroundTracker> tracker;
    std::shared_ptr<CaptureSource> source;
    std::shared_ptr<const Clock> clock;  // null: the system clock
    std::chrono::seconds coalesce_window{300};
    ProcessOptions process;
    // Receives snapshots to (re-)index; called on the loop's blocking thread.
    std::function<void(const FrameOutcome&)> on_indexable;
    // Readings that change nothing are held here until the flush interval;
    // none: each is committed as it comes.
    std::shared_ptr<Sightings> sightings;
    // Where the loop publishes its latest frame, health, costs and field
    // observations; the boot hands the one its routes and readers share.
    std::shared_ptr<CaptureLive> live = std::make_shared<CaptureLive>();
};

enum class CycleKind { rest_paused, rest_outside_window, idle_skip, away_skip, walk_away, walk, session_ended };

// What the loop does after a cycle.
struct CycleStep {
    CycleKind kind = CycleKind::walk;
    // Rests and skips: how long to sleep.
    std::chrono::milliseconds sleep{0};
    // Walks: the paced wait (cut short when the foreground window changes
    // from `walk_window`), then the error back-off.
    std::chrono::nanoseconds pace{0};
    std::int64_t walk_window = 0;
    std::chrono::milliseconds backoff{0};
    bool error = false;
    // How the walk ended: "stored", "empty", "blacklisted", "low_signal",
    // "own_app", "failed" (empty for rests and skips).
    std::string outcome;
};

class CaptureLoop {
public:
    explicit CaptureLoop(LoopDeps deps);
    CycleStep cycle();
    Coalescer& coalescer() { return *coalescer_; }

    // Slow-walk rest for a walk of `elapsed` (4 x the excess over 300 ms,
    // at most 20 s) and the back-off after `n` error cycles in a row.
    static std::chrono::nanoseconds slow_rest(std::chrono::nanoseconds elapsed);
    static std::chrono::milliseconds backoff(std::uint32_t n);

private:
    CycleStep walk(std::chrono::steady_clock::time_point start);
    std::chrono::nanoseconds since_start() const;
    // Hands a change that held readings wrote to the vector index.
    void index_held_change();

    LoopDeps d_;
    const Clock& clock_;
    std::chrono::steady_clock::time_point start_;
    std::shared_ptr<Coalescer> coalescer_;
    std::uint64_t cycles_ = 0;
    std::uint32_t error_cycles_ = 0;
    // What an earlier run left in `capture_progress` was added to its rows.
    bool recovered_ = false;
    std::optional<std::string> last_focus_app_;
    // The last window text redacted, and the result: a window that does not
    // change is read several times a second, and its text is masked once.
    struct RedactedText {
        std::shared_ptr<const redact::Redactor> by;
        std::string raw, masked;
    };
    RedactedText last_redacted_;
    ReadingMemo memo_;
    void redact_frame(CaptureFrame& f);
};

// Records a 'focus' event (the application came to the front).
void record_focus_event(db::Db& db, std::int64_t ts, std::string_view app, std::string_view title);

// The capture task: cycles, waiting between them, a stretch of seconds at
// a time on one blocking thread, until the desktop session it reads ends;
// then it fails with the code "session_ended". While the user is idle or
// away the rest between two cycles lasts until a key or button is used (no
// shorter than the cycle asked) or kIdleRestAtMost; `stop` (the daemon's
// shut-down) ends such a rest, and the pool's close ends every wait.
inline constexpr std::chrono::milliseconds kIdleRestAtMost{5000};
boost::asio::awaitable<Result<void>> run_loop(BlockingPool& pool, std::shared_ptr<CaptureLoop> loop,
                                      std::shared_ptr<CaptureSource> source, std::stop_token stop = {});

}  // namespace tarnwick::capture
