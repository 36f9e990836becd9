// The four rewrite-feedback actions of the local API: record (keep the
// latest rewrite trace, queue it when automatic sharing is on), status,
// configure (automatic sharing on or off) and share (queue the latest trace
// and upload it at once). Every failure is a plain message the desktop
// program shows. Blocking: runs on the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "daemon/feedback/state.h"

namespace tarnwick::config {
struct Config;
}
namespace tarnwick::db {
class Db;
}
namespace tarnwick::server {
class RouteTable;
}
namespace tarnwick::state {
class AppState;
}

namespace tarnwick::feedback {

inline constexpr std::string_view kSignIn = "Sign in to share rewrite feedback.";
inline constexpr std::string_view kNothingToShare =
    "There isn\u2019t a shareable rewrite yet. Run a rewrite, then try again.";
inline constexpr std::size_t kRecordLimit = 2'097'152;
inline constexpr std::int64_t kHeldLifetime = 86'400;

// The route entry: `action` is "record", "status", "configure" or "share".
Result<nlohmann::json> handle_request(std::string_view action, std::string_view body, FeedbackState& state,
                                      const Env& env, db::Db& db, const std::filesystem::path& outbox);

// The held example can be shared now by `owner`.
bool is_shareable(const api::RewriteExample& e, const std::string& owner, const Env& env);

// The real surroundings: the stored session, the account service, the
// feedback service address setting, the capture blacklist and redaction of
// `app`, the analytics sink kept in `state`.
Env daemon_env(std::shared_ptr<const config::Config> settings, std::shared_ptr<state::AppState> app,
               std::shared_ptr<FeedbackState> state);

// POST /rewrite-feedback/{record,status,configure,share}.
Result<void> register_routes(server::RouteTable& table, std::shared_ptr<FeedbackState> state);

}  // namespace tarnwick::feedback
