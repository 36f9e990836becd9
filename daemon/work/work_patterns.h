// The one-time analysis of the user's first observed week: after a
// seven-day gate the language model reads the week's day chronicles, the
// applications that took the most time and the captures matching eight
// keyword groups, and names the routines worth automating; they reach the
// user once as a ready "workflow package" nudge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace tarnwick {
class BlockingPool;
}
namespace tarnwick::config {
struct Config;
}
namespace tarnwick::db {
class Connection;
class Db;
}  // namespace tarnwick::db
namespace tarnwick::state {
class AppState;
}

namespace tarnwick::work_patterns {

inline constexpr const char* kNudgeKind = "work_patterns_analysis";
inline constexpr const char* kDoneKey = "work_patterns_analysis:done";
inline constexpr std::int64_t kGateSeconds = 604800;

struct WorkflowPackage {
    std::string name;
    std::string time_estimate;
    std::string frequency;
    std::string trigger;
    std::vector<std::string> apps_involved;
    std::string evidence;
    std::string current_friction;
    std::string ai_automation_angle;
    std::string raw_context;
    bool operator==(const WorkflowPackage&) const = default;
};

// One capture matching a keyword group: its window and its excerpt.
struct PatternHit {
    std::string app;
    std::string window_title;
    std::string text;
};

// The ready nudge that carries the packages.
struct PackageNudge {
    std::string nudge_id;
    std::int64_t created_at = 0;
    std::string title;
    std::string body;
    std::string meta_json;
};

// What the analysis needs of the search and the nudge store, filled by the
// wiring.
struct Services {
    // At most `limit` captures with since <= captured_at < until that the
    // full-text index matches for `query`, best first.
    std::function<Result<std::vector<PatternHit>>(db::Connection&, std::string_view query, std::int64_t since,
                                                  std::int64_t until, std::int64_t limit)>
        search;
    std::function<Result<bool>(db::Connection&, std::string_view dedupe_key)> exists_with_dedupe_key;
    // Stores the nudge ready and due at once under the done key.
    std::function<Result<bool>(db::Connection&, const PackageNudge&)> store_nudge;
    // A fresh random identifier.
    std::function<std::string()> new_id;
};

// The gate file beside the identity file.
std::filesystem::path gate_path(const std::string& identity_path);
// The gate time; a missing or unreadable file is written with `now`.
std::int64_t read_or_create_gate(const std::string& identity_path, std::int64_t now);

// Chronicles, application time and keyword hits of the week before `now`.
Result<std::string> gather_signals(db::Db& db, const Services& services, std::int64_t now);
std::string build_prompt(std::string_view identity, std::string_view signals);
Result<std::vector<WorkflowPackage>> parse_packages(std::string_view reply);

// Provider, signals, one model call, packages. Blocks.
Result<std::vector<WorkflowPackage>> analyze(db::Db& db, const config::Config& cfg, const std::string& api_key,
                                             const std::string& identity, const Services& services, std::int64_t now);

std::string render_body(const std::vector<WorkflowPackage>& packages);
// {"packages":[...]} compact, members in name order.
std::string packages_meta_json(const std::vector<WorkflowPackage>& packages);

Result<bool> analysis_done(db::Connection& c, const Services& services);
// gate_ts, days_elapsed, days_remaining, analysis_done, analysis_seen,
// analysis_running.
Result<nlohmann::json> status(db::Db& db, const Services& services, const std::string& identity_path, bool running,
                              std::int64_t now);

// One hourly check: nothing before the gate or once done; otherwise the
// analysis and its nudge. Returns whether an analysis ran and succeeded.
Result<bool> run_once(db::Db& db, const config::Config& cfg, const Services& services, state::AppState& state,
                      std::int64_t now);

boost::asio::awaitable<void> run_scheduler(std::shared_ptr<db::Db> db, std::shared_ptr<const config::Config> cfg,
                                           std::shared_ptr<state::AppState> state, BlockingPool& pool,
                                           Services services);

}  // namespace tarnwick::work_patterns
