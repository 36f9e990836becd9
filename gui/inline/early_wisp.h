// The caret overlay shown ahead of the session's full field read: a fast
// read of the focused element tells whether it is a place where text is
// typed, and if so the pill comes up at once while the full read (which
// walks the page for context) goes on. The session and this early look
// agree through one shared record on who shows the pill.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/mutex.h"
#include "gui/client/inline_calls.h"
#include "gui/inline/session.h"

namespace tarnwick::gui::inline_rewrite {

class WispState {
public:
    using Clock = std::chrono::steady_clock;
    // Runs `show` and records the showing, under the lock, when nobody has
    // decided yet; false (and nothing shown) otherwise.
    bool show_if_undecided(std::uint64_t session, const std::function<void()>& show);
    // The early look gives up (only while undecided).
    void decline();
    // The session's decision, taken once: from now on nothing is shown by
    // the early look; the session and time of its showing if it showed.
    std::optional<std::pair<std::uint64_t, Clock::time_point>> take();
    // Stopped by the take: the early look's read is of no use after it.
    std::stop_token read_stop() const { return read_stop_.get_token(); }

private:
    std::stop_source read_stop_;
    enum class Kind { Undecided, Shown, Declined };
    Mutex mu_;
    Kind kind_ GUARDED_BY(mu_) = Kind::Undecided;
    std::uint64_t session_ GUARDED_BY(mu_) = 0;
    Clock::time_point shown_at_ GUARDED_BY(mu_){};
};

struct WispInputs {
    std::uint64_t session = 0;
    std::shared_ptr<CancelState> cancel;
    std::shared_ptr<WispState> state;
    // How many rewrite sessions are registered now.
    std::function<std::size_t()> running_sessions;
    // The daemon's fast read of the focused element; the read ends at once
    // when the token's stop is asked.
    std::function<client::ClientResult<client::InlineRead>(std::stop_token)> fast_read;
    // Shows the session's pill at the anchor.
    std::function<void(std::uint64_t session, const std::optional<client::OverlayAnchor>& anchor)> show;
};

// One look, run on a thread of its own; never retried.
void run_early_wisp(const WispInputs& in);

}  // namespace tarnwick::gui::inline_rewrite
