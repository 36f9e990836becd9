// The in-memory state that decides whether a frame is one more sighting of a
// snapshot being recorded or the start of a new one: one entry per snapshot
// key, each with a text fingerprint (word set and MinHash).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/mutex.h"

namespace tarnwick::capture {

struct TextFingerprint {
    std::unordered_set<std::uint64_t> words;
    std::array<std::uint64_t, 64> minhash;
};

namespace coalescer {
TextFingerprint fingerprint(std::string_view text);
// Share of a's words that are also b's (0 when a has none).
float containment(const TextFingerprint& a, const TextFingerprint& b);
float similarity(const TextFingerprint& a, const TextFingerprint& b);
// Lengths within 3 characters and the changed middle shorter than 4.
bool is_tiny_change(std::string_view a, std::string_view b);
}  // namespace coalescer

struct CoalescerEntry {
    std::string snapshot_id;
    std::string text_prefix;
    std::optional<std::string> terminal_app;
    std::chrono::steady_clock::time_point last_seen;
    std::chrono::steady_clock::time_point first_seen;
    TextFingerprint fingerprint;
    // The fingerprint of the last text seen under this key, by its snapshot
    // id (a hash of that text): a window read again unchanged is not
    // fingerprinted again.
    std::string last_snapshot_id;
    std::shared_ptr<const TextFingerprint> last_fingerprint;
};

// One further sighting of a tracked page: how long since the previous one
// and whether the text is nearly the same as before.
struct Sighting {
    std::string key;
    double elapsed_s = 0;
    bool similar = false;
};

namespace coalescer {
// Records a sighting in `entry`: its last-seen time becomes `now` (also one
// earlier than before, which counts 0 seconds) and its label `label`; the
// entry keeps the larger of its fingerprint and the new one. "Similar" is
// the share of the entry's words that the new text holds, at least 0.9: a
// similar sighting's text replaces what was stored, so a shorter text that
// holds only part of the stored words (a scrolled page, a half-read
// window) is not similar, whatever the share of its own words in the old.
Sighting observe_sighting(CoalescerEntry& entry, std::chrono::steady_clock::time_point now,
                          const TextFingerprint& fingerprint, std::string label);
}  // namespace coalescer

// A sighting that extends an existing snapshot.
struct Extension {
    std::string snapshot_id;
    double elapsed_s = 0;
    bool contained = false;
};

class Coalescer {
public:
    explicit Coalescer(std::chrono::seconds window) : window_(window) {}

    // Decides for one frame: an extension of an entry (refreshed), or nothing
    // when a new entry was made for `snapshot_id` under `key`.
    std::optional<Extension> observe(const std::string& key, const std::string& snapshot_id, std::string_view content,
                                     const std::string& app, bool terminal, std::chrono::steady_clock::time_point now);
    void remove_key(const std::string& key);
    // Removes entries last seen at least twice the window ago.
    void prune(std::chrono::steady_clock::time_point now);
    size_t size() const;
    std::chrono::seconds window() const { return window_; }

private:
    const std::chrono::seconds window_;
    mutable Mutex mu_;
    std::unordered_map<std::string, CoalescerEntry> entries_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::capture
