#include "daemon/capture/health.h"

#include "base/log.h"

namespace tarnwick::capture {

void CaptureHealth::record_frame(std::int64_t now, bool empty) {
    last_attempt_at.store(now);
    total_attempts.fetch_add(1);
    consecutive_errors.store(0);
    if (empty) {
        consecutive_empty.fetch_add(1);
    } else {
        last_real_capture_at.store(now);
        real_captures.fetch_add(1);
        consecutive_empty.store(0);
    }
}

void CaptureHealth::record_failure(std::int64_t now) {
    last_attempt_at.store(now);
    total_attempts.fetch_add(1);
    consecutive_errors.fetch_add(1);
}

bool CaptureHealth::mark_storage_full(std::int64_t now) {
    std::int64_t expected = 0;
    return storage_full_since.compare_exchange_strong(expected, now == 0 ? 1 : now);
}

void CaptureHealth::clear_storage_full(std::string_view reason) {
    std::int64_t old = storage_full_since.exchange(0);
    static const auto log = log::get("tarnwick_d::capture");
    if (old != 0)
        log.info("storage recovered: frame writes are committing again after a full database/disk reason={}", reason);
}

std::size_t CapturePowerMeter::bucket_of(std::uint64_t ms) {
    static constexpr std::uint64_t below[] = {6, 11, 26, 51, 101, 251, 1001};
    for (std::size_t i = 0; i < 7; ++i)
        if (ms < below[i]) return i;
    return 7;
}

void CapturePowerMeter::record_walk(std::uint64_t ms) {
    slots[bucket_of(ms)].fetch_add(1);
    add(PowerSlot::walks);
    add(PowerSlot::walk_ms_total, ms);
}

}  // namespace tarnwick::capture
