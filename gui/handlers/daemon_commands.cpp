#include "gui/handlers/daemon_commands.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/api/preference_replies.h"
#include "core/api/setting_requests.h"
#include "core/account/api_token.h"
#include "core/api/task_requests.h"
#include "gui/client/health.h"
#include "gui/client/records.h"
#include "base/log.h"
#include "gui/commands/args.h"
#include "gui/handlers/focus_snapshot.h"
#include "gui/handlers/page_records.h"
#include "gui/sidecar/health.h"
#include "core/account/auth.h"
#include "gui/sidecar/supervisor.h"
#include "gui/sidecar/health.h"
#include "gui/sidecar/supervisor.h"
#include "platform/known_folders.h"
#include "core/api/memory_requests.h"

namespace tarnwick::gui::handlers {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Deps = DaemonCommandDeps;

// One registration: the handler gets the deps by value.
template <class F>
void add(CommandTable& t, const std::string& name, const Deps& deps, F body) {
    t.add(name, [deps, body](const json& a, CommandContext& ctx) -> Result<json> { return body(a, ctx, deps); });
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto l = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
        if (l(a[i]) != l(b[i])) return false;
    }
    return true;
}

// The boolean preference form: the daemon's `enabled`, else the local switch.
Result<json> preference(const Deps& deps, const api::Route& path, bool config::Config::*field, bool on_bad_settings,
                        bool fail_without_settings) {
    auto cfg = deps.daemons->settings();
    if (!cfg) {
        if (fail_without_settings) return fail_text(cfg.error().message());
        return json(on_bad_settings);
    }
    auto c = daemon_client(deps, cfg->mcp_port);
    if (!c) {
        if (fail_without_settings) return fail_text(c.error().message);
        return json((*cfg).*field);
    }
    auto r = c->get_json(path);
    if (!r) return json((*cfg).*field);
    return json(api::record_from_reply<api::EnabledReply>(*r).enabled);
}

void register_preferences(CommandTable& t, const Deps& d) {
    add(t, "get_clipboard_capture_enabled", d, [](const json&, CommandContext&, const Deps& deps) {
        return preference(deps, api::routes::get_preferences_clipboard_capture, &config::Config::clipboard_capture_enabled, true,
                          false);
    });
    add(t, "get_meeting_briefs_enabled", d, [](const json&, CommandContext&, const Deps& deps) {
        return preference(deps, api::routes::get_preferences_meeting_briefs, &config::Config::meeting_briefs_enabled, true, true);
    });
    add(t, "get_nudges_enabled", d, [](const json&, CommandContext&, const Deps& deps) {
        return preference(deps, api::routes::get_preferences_nudges_enabled, &config::Config::nudges_enabled, true, true);
    });
    add(t, "get_work_patterns_status", d,
        [](const json&, CommandContext&, const Deps& deps) { return forward_get(deps, api::routes::get_work_patterns_status); });
    add(t, "mcp_clients", d,
        [](const json&, CommandContext&, const Deps& deps) { return forward_get(deps, api::routes::get_mcp_clients_seen); });

    auto set_switch = [&t, &d](const std::string& name, const api::Route& path) {
        add(t, name, d, [route = &path](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
            const bool enabled = TW_TRY(args::boolean(a, ctx, "enabled"));
            TW_TRY(forward_post(deps, *route, api::record_to_json(api::EnabledSwitch{enabled})));
            return json(nullptr);
        });
    };
    set_switch("set_nudges_enabled", api::routes::post_preferences_nudges_enabled);
    set_switch("set_meeting_briefs_enabled", api::routes::post_preferences_meeting_briefs);
    set_switch("mcp_registration_set", api::routes::post_mcp_registration);
    // Clipboard capture survives a daemon that cannot be reached: the choice
    // goes into config.toml, which the daemon reads when it starts.
    add(t, "set_clipboard_capture_enabled", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        const bool enabled = TW_TRY(args::boolean(a, ctx, "enabled"));
        auto cfg = deps.daemons->settings();
        if (!cfg) return fail_text(cfg.error().message());
        if (auto c = daemon_client(deps, cfg->mcp_port)) {
            if (c->post_json(api::routes::post_preferences_clipboard_capture, api::record_to_json(api::EnabledSwitch{enabled}))) return json(nullptr);
        }
        auto saved = config::update([&](config::Config& c) { c.clipboard_capture_enabled = enabled; });
        if (!saved) return fail_text(saved.error().message());
        return json(nullptr);
    });
    add(t, "builtin_checkins_get", d, [](const json&, CommandContext&, const Deps& deps) {
        return forward_get(deps, api::routes::get_preferences_builtin_checkins);
    });
    add(t, "builtin_checkins_set", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        const auto& route = api::routes::post_preferences_builtin_checkins;
        const auto req = TW_TRY(page_document<api::BuiltinCheckinsRequest>(a, ctx, "settings", route));
        return forward_post(deps, route, api::record_to_json(req));
    });
}

void register_rules_todos_loops(CommandTable& t, const Deps& d) {
    add(t, "rules_list", d, [](const json&, CommandContext&, const Deps& deps) {
        return forward_get(deps, api::routes::get_rules, {{"include_disabled", "1"}});
    });
    add(t, "rules_create", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        const auto req = TW_TRY(page_document<api::RuleCreateRequest>(a, ctx, "body", api::routes::post_rules));
        return forward_post(deps, api::routes::post_rules, api::record_to_json(req));
    });
    add(t, "rules_delete", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        const auto req = TW_TRY(page_record<api::RuleDeleteRequest>(a, ctx));
        return forward_post(deps, api::routes::post_rules_delete, api::record_to_json(req));
    });
    add(t, "rules_toggle", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        const auto req = TW_TRY(page_record<api::RuleToggleRequest>(a, ctx));
        return forward_post(deps, api::routes::post_rules_toggle, api::record_to_json(req));
    });
    add(t, "rules_update", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        const auto req = TW_TRY(page_document<api::RuleUpdateRequest>(a, ctx, "body", api::routes::post_rules_update));
        return forward_post(deps, api::routes::post_rules_update, api::record_to_json(req));
    });
    add(t, "todos_list", d, [](const json&, CommandContext&, const Deps& deps) { return forward_get(deps, api::routes::get_todos); });
    add(t, "todos_add", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        const auto req = TW_TRY(page_record<api::TodoAddRequest>(a, ctx));
        return forward_post(deps, api::routes::post_todos_add, api::record_to_json(req));
    });
    add(t, "todos_set_done", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        const auto req = TW_TRY(page_record<api::TodoSetDoneRequest>(a, ctx));
        return forward_post(deps, api::routes::post_todos_set_done, api::record_to_json(req));
    });
    add(t, "todos_delete", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        const auto req = TW_TRY(page_record<api::TodoDeleteRequest>(a, ctx));
        return forward_post(deps, api::routes::post_todos_delete, api::record_to_json(req));
    });
    add(t, "loops_list", d, [](const json&, CommandContext&, const Deps& deps) { return forward_get(deps, api::routes::get_loops); });
    add(t, "loops_update", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        const auto req = TW_TRY(page_record<api::LoopUpdateRequest>(a, ctx));
        return forward_post(deps, api::routes::post_loops_update, api::record_to_json(req));
    });
    add(t, "loops_run", d, [](const json&, CommandContext&, const Deps& deps) {
        return forward_post(deps, api::routes::post_loops_run, json::object(), 120s);
    });
}

void register_capture(CommandTable& t, const Deps& d) {
    add(t, "capture_status", d,
        [](const json&, CommandContext&, const Deps& deps) { return forward_get(deps, api::routes::get_capture_status); });
    add(t, "capture_window_get", d, [](const json&, CommandContext&, const Deps& deps) {
        return forward_get(deps, api::routes::get_preferences_capture_window);
    });
    add(t, "capture_window_set", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        const auto& route = api::routes::post_preferences_capture_window;
        const auto req = TW_TRY(page_document<api::CaptureWindowRequest>(a, ctx, "settings", route));
        return forward_post(deps, route, api::record_to_json(req));
    });
    add(t, "capture_pause", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        const auto duration = TW_TRY(opt_unsigned(a, ctx, "durationS"));
        auto reply = TW_TRY(forward_post(deps, api::routes::post_capture_pause,
                                         api::record_to_json(api::CapturePauseRequest{duration})));
        capture_paused_changed(ctx, true,
                               duration ? std::optional<long long>(static_cast<long long>(*duration)) : std::nullopt);
        return reply;
    });
    add(t, "capture_resume", d, [](const json&, CommandContext& ctx, const Deps& deps) -> Result<json> {
        auto reply = TW_TRY(forward_post(deps, api::routes::post_capture_resume, json::object()));
        capture_paused_changed(ctx, false, std::nullopt);
        return reply;
    });
    add(t, "capture_is_paused", d, [](const json&, CommandContext& ctx, const Deps& deps) -> Result<json> {
        return json(TW_TRY(fetch_capture_pause_state(deps, ctx)));
    });
    // Never fails: an unreachable daemon shows as such, and a daemon that
    // only answers its health route is still starting.
    add(t, "accessibility_status", d, [](const json&, CommandContext&, const Deps& deps) -> Result<json> {
        auto c = command_client(deps);
        const auto s = client::check_ax_trusted(c ? &*c : nullptr);
        return json{{"trusted", s.trusted},
                    {"working", s.working},
                    {"daemon_reachable", s.daemon_reachable},
                    {"daemon_starting", s.daemon_starting}};
    });
    add(t, "open_accessibility_settings", d, [](const json&, CommandContext&, const Deps& deps) -> Result<json> {
        auto c = TW_TRY(command_client(deps));
        return json(TW_TRY(client::to_result(client::request_accessibility_permission(c))));
    });
    // Claude's desktop app with its Quick Entry double-tap does not run on
    // this desktop, so its shortcut never competes with edit mode here.
    add(t, "claude_quick_entry_conflict", d,
        [](const json&, CommandContext&, const Deps&) -> Result<json> { return json(false); });
    add(t, "claude_quick_entry_disable", d, [](const json&, CommandContext&, const Deps&) -> Result<json> {
        return json(nullptr);
    });
    // Never fails towards the page: any failure on the way answers false.
    add(t, "regrant_accessibility", d, [](const json&, CommandContext&, const Deps& deps) -> Result<json> {
        auto c = command_client(deps);
        if (!c) return json(false);
        auto trusted = client::request_accessibility_permission(*c);
        return json(trusted && *trusted);
    });
    add(t, "blacklist_get", d,
        [](const json&, CommandContext&, const Deps& deps) { return forward_get(deps, api::routes::get_capture_blacklist); });
    add(t, "blacklist_installed_apps", d, [](const json&, CommandContext&, const Deps& deps) {
        return forward_get(deps, api::routes::get_capture_installed_apps);
    });
    add(t, "blacklist_set", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        auto rules = TW_TRY(args::value(a, ctx, "rules"));
        if (!rules.is_array()) return fail(args::type_error(ctx.command, "rules", rules, "a list"), "invalid_args");
        const auto& route = api::routes::post_capture_blacklist;
        const auto req = TW_TRY(page_request<api::CaptureBlacklistRequest>({{"rules", rules}}, ctx, "rules", route));
        return forward_post(deps, route, api::record_to_json(req));
    });
    // At the user's yes: what was captured before of rules on the list.
    add(t, "blacklist_forget", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        auto rules = TW_TRY(args::value(a, ctx, "rules"));
        if (!rules.is_array()) return fail(args::type_error(ctx.command, "rules", rules, "a sequence"), "invalid_args");
        const auto& route = api::routes::post_capture_blacklist_forget;
        const auto req = TW_TRY(page_request<api::CaptureBlacklistRequest>({{"rules", rules}}, ctx, "rules", route));
        return forward_post(deps, route, api::record_to_json(req));
    });
    add(t, "blacklist_add_rules", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        auto rules = TW_TRY(args::value(a, ctx, "rules"));
        if (!rules.is_array()) return fail(args::type_error(ctx.command, "rules", rules, "a list"), "invalid_args");
        std::vector<std::pair<std::string, std::string>> incoming;
        for (const auto& r : rules) {
            if (r.is_array() && r.size() == 2 && r[0].is_string() && r[1].is_string()) {
                incoming.emplace_back(r[0].get<std::string>(), r[1].get<std::string>());
                continue;
            }
            if (!r.is_object() || !r.contains("kind") || !r["kind"].is_string() || !r.contains("pattern") ||
                !r["pattern"].is_string())
                return fail(args::type_error(ctx.command, "rules", r, "record BlacklistRuleWire"), "invalid_args");
            incoming.emplace_back(r["kind"].get<std::string>(), r["pattern"].get<std::string>());
        }
        if (incoming.empty()) return json(nullptr);
        auto c = TW_TRY(command_client(deps));
        auto current = TW_TRY(client::to_result(c.get_json(api::routes::get_capture_blacklist)));
        json list = current.is_object() && current.contains("rules") && current["rules"].is_array() ? current["rules"]
                                                                                                    : json::array();
        TW_TRY(client::to_result(c.post_json(api::routes::post_capture_blacklist, {{"rules", merge_blacklist_rules(list, incoming)}})));
        return json(nullptr);
    });
}

void register_memory(CommandTable& t, const Deps& d) {
    add(t, "feature_tour_state", d,
        [](const json&, CommandContext&, const Deps& deps) { return forward_get(deps, api::routes::get_feature_tour); });
    add(t, "memory_time_report", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        auto from = TW_TRY(args::opt_text(a, ctx, "from"));
        auto to = TW_TRY(args::opt_text(a, ctx, "to"));
        client::Query q;
        if (from) q.emplace_back("from", *from);
        if (to) q.emplace_back("to", *to);
        return forward_get(deps, api::routes::get_time_report, q);
    });
    add(t, "memory_stats_places", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        auto days = TW_TRY(args::opt_integer(a, ctx, "days"));
        auto limit = TW_TRY(opt_unsigned(a, ctx, "limit"));
        auto since = TW_TRY(args::opt_integer(a, ctx, "since"));
        const std::uint64_t l = std::clamp<std::uint64_t>(limit.value_or(8), 1, 500);
        client::Query q{{"limit", std::to_string(l)}, {"days", std::to_string(days.value_or(30))}};
        if (since) q.emplace_back("since", std::to_string(*since));
        return forward_get(deps, api::routes::get_stats_places, q);
    });
    add(t, "memory_identity", d, [](const json&, CommandContext&, const Deps& deps) -> Result<json> {
        auto c = TW_TRY(command_client(deps));
        return json(TW_TRY(client::to_result(client::fetch_identity(c))));
    });
    add(t, "memory_wiki_list", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        auto kind = TW_TRY(args::opt_text(a, ctx, "kind"));
        auto limit = TW_TRY(opt_unsigned(a, ctx, "limit"));
        auto c = TW_TRY(command_client(deps));
        return client::to_result(client::list_wiki_pages(c, kind, limit ? std::min<std::uint64_t>(*limit, 500) : 200));
    });
    add(t, "memory_wiki_page", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        auto slug = TW_TRY(args::text(a, ctx, "slug"));
        return forward_get(deps, api::routes::get_wiki_page, {{"slug", slug}});
    });
    add(t, "memory_wiki_search", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        auto q = TW_TRY(args::text(a, ctx, "q"));
        return forward_get(deps, api::routes::get_wiki_search, {{"q", q}, {"limit", "500"}});
    });
    add(t, "memory_wiki_related", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        auto slug = TW_TRY(args::text(a, ctx, "slug"));
        return forward_get(deps, api::routes::get_wiki_related, {{"slug", slug}});
    });
    add(t, "memory_wiki_graph", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        auto limit = TW_TRY(opt_unsigned(a, ctx, "limit"));
        const auto l = limit ? std::min<std::uint64_t>(*limit, 4000) : 250;
        return forward_get(deps, api::routes::get_wiki_graph, {{"limit", std::to_string(l)}});
    });
    add(t, "memory_wiki_graph_query", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        auto q = TW_TRY(args::text(a, ctx, "q"));
        return forward_get(deps, api::routes::get_wiki_graph_query, {{"q", q}});
    });
    add(t, "memory_timeline", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        auto days = TW_TRY(opt_unsigned(a, ctx, "days"));
        const auto n = std::clamp<std::uint64_t>(days.value_or(7), 1, 31);
        return forward_get(deps, api::routes::get_timeline, {{"days", std::to_string(n)}});
    });
    add(t, "personalization_save", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        auto kind = TW_TRY(args::text(a, ctx, "kind"));
        auto body = TW_TRY(args::value(a, ctx, "body"));
        if (kind != "style" && kind != "wiki") return fail_text("Unknown editor");
        return forward_post(deps, kind == "style" ? api::routes::post_personalization_style : api::routes::post_personalization_wiki,
                            body);
    });
    add(t, "set_profile_name", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        auto name = TW_TRY(args::text(a, ctx, "name"));
        auto email = TW_TRY(args::opt_text(a, ctx, "email"));
        TW_TRY(forward_post(deps, api::routes::post_identity_set_name,
                            api::record_to_json(api::IdentitySetNameRequest{name, email.value_or("")})));
        return json(nullptr);
    });
    // The identity text goes straight into the identity file the daemon
    // reads; written whole through a temporary file so a failed write never
    // leaves half a profile.
    add(t, "memory_identity_save", d, [](const json& a, CommandContext& ctx, const Deps& deps) -> Result<json> {
        auto text = TW_TRY(args::text(a, ctx, "text"));
        auto cfg = deps.daemons->settings();
        if (!cfg) return fail_text(cfg.error().message());
        const fs::path path = cfg->identity_path;
        std::error_code ec;
        if (path.has_parent_path()) {
            fs::create_directories(path.parent_path(), ec);
            if (ec) return fail_text(ec.message());
        }
        const fs::path tmp = path.string() + ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out.flush()) return fail_text("writing " + tmp.string() + " failed");
        }
        fs::rename(tmp, path, ec);
        if (ec) return fail_text(ec.message());
        return json(nullptr);
    });
    add(t, "mcp_last_activity", d, [](const json&, CommandContext&, const Deps& deps) -> Result<json> {
        auto r = TW_TRY(forward_get(deps, api::routes::get_mcp_activity));
        nlohmann::ordered_json out{{"last_ms", nullptr}, {"client", nullptr}, {"kind", nullptr}};
        if (r.is_object()) {
            if (auto it = r.find("last_ms"); it != r.end() && it->is_number_unsigned()) out["last_ms"] = *it;
            else if (it != r.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) out["last_ms"] = *it;
            if (auto it = r.find("client"); it != r.end() && it->is_string()) out["client"] = *it;
            if (auto it = r.find("kind"); it != r.end() && it->is_string()) out["kind"] = *it;
        }
        return json::parse(out.dump());
    });
    add(t, "mcp_clients_detected", d, [](const json&, CommandContext&, const Deps& deps) -> Result<json> {
        auto r = TW_TRY(forward_get(deps, api::routes::get_mcp_clients));
        json clients = json::array();
        bool enabled = true;
        if (r.is_object()) {
            if (auto it = r.find("clients"); it != r.end() && it->is_array())
                for (const auto& e : *it) {
                    if (!e.is_object() || !e.contains("id") || !e["id"].is_string() || !e.contains("display") ||
                        !e["display"].is_string())
                        continue;
                    const bool reg = e.contains("registered") && e["registered"].is_boolean() ? e["registered"].get<bool>()
                                                                                            : true;
                    clients.push_back({{"id", e["id"]}, {"display", e["display"]}, {"registered", reg}});
                }
            if (auto it = r.find("enabled"); it != r.end() && it->is_boolean()) enabled = it->get<bool>();
        }
        return json{{"clients", clients}, {"enabled", enabled}};
    });
}

void register_pages(CommandTable& t, const Deps& d) {
    add(t, "tutorial_focused_snapshot", d,
        [](const json&, CommandContext&, const Deps& deps) { return tutorial_focused_snapshot(deps); });
    // The page's own log lines beside the program's.
    add(t, "frontend_log", d, [](const json& a, CommandContext& ctx, const Deps&) -> Result<json> {
        auto level = TW_TRY(args::text(a, ctx, "level"));
        auto scope = TW_TRY(args::text(a, ctx, "scope"));
        auto message = TW_TRY(args::text(a, ctx, "message"));
        static const auto log = log::get("tarnwick_lib::diagnostics");
        const auto l = level == "error" ? log::Level::error : level == "warn" ? log::Level::warn : log::Level::info;
        if (log.enabled(l)) log.write(l, "[" + scope + "] " + message);
        return json(nullptr);
    });
}

// Rewrite-feedback sharing goes through a daemon client of its own, like the other
// rewrite records.
Result<json> rewrite_feedback(const Deps& deps, const std::string& action, const json& body = json::object()) {
    auto cfg = deps.daemons->settings();
    if (!cfg) return fail_text(cfg.error().message());
    if (auto why = deps.sharing_unavailable ? deps.sharing_unavailable(*cfg) : std::nullopt) {
        if (action == "status") return json{{"enabled", false}, {"available", false}, {"reason", *why}};
        return fail_text(*why);
    }
    auto c = daemon_client(deps, cfg->mcp_port);
    if (!c) return fail_text(c.error().message);
    return client::to_result(client::post_rewrite_feedback(*c, action, body));
}

void register_supervision(CommandTable& t, const Deps& d) {
    add(t, "rewrite_feedback_status", d,
        [](const json&, CommandContext&, const Deps& deps) { return rewrite_feedback(deps, "status"); });
    add(t, "rewrite_feedback_share", d, [](const json&, CommandContext&, const Deps& deps) -> Result<json> {
        auto reply = TW_TRY(rewrite_feedback(deps, "share"));
        if (deps.analytics)
            deps.analytics("rewrite_feedback_shared",
                           {{"status", reply.is_object() && reply.contains("status") ? reply["status"] : json(nullptr)}});
        return reply;
    });
    // The user's consent to sharing rewrites: the daemon keeps it.
    add(t, "rewrite_feedback_set", d, [](const json& a, CommandContext& c, const Deps& deps) -> Result<json> {
        const bool enabled = TW_TRY(args::boolean(a, c, "enabled"));
        auto reply = TW_TRY(rewrite_feedback(deps, "configure", api::record_to_json(api::EnabledSwitch{enabled})));
        if (deps.analytics) deps.analytics("rewrite_feedback_consent_changed", {{"enabled", enabled}});
        return reply;
    });
    add(t, "restart_daemon", d, [](const json&, CommandContext&, const Deps& deps) -> Result<json> {
        if (auto sup = deps.supervisor.lock()) sup->request_restart();
        return json(nullptr);
    });
    // Whether the background service runs, and why not when it is held
    // (the settings file does not read, it keeps stopping at start).
    add(t, "daemon_service_status", d, [](const json&, CommandContext&, const Deps& deps) -> Result<json> {
        auto sup = deps.supervisor.lock();
        if (!sup) return json{{"phase", "unsupervised"}, {"error", ""}};
        return sidecar::status_json(sup->status());
    });
    // What the dashboard's banner says when the daemon found its store
    // updated by a newer build than this one: the daemon's words from its
    // health, or null.
    add(t, "store_version_notice", d, [](const json&, CommandContext&, const Deps& deps) -> Result<json> {
        auto cfg = deps.daemons->settings();
        if (!cfg) return json(nullptr);
        auto c = daemon_client(deps, cfg->mcp_port);
        if (!c) return json(nullptr);
        const auto health = client::fetch_health(*c);
        if (health.kind != client::DaemonHealth::Kind::Ready || !health.document.is_object()) return json(nullptr);
        const auto it = health.document.find("store_newer");
        if (it == health.document.end() || !it->is_object()) return json(nullptr);
        const auto m = it->find("message");
        if (m == it->end() || !m->is_string() || m->get<std::string>().empty()) return json(nullptr);
        return json(m->get<std::string>());
    });
    // The keys of config.toml that no part of the program reads (a typo),
    // each as a sentence naming its line and the nearest real key.
    add(t, "settings_notes", d, [](const json&, CommandContext&, const Deps&) -> Result<json> {
        return json(config::unknown_key_sentences(config::config_path()));
    });
    // The way out of a settings file the user cannot fix: it is moved aside
    // (kept as config.toml.broken) and the defaults apply from the next read.
    add(t, "reset_settings_file", d, [](const json&, CommandContext&, const Deps&) -> Result<json> {
        const auto file = config::config_path();
        auto aside = file;
        aside += ".broken";
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) return json(nullptr);
        std::filesystem::rename(file, aside, ec);
        if (ec) return fail_text("The settings file could not be moved aside: " + ec.message());
        return json{{"kept_as", aside.string()}};
    });
    add(t, "health_confirmed_ok", d, [](const json&, CommandContext&, const Deps& deps) -> Result<json> {
        auto h = deps.health.lock();
        return json(h && h->health_confirmed_ok());
    });
    add(t, "capture_permission_required", d, [](const json&, CommandContext&, const Deps& deps) -> Result<json> {
        auto h = deps.health.lock();
        return json(h && h->capture_permission_required());
    });
}

}  // namespace

std::optional<std::string> sharing_unavailable(const config::Config& cfg) {
    if (auth::load_session()) return std::nullopt;
    if (cfg.account_service_base_url.empty())
        return "Sharing rewrites needs a Tarnwick account, and no account service is set up on this computer.";
    return "Sign in to share rewrite feedback.";
}

json merge_blacklist_rules(const json& current, const std::vector<std::pair<std::string, std::string>>& incoming) {
    json list = current.is_array() ? current : json::array();
    for (const auto& [kind, pattern] : incoming) {
        const bool present = std::any_of(list.begin(), list.end(), [&](const json& e) {
            return e.is_object() && e.contains("kind") && e["kind"].is_string() && e["kind"].get<std::string>() == kind &&
                   e.contains("pattern") && e["pattern"].is_string() &&
                   ascii_iequal(e["pattern"].get<std::string>(), pattern);
        });
        if (!present) list.push_back({{"kind", kind}, {"pattern", pattern}});
    }
    return list;
}

void register_daemon_commands(CommandTable& table, DaemonCommandDeps deps) {
    register_preferences(table, deps);
    register_rules_todos_loops(table, deps);
    register_capture(table, deps);
    register_memory(table, deps);
    register_supervision(table, deps);
    register_pages(table, deps);
}

}  // namespace tarnwick::gui::handlers
