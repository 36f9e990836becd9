// Sending one queued example to the rewrite-feedback service: the checks
// that drop stale, excluded or no longer shared entries, the evidence of
// what became of the delivered text (from the inline-output ledger), the
// restoring of withheld instructions and the redaction of the texts, the
// upload itself, its analytics event, and the write-back that removes the
// entry or reschedules it with back-off. Blocking: runs on the blocking
// pool, with the upload lock held by the caller.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "daemon/feedback/state.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::feedback {

inline constexpr std::int64_t kEntryExpiry = 604'800;
inline constexpr std::size_t kBodyLimit = 2'097'152;
inline constexpr std::string_view kRejected =
    "This rewrite could not be shared because it is too large or unsupported. Try sharing your next rewrite.";

// What the ledger says became of the example's delivered output.
Result<nlohmann::json> ledger_evidence(const api::RewriteExample& e, db::Db& db);

// The back-off after a deferred attempt (`attempts` counted after it).
std::int64_t backoff_seconds(std::uint32_t attempts);

// True when the service accepted the example in this call; false when
// nothing was accepted (not due, waiting for its owner, dropped, deferred);
// an error for a rejected upload or a failed write-back.
Result<bool> submit_pending(const std::filesystem::path& path, FeedbackState& state, const Env& env, db::Db& db);

}  // namespace tarnwick::feedback
