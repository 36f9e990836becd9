// The clipboard watcher: remembers text the user copies as a short,
// redacted, single-line preview attributed to the window in front, unless
// the copying program excluded it, it looks like a secret, it repeats the
// previous copy, capture is off or paused, or the window is excluded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"
#include "base/clock.h"
#include "base/result.h"
#include "platform/clipboard.h"

namespace tarnwick::db {
class Db;
}
namespace tarnwick::state {
class AppState;
}

namespace tarnwick::capture {
class CaptureLive;
class LatestFrame;
}

namespace tarnwick::clipboard {

struct PasteboardRead {
    std::optional<std::string> text;
    bool excluded = false;
};

enum class SkipReason { Excluded, NotText, TooShort, TooLong, Duplicate, Secret };
std::string_view skip_reason_name(SkipReason r);

std::optional<std::uint32_t> read_change_count(platform::Clipboard& cb);
PasteboardRead read_pasteboard(platform::Clipboard& cb);
bool looks_like_secret(std::string_view text);
// The content filters; `last_clip` is the previous accepted (trimmed) text.
std::optional<SkipReason> content_filter(const PasteboardRead& read, const std::optional<std::string>& last_clip);

// One watcher; `tick` is blocking work (one poll of the sequence number and,
// on a change, the read and the write).
class Watcher {
public:
    // A copy is credited to the latest frame of `live`.
    Watcher(std::shared_ptr<platform::Clipboard> cb, std::shared_ptr<db::Db> db,
            std::shared_ptr<state::AppState> state, std::shared_ptr<capture::CaptureLive> live,
            std::shared_ptr<const Clock> clock = nullptr);
    // False when no clipboard is available (the watcher then stays idle).
    bool start();
    // What the tick did: "unchanged", "off", "paused", a skip reason name,
    // "no_frame", "blacklisted", "recorded" or "write_failed".
    std::string tick();
    // Whether the clipboard's change count moved since the last tick: a
    // read of the desktop's counter, which touches no clipboard content, so
    // the poller asks it without a trip to the blocking pool.
    bool changed() const;
    // Has `changed` called on each change of the clipboard (see
    // platform::Clipboard::notify_changes); an empty one ends that.
    void on_change(std::function<void()> changed);

private:
    std::shared_ptr<platform::Clipboard> cb_;
    std::shared_ptr<db::Db> db_;
    std::shared_ptr<state::AppState> state_;
    std::shared_ptr<capture::CaptureLive> live_;
    std::shared_ptr<const Clock> clock_;
    std::uint32_t last_count_ = 0;
    std::optional<std::string> last_clip_;
};

// Records one accepted copy against the latest frame: "recorded", "no_frame"
// or "blacklisted".
Result<std::string> record_clip(db::Db& db, state::AppState& state, const capture::LatestFrame& latest,
                                std::string_view text,
                                std::chrono::system_clock::time_point now);

// The watcher task, for ever: a tick of a one-second interval timer after
// each change of the clipboard, none while it stays as it is.
boost::asio::awaitable<void> run_poller(BlockingPool& pool, std::shared_ptr<Watcher> watcher);

}  // namespace tarnwick::clipboard
