// The in-memory side of opt-in rewrite feedback, shared by the uploader
// task and the API actions: the outbox lock, the upload lock, the held
// example (the latest recorded rewrite, kept for a manual share) and the
// cache of instruction texts withheld from queued examples, so they can be
// put back at upload time without being stored on disk.
//
// Everything here runs on the blocking pool; the locks are plain mutexes
// taken in the order upload lock, outbox lock, held example, cache.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "core/privacy/withhold.h"
#include "core/api/rewrite_example.h"

namespace tarnwick::redact {
class Redactor;
}

namespace tarnwick::feedback {

inline constexpr std::size_t kCacheCap = 50;

using EventProperties = std::vector<std::pair<std::string, std::string>>;

// What the feedback code needs of the rest of the daemon; filled by the
// wiring, replaced by tests.
struct Env {
    // The user id of the stored session; nothing when signed out.
    std::function<std::optional<std::string>()> signed_in_owner;
    // The session's access token (refreshed when due), or the failure.
    std::function<Result<std::string>()> access_token;
    // The `sub` claim of an access token.
    std::function<std::optional<std::string>(const std::string&)> token_subject;
    // Base address of the rewrite-feedback service without a trailing "/";
    // empty: nothing is ever sent.
    std::function<std::string()> service_base_url;
    // The capture blacklist test (app, title, url, domain).
    std::function<bool(const std::string&, const std::string&, const std::string&, const std::string&)> blacklisted;
    // The redaction settings for texts that leave the machine.
    std::function<std::shared_ptr<const redact::Redactor>()> redactor;
    // Analytics events; may be empty.
    std::function<void(std::string_view, EventProperties)> event;
    // Unix milliseconds now.
    std::function<std::int64_t()> now_ms;

    std::int64_t now_secs() const { return now_ms() / 1000; }
};

class FeedbackState {
public:
    Mutex upload_lock;
    Mutex outbox_lock ACQUIRED_AFTER(upload_lock);

    // The held example's lock and slot.
    Mutex held_lock ACQUIRED_AFTER(outbox_lock);
    std::optional<api::RewriteExample> held GUARDED_BY(held_lock);

    // Merges `map` into the cache entry of `rewrite_id` or appends a new
    // one, evicting first (the oldest entry without an outbox file that is
    // not `exempt`, else the oldest) while 50 are cached.
    void cache_withheld(const std::filesystem::path& dir, const std::optional<std::string>& exempt,
                        const std::string& rewrite_id, withhold::WithheldInstructions map);
    void forget_withheld(const std::string& rewrite_id);
    // Forgets the entry unless it belongs to the held example. Takes the
    // held lock briefly: never call while holding it.
    void forget_withheld_unless_held(const std::string& rewrite_id) EXCLUDES(held_lock);
    // A copy of the cached texts of `rewrite_id` (empty when none).
    withhold::WithheldInstructions cached(const std::string& rewrite_id);
    std::vector<std::string> cached_ids();

    // With `held_lock` held: puts `e` into the slot; the displaced example,
    // when it had another id and no outbox file, loses its cache entry.
    void replace_held_example(const std::filesystem::path& dir, api::RewriteExample e) REQUIRES(held_lock);

    // The analytics sink, set once the daemon's event client exists; events
    // before that (or with analytics off) are dropped.
    void set_event_sink(std::function<void(std::string_view, EventProperties)> sink);
    void send_event(std::string_view name, EventProperties props);

private:
    Mutex sink_lock_;
    std::function<void(std::string_view, EventProperties)> sink_ GUARDED_BY(sink_lock_);
    Mutex cache_lock_ ACQUIRED_AFTER(held_lock);
    std::deque<std::pair<std::string, withhold::WithheldInstructions>> cache_ GUARDED_BY(cache_lock_);
};

// Withholds the instructions of every request's "messages" and returns the
// removed texts (null requests become objects, missing "messages" null).
withhold::WithheldInstructions withhold_example_requests(api::RewriteExample& e);

// Puts cached texts back into the markers of an example's JSON form; true
// when a marker stayed.
bool restore_withheld_instructions(FeedbackState& state, const std::string& rewrite_id, nlohmann::json& example);

bool file_exists(const std::filesystem::path& p);

}  // namespace tarnwick::feedback
