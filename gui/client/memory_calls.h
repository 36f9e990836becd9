// The typed calls to the daemon's memory, capture, statistics, reminder-rule
// and time-report routes. Each builds the query or the body of exactly one
// request and hands back the daemon's reply as it arrived; a failed request
// is returned as it failed, never replaced by a default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/client/daemon_error.h"
#include "gui/client/mcp_client.h"

namespace tarnwick::gui::client {

using Reply = ClientResult<nlohmann::json>;

// GET /search: `q`, `limit`.
Reply search(const McpClient& c, const std::string& query, std::uint64_t limit);
// GET /chronicle: `level`, `period`, both always.
Reply fetch_chronicle(const McpClient& c, const std::string& level, const std::string& period);
// GET /working-memory: `limit`, `include_chat`.
Reply fetch_working_memory(const McpClient& c, std::uint64_t limit, bool include_chat);
// GET /recent-activity: `minutes`, `limit`, `enrich` 0 (never asked for
// here), `include_chat`.
Reply fetch_recent_activity(const McpClient& c, std::uint64_t minutes, std::uint64_t limit, bool include_chat);
// GET /wiki/search: `q`, `limit`; GET /wiki/page: `slug`.
Reply search_wiki(const McpClient& c, const std::string& query, std::uint64_t limit);
Reply fetch_wiki_page(const McpClient& c, const std::string& slug);
// GET /stats/entities, /stats/places and /stats/focus.
Reply fetch_entity_stats(const McpClient& c, std::int64_t days, std::uint64_t limit);
Reply fetch_place_stats(const McpClient& c, std::int64_t days, std::optional<std::int64_t> since, std::uint64_t limit);
Reply fetch_focus_stats(const McpClient& c, const std::string& range, std::uint64_t limit);
// GET /rules: `include_disabled`.
Reply fetch_rules(const McpClient& c, bool include_disabled);
// GET /time/report: each of `period`, `from`, `to` only when given.
Reply fetch_time_report(const McpClient& c, const std::optional<std::string>& period,
                        const std::optional<std::string>& from, const std::optional<std::string>& to);
// GET /events/recent: `limit`.
Reply fetch_recent_events(const McpClient& c, std::uint64_t limit);
// GET /inline/examples: `surface` is the trimmed, non-empty surfaces joined
// with ","; none when nothing is left.
Reply fetch_inline_examples(const McpClient& c, const std::vector<std::string>& surfaces);

// The POST calls, each with a 15 s time-out.
Reply post_stated_style(const McpClient& c, const nlohmann::json& body);
Reply post_inline_examples(const McpClient& c, const nlohmann::json& body);
Reply create_rule(const McpClient& c, const nlohmann::json& body);
// The id goes as a JSON string even when it is all digits.
Reply delete_rule(const McpClient& c, const std::string& rule_id);
// {"duration_s": n} when given, else {}.
Reply pause_capture(const McpClient& c, std::optional<std::uint64_t> duration_s);
Reply resume_capture(const McpClient& c);
// The whole list that replaces the stored blacklist.
Reply set_capture_blacklist(const McpClient& c, const nlohmann::json& rules);

}  // namespace tarnwick::gui::client
