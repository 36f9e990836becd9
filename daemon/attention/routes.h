// The read routes of what needs the user's attention and of promises:
// GET /attention (the attention report), GET /promises (what the user owes
// and what others owe the user), POST /promises/update (turn a promise into a
// to-do or set its status) and GET /followups (open follow-up signals).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "daemon/attention/report.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::attention {

inline constexpr std::string_view kPromisesCoverage =
    "promises are what the user owes; waiting_on are promises other people made to the user. Observed promises and "
    "evidence, not authoritative external task state. Proposed drafts have not been sent.";

// An open follow-up signal (a commitment-like salient flag).
struct FollowUp {
    std::string kind;
    std::string text;
    std::optional<std::string> snapshot_id;
    std::string period_key;
    std::string status;
    std::int64_t created_at = 0;
};

// What the routes need of the open-loop store besides the report's sources.
// Filled by the wiring.
struct RouteDeps {
    ReportSources report;
    // Links a to-do to the open promise loop (creating it when needed); none
    // when the loop is not an open promise.
    std::function<Result<std::optional<std::int64_t>>(db::Connection&, std::string_view loop_id, std::int64_t now)>
        create_todo_for_loop;
    // Sets the loop's status ("open", "done" or "dismissed"; anything else
    // fails), its linked to-dos following; true when the loop changed.
    std::function<Result<bool>(db::Connection&, std::string_view loop_id, std::string_view status, std::int64_t now)>
        set_loop_status;
    // Open follow-up signals no closed loop accounts for, newest first.
    std::function<Result<std::vector<FollowUp>>(db::Connection&, std::int64_t limit)> open_followups;
};

// GET /promises as built on one connection.
Result<nlohmann::json> promises_report(db::Connection& c, const ReportSources& sources, std::string_view q,
                                       bool include_closed);
// POST /promises/update as done on the writer.
Result<nlohmann::json> update_promise(db::Connection& c, const RouteDeps& deps, std::string_view loop_id,
                                      std::string_view action, std::int64_t now);
nlohmann::json followups_json(const std::vector<FollowUp>& flags);

Result<void> register_routes(server::RouteTable& table, std::shared_ptr<const RouteDeps> deps);

}  // namespace tarnwick::attention
