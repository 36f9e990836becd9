// What the running capture shares with the rest of the daemon: the latest
// accepted frame, a fresh reading of the foreground window on demand, the
// health counters, what the walks cost and the recent compose-field
// observations. The boot makes one and hands it to the capture loop, the
// capture routes, the clipboard watcher, inline field access and send
// detection; a test makes its own.
#pragma once

#include <functional>
#include <mutex>

#include "base/result.h"
#include "daemon/capture/field_obs.h"
#include "daemon/capture/frame.h"
#include "daemon/capture/health.h"

namespace tarnwick::capture {

class CaptureLive {
public:
    using Reader = std::function<Result<CaptureFrame>()>;

    LatestFrame latest;
    CaptureHealth health;
    CapturePowerMeter meter;
    FieldObservations fields;

    // The fresh reading the live routes use when the latest frame is stale;
    // set by whoever starts the capture (none: no live reading).
    void set_reader(Reader reader) {
        std::lock_guard g(mu_);
        reader_ = std::move(reader);
    }
    Reader reader() const {
        std::lock_guard g(mu_);
        return reader_;
    }

private:
    mutable std::mutex mu_;
    Reader reader_;
};

}  // namespace tarnwick::capture
