#include "core/api/routes.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/api/body_decode.h"

namespace tarnwick::api {

namespace {

constexpr std::array kAll = {
    &routes::get_health,
    &routes::get_personalization_style,
    &routes::get_personalization_wiki,
    &routes::get_preferences_builtin_checkins,
    &routes::get_preferences_capture_window,
    &routes::get_capture_blacklist,
    &routes::get_preferences_nudges_enabled,
    &routes::get_preferences_meeting_briefs,
    &routes::get_preferences_clipboard_capture,
    &routes::get_time_rules,
    &routes::get_rules,
    &routes::get_ax_trusted,
    &routes::get_diagnostics_bundle,
    &routes::get_diagnostics_system_prompts,
    &routes::get_health_capture,
    &routes::get_mcp_clients,
    &routes::get_mcp_activity,
    &routes::get_capture_status,
    &routes::get_mcp_clients_seen,
    &routes::get_todos,
    &routes::get_loops,
    &routes::get_import_status,
    &routes::get_capture_installed_apps,
    &routes::get_work_patterns_status,
    &routes::get_capture_foreground_info,
    &routes::get_capture_frontmost_title,
    &routes::get_identity,
    &routes::get_inline_rewrite_length_stats,
    &routes::get_inline_rewrite_send_pairs,
    &routes::get_style_notes,
    &routes::get_style_rules,
    &routes::get_work_context,
    &routes::get_work_facts,
    &routes::get_promises,
    &routes::get_attention,
    &routes::get_working_memory,
    &routes::get_events_recent,
    &routes::get_chronicle_recent,
    &routes::get_timeline,
    &routes::get_chronicle,
    &routes::get_search,
    &routes::get_snapshots,
    &routes::get_stats_overview,
    &routes::get_stats_entities,
    &routes::get_stats_usage,
    &routes::get_stats_places,
    &routes::get_stats_focus,
    &routes::get_nudges_history,
    &routes::get_nudges,
    &routes::get_feature_tour,
    &routes::get_nudges_ready_unseen,
    &routes::get_workflows,
    &routes::get_context,
    &routes::get_wiki_search,
    &routes::get_wiki_page,
    &routes::get_wiki_list,
    &routes::get_wiki_graph,
    &routes::get_wiki_related,
    &routes::get_wiki_graph_query,
    &routes::get_followups,
    &routes::get_time_report,
    &routes::get_recent_activity,
    &routes::get_inline_examples,
    &routes::get_session,
    &routes::post_personalization_style_delete,
    &routes::post_personalization_style,
    &routes::post_personalization_wiki,
    &routes::post_import,
    &routes::post_workflows_update,
    &routes::post_workflows_record_start,
    &routes::post_workflows_record_stop,
    &routes::post_capture_pause,
    &routes::post_capture_resume,
    &routes::post_preferences_builtin_checkins,
    &routes::post_preferences_capture_window,
    &routes::post_todos_add,
    &routes::post_todos_set_done,
    &routes::post_todos_delete,
    &routes::post_work_update,
    &routes::post_loops_update,
    &routes::post_loops_run,
    &routes::post_mcp_client_hello,
    &routes::post_capture_blacklist,
    &routes::post_capture_blacklist_forget,
    &routes::post_identity_set_name,
    &routes::post_identity_append,
    &routes::post_style_stated,
    &routes::post_inline_examples,
    &routes::post_style_replace,
    &routes::post_nudges_insert,
    &routes::post_feature_tour_arm,
    &routes::post_nudges_mark_seen,
    &routes::post_nudges_dismiss,
    &routes::post_preferences_nudges_enabled,
    &routes::post_preferences_meeting_briefs,
    &routes::post_preferences_clipboard_capture,
    &routes::post_preferences_onboarding_active,
    &routes::post_inline_rewrite_record,
    &routes::post_stats_record,
    &routes::post_rewrite_feedback_record,
    &routes::post_rewrite_feedback_status,
    &routes::post_rewrite_feedback_configure,
    &routes::post_rewrite_feedback_share,
    &routes::post_inline_rewrite_record_output,
    &routes::post_inline_rewrite_template_feedback,
    &routes::post_inline_rewrite_similar_outputs,
    &routes::post_inline_rewrite_kept_outputs,
    &routes::post_inline_rewrite_recipient_dossier,
    &routes::post_e2e_seed_wiki,
    &routes::post_e2e_forget_template_feedback,
    &routes::post_e2e_snapshots,
    &routes::post_e2e_flush_sends,
    &routes::post_e2e_desktop_scene,
    &routes::post_chat_record,
    &routes::post_chat_flush,
    &routes::post_mcp_registration,
    &routes::post_mcp_register,
    &routes::post_request_accessibility_permission,
    &routes::post_time_rules,
    &routes::post_time_rules_delete,
    &routes::post_rules,
    &routes::post_rules_delete,
    &routes::post_rules_toggle,
    &routes::post_rules_update,
    &routes::post_inline_read,
    &routes::post_inline_read_fast,
    &routes::post_inline_deliver,
    &routes::post_inline_target_frame,
    &routes::post_inline_focus_frame,
    &routes::post_inline_target_release,
    &routes::post_inline_focus,
    &routes::post_inline_dictation_focus,
    &routes::post_inline_focus_rich,
    &routes::post_inline_recover_prompt,
    &routes::post_inline_wake_gmail,
    &routes::post_inline_expand_gmail_quote,
    &routes::post_inline_write,
    &routes::post_inline_type_burst,
    &routes::post_inline_type,
    &routes::post_inline_select_range,
    &routes::post_inline_paste_dictation,
    &routes::post_inline_paste_at_cursor,
    &routes::post_inline_replace_after_mention,
    &routes::post_promises_update,
    &routes::post_batch,
};

}  // namespace

std::span<const Route* const> all_routes() { return kAll; }

Result<nlohmann::json> decode_request(const Route& route, std::string_view body) {
    if (!route.request) return fail(std::string(route.path) + " has no request record");
    if (route.request_is_list)
        return wire::decode_value(body, wire::array_of(wire::record_t(route.request())), wire::unknown_keys_policy());
    return wire::decode_record(body, route.request(), wire::unknown_keys_policy());
}

namespace {

// The first key of `record` (and of the records inside it, lists and maps of
// them included) that no field of its RecordSpec names, with its place in
// the body ("rules[1].patern"); empty when every key is named. A record
// given positionally has no keys to misspell.
std::string first_unnamed_key(const wire::RecordSpec& spec, const nlohmann::json& record, const std::string& place);

std::string unnamed_in_value(const wire::Type& type, const nlohmann::json& v, const std::string& place) {
    if (type.kind == wire::Kind::record && type.record) return first_unnamed_key(*type.record, v, place);
    if ((type.kind == wire::Kind::array && v.is_array()) || (type.kind == wire::Kind::map && v.is_object())) {
        if (!type.element) return {};
        std::size_t i = 0;
        for (const auto& item : v.items()) {
            const std::string at = type.kind == wire::Kind::array ? fmt::format("{}[{}]", place, i++)
                                                                  : (place.empty() ? item.key() : place + "." + item.key());
            if (auto found = unnamed_in_value(*type.element, item.value(), at); !found.empty()) return found;
        }
    }
    return {};
}

std::string first_unnamed_key(const wire::RecordSpec& spec, const nlohmann::json& record, const std::string& place) {
    if (!record.is_object()) return {};
    for (const auto& item : record.items()) {
        const std::string at = place.empty() ? item.key() : place + "." + item.key();
        const wire::Field* field = nullptr;
        for (const auto& f : spec.fields)
            if (f.name == item.key()) field = &f;
        if (!field) return at;
        if (auto found = unnamed_in_value(field->type, item.value(), at); !found.empty()) return found;
    }
    return {};
}

}  // namespace

Result<void> check_request(const Route& route, const nlohmann::json& body) {
    if (!route.request) return {};
    const auto& spec = route.request();
    auto one = [&](const nlohmann::json& record, const std::string& place) -> Result<void> {
        if (auto key = first_unnamed_key(spec, record, place); !key.empty())
            return fail(fmt::format("{}: the body's key `{}` is no field of its record", route.path, key));
        return {};
    };
    if (!route.request_is_list) return one(body, "");
    if (body.is_array())
        for (std::size_t i = 0; i < body.size(); ++i) TW_TRY(one(body[i], fmt::format("[{}]", i)));
    return {};
}

const Route* find_route(Method method, std::string_view path) {
    for (const Route* r : kAll)
        if (r->method == method && r->path == path) return r;
    return nullptr;
}

}  // namespace tarnwick::api
