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
