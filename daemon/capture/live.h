// What the running capture shares with the rest of the daemon: the latest
// accepted frame, a fresh reading of the foreground window on demand, the
// health counters, what the walks cost, the recent compose-field
// observations and the programs already warned about. The boot makes one and hands it to the capture loop, the
// capture routes, the clipboard watcher, inline field access and send
// detection; a test makes its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "daemon/capture/field_obs.h"
#include "daemon/capture/frame.h"
#include "daemon/capture/health.h"

namespace tarnwick::capture {

// The programs already named in a warning about a window whose elements
// could not be read (a program without accessibility support is common on
// this OS), so that such a window does not put the same line in the log at
// every cycle. At most kMaxPrograms of each kind are remembered.
class WalkWarnings {
public:
    enum class Kind { cached_walk, tree_walk };
    static constexpr std::size_t kMaxPrograms = 64;
    // True the first time `app` is named for `kind`.
    bool first(Kind kind, const std::string& app);

private:
    Mutex mu_;
    std::vector<std::string> cached_walk_ GUARDED_BY(mu_);
    std::vector<std::string> tree_walk_ GUARDED_BY(mu_);
};

class CaptureLive {
public:
    using Reader = std::function<Result<CaptureFrame>()>;

    LatestFrame latest;
    CaptureHealth health;
    CapturePowerMeter meter;
    FieldObservations field_observations;
    // Shared by every reader of the desktop the capture and inline field
    // access make.
    std::shared_ptr<WalkWarnings> walk_warnings = std::make_shared<WalkWarnings>();

    // The fresh reading the live routes use when the latest frame is stale;
    // set by whoever starts the capture (none: no live reading).
    void set_reader(Reader reader) {
        MutexLock g(mu_);
        reader_ = std::move(reader);
    }
    Reader reader() const {
        MutexLock g(mu_);
        return reader_;
    }

private:
    mutable Mutex mu_;
    Reader reader_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::capture
