// The capture's counters: whether capture produces anything, whether storage
// is full, and what the walks cost. Every field is its own atomic; readers
// may see values of two different cycles.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace tarnwick::capture {

struct CaptureHealth {
    std::atomic<std::int64_t> last_attempt_at{0};
    std::atomic<std::int64_t> last_real_capture_at{0};
    std::atomic<std::uint64_t> total_attempts{0};
    std::atomic<std::uint64_t> real_captures{0};
    std::atomic<std::uint32_t> consecutive_empty{0};
    std::atomic<std::uint32_t> consecutive_errors{0};
    std::atomic<std::int64_t> storage_full_since{0};
    // Cycles that rested because capture is paused: they read and store
    // nothing, and this shows the loop still turning meanwhile.
    std::atomic<std::uint64_t> paused_rests{0};

    bool storage_full() const { return storage_full_since.load() != 0; }
    // One finished reading: a frame (empty or not) or a failure.
    void record_frame(std::int64_t now, bool empty);
    void record_failure(std::int64_t now);
    // Starts a storage-full episode; true for the failure that started it
    // (only that one sets the time).
    bool mark_storage_full(std::int64_t now);
    // Ends it; logs the recovery once per episode.
    void clear_storage_full(std::string_view reason);
};

enum class PowerSlot : std::size_t {
    walks = 8,
    walk_errors,
    probe_skips,
    idle_skips,
    away_skips,
    slow_rests,
    slow_rest_ms,
    walk_ms_total,
    web_frames,
    web_frames_no_url,
    count_
};

// Eight walk-duration buckets (<=5, 10, 25, 50, 100, 250, 1000 ms, longer),
// then the named counters. Counters only grow.
struct CapturePowerMeter {
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(PowerSlot::count_)> slots{};
    void add(PowerSlot s, std::uint64_t n = 1) { slots[static_cast<std::size_t>(s)].fetch_add(n); }
    std::uint64_t get(PowerSlot s) const { return slots[static_cast<std::size_t>(s)].load(); }
    // Counts one walk of `ms` milliseconds (bucket, walks, walk_ms_total).
    void record_walk(std::uint64_t ms);
    static std::size_t bucket_of(std::uint64_t ms);
};

}  // namespace tarnwick::capture
