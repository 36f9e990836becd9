#include "gui/client/memory_calls.h"

#include "base/unicode.h"
#include "core/api/routes.h"
#include "core/api/setting_requests.h"

namespace tarnwick::gui::client {
namespace {

constexpr auto kPostTimeout = std::chrono::seconds(15);

std::string flag(bool b) { return b ? "1" : "0"; }
template <typename N>
std::string num(N n) {
    return std::to_string(n);
}

}  // namespace

Reply search(const McpClient& c, const std::string& query, std::uint64_t limit) {
    return c.get_json(api::routes::get_search, {{"q", query}, {"limit", num(limit)}});
}

Reply fetch_chronicle(const McpClient& c, const std::string& level, const std::string& period) {
    return c.get_json(api::routes::get_chronicle, {{"level", level}, {"period", period}});
}

Reply fetch_working_memory(const McpClient& c, std::uint64_t limit, bool include_chat) {
    return c.get_json(api::routes::get_working_memory, {{"limit", num(limit)}, {"include_chat", flag(include_chat)}});
}

Reply fetch_recent_activity(const McpClient& c, std::uint64_t minutes, std::uint64_t limit, bool include_chat) {
    return c.get_json(api::routes::get_recent_activity, {{"minutes", num(minutes)},
                                                         {"limit", num(limit)},
                                                         {"enrich", "0"},
                                                         {"include_chat", flag(include_chat)}});
}

Reply search_wiki(const McpClient& c, const std::string& query, std::uint64_t limit) {
    return c.get_json(api::routes::get_wiki_search, {{"q", query}, {"limit", num(limit)}});
}

Reply fetch_wiki_page(const McpClient& c, const std::string& slug) {
    return c.get_json(api::routes::get_wiki_page, {{"slug", slug}});
}

Reply fetch_entity_stats(const McpClient& c, std::int64_t days, std::uint64_t limit) {
    return c.get_json(api::routes::get_stats_entities, {{"limit", num(limit)}, {"days", num(days)}});
}

Reply fetch_place_stats(const McpClient& c, std::int64_t days, std::optional<std::int64_t> since, std::uint64_t limit) {
    Query q{{"limit", num(limit)}, {"days", num(days)}};
    if (since) q.emplace_back("since", num(*since));
    return c.get_json(api::routes::get_stats_places, q);
}

Reply fetch_focus_stats(const McpClient& c, const std::string& range, std::uint64_t limit) {
    return c.get_json(api::routes::get_stats_focus, {{"range", range}, {"limit", num(limit)}});
}

Reply fetch_rules(const McpClient& c, bool include_disabled) {
    return c.get_json(api::routes::get_rules, {{"include_disabled", flag(include_disabled)}});
}

Reply fetch_time_report(const McpClient& c, const std::optional<std::string>& period,
                        const std::optional<std::string>& from, const std::optional<std::string>& to) {
    Query q;
    if (period) q.emplace_back("period", *period);
    if (from) q.emplace_back("from", *from);
    if (to) q.emplace_back("to", *to);
    return c.get_json(api::routes::get_time_report, q);
}

Reply fetch_recent_events(const McpClient& c, std::uint64_t limit) {
    return c.get_json(api::routes::get_events_recent, {{"limit", num(limit)}});
}

Reply fetch_inline_examples(const McpClient& c, const std::vector<std::string>& surfaces) {
    std::string joined;
    for (const auto& s : surfaces) {
        const auto t = text::trim_ws(s);
        if (t.empty()) continue;
        if (!joined.empty()) joined += ",";
        joined.append(t);
    }
    if (joined.empty()) return c.get_json(api::routes::get_inline_examples);
    return c.get_json(api::routes::get_inline_examples, {{"surface", joined}});
}

Reply post_stated_style(const McpClient& c, const nlohmann::json& body) {
    return c.post_json(api::routes::post_style_stated, body, kPostTimeout);
}

Reply post_inline_examples(const McpClient& c, const nlohmann::json& body) {
    return c.post_json(api::routes::post_inline_examples, body, kPostTimeout);
}

Reply create_rule(const McpClient& c, const nlohmann::json& body) {
    return c.post_json(api::routes::post_rules, body, kPostTimeout);
}

Reply delete_rule(const McpClient& c, const std::string& rule_id) {
    return c.post_json(api::routes::post_rules_delete, api::record_to_json(api::RuleDeleteRequest{rule_id}), kPostTimeout);
}

Reply pause_capture(const McpClient& c, std::optional<std::uint64_t> duration_s) {
    nlohmann::json body = nlohmann::json::object();
    if (duration_s) body["duration_s"] = *duration_s;
    return c.post_json(api::routes::post_capture_pause, body, kPostTimeout);
}

Reply resume_capture(const McpClient& c) {
    return c.post_json(api::routes::post_capture_resume, nlohmann::json::object(), kPostTimeout);
}

Reply set_capture_blacklist(const McpClient& c, const nlohmann::json& rules) {
    return c.post_json(api::routes::post_capture_blacklist, {{"rules", rules}}, kPostTimeout);
}

}  // namespace tarnwick::gui::client
