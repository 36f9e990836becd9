// Every route of the daemon's HTTP API, declared once: its method and path.
// The daemon registers its handlers by these entries and the desktop program
// and the bridge call by them, so a path is spelled in this file alone.
// GET also answers every method other than POST; `/batch` is served by the
// server itself.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace tarnwick::api {

enum class Method : std::uint8_t { get, post };

namespace wire {
struct RecordSpec;
}

struct Route {
    Method method;
    std::string_view path;
    // Refused unless the daemon runs in end-to-end test mode.
    bool test_only = false;
    // The request record of a POST body, fields in the order of its
    // positional form (core/api/*_records.cpp); none where the route reads
    // its body otherwise.
    const wire::RecordSpec& (*request)() = nullptr;
    // A body that does not decode is answered with the decoder's message
    // alone, without the "invalid body: " prefix.
    bool plain_decode_errors = false;
    bool operator==(const Route&) const = default;
};

// The request records, by the routes that read them.
namespace records {
const wire::RecordSpec& target_id();       // /inline/target-frame, /inline/target-release
const wire::RecordSpec& focus_frame();     // /inline/focus-frame
const wire::RecordSpec& recover_prompt();  // /inline/recover-prompt
const wire::RecordSpec& expected_pid();    // /inline/wake-gmail, /inline/expand-gmail-quote
const wire::RecordSpec& select_range();    // /inline/select-range
const wire::RecordSpec& deliver();         // /inline/deliver: DeliverToTargetRequest
// The seven plain writes into the focused field.
const wire::RecordSpec& write_value();
const wire::RecordSpec& type_burst();
const wire::RecordSpec& type_text();
const wire::RecordSpec& paste_dictation();
const wire::RecordSpec& paste_at_cursor();
const wire::RecordSpec& paste();
const wire::RecordSpec& replace_after_mention();
// /capture/pause and /capture/blacklist (with its BlacklistRule).
const wire::RecordSpec& capture_pause();
const wire::RecordSpec& capture_blacklist();
// /inline-rewrite/template-feedback, /similar-outputs, /kept-outputs,
// /recipient-dossier.
const wire::RecordSpec& template_feedback();
const wire::RecordSpec& similar_outputs();
const wire::RecordSpec& kept_outputs();
const wire::RecordSpec& recipient_dossier();
// /personalization/style (StyleSave) and its /delete (StyleDelete),
// /style/stated, /inline/examples, /style/replace (with its NoteIn).
const wire::RecordSpec& style_save();
const wire::RecordSpec& style_delete();
const wire::RecordSpec& style_stated();
const wire::RecordSpec& inline_examples();
const wire::RecordSpec& style_replace();
// /inline-rewrite/record and /record-output, /stats/record, and the test
// routes /e2e/forget-template-feedback and /e2e/flush-sends.
const wire::RecordSpec& rewrite_use();
const wire::RecordSpec& rewrite_output();
const wire::RecordSpec& stats_record();
const wire::RecordSpec& e2e_forget_template_feedback();
const wire::RecordSpec& e2e_flush_sends();
// /chat/record, /chat/flush, /identity/set-name, /identity/append, /import,
// /personalization/wiki (WikiSave), /e2e/seed-wiki, /e2e/snapshots.
const wire::RecordSpec& chat_record();
const wire::RecordSpec& chat_flush();
const wire::RecordSpec& identity_set_name();
const wire::RecordSpec& identity_append();
const wire::RecordSpec& import_source();
const wire::RecordSpec& wiki_save();
const wire::RecordSpec& e2e_seed_wiki();
const wire::RecordSpec& e2e_snapshots();
// /todos/add, /todos/set-done, /todos/delete, /loops/update, /work/update,
// /promises/update, /time/rules, /time/rules/delete, /workflows/update.
const wire::RecordSpec& todos_add();
const wire::RecordSpec& todos_set_done();
const wire::RecordSpec& todos_delete();
const wire::RecordSpec& loops_update();
const wire::RecordSpec& work_update();
const wire::RecordSpec& promises_update();
const wire::RecordSpec& time_rule_add();
const wire::RecordSpec& time_rule_delete();
const wire::RecordSpec& workflows_update();
// /preferences/builtin-checkins, /preferences/capture-window, the
// {"enabled"} switches (/preferences/nudges-enabled, /meeting-briefs,
// /clipboard-capture), /preferences/onboarding-active, /mcp/registration,
// /mcp/client-hello, /nudges/insert, /nudges/mark-seen, /nudges/dismiss,
// /rules, /rules/update, /rules/toggle, /rules/delete.
const wire::RecordSpec& builtin_checkins();
const wire::RecordSpec& capture_window();
const wire::RecordSpec& enabled_switch();
const wire::RecordSpec& onboarding_active();
const wire::RecordSpec& mcp_registration();
const wire::RecordSpec& mcp_client_hello();
const wire::RecordSpec& nudges_insert();
const wire::RecordSpec& nudges_mark_seen();
const wire::RecordSpec& nudges_dismiss();
const wire::RecordSpec& rule_create();
const wire::RecordSpec& rule_update();
const wire::RecordSpec& rule_toggle();
const wire::RecordSpec& rule_delete();
}  // namespace records

// Entries are named after their method and path: `post_inline_focus_frame`
// is POST /inline/focus-frame.
namespace routes {
inline constexpr Route get_health{Method::get, "/health"};
inline constexpr Route get_personalization_style{Method::get, "/personalization/style"};
inline constexpr Route get_personalization_wiki{Method::get, "/personalization/wiki"};
inline constexpr Route get_preferences_builtin_checkins{Method::get, "/preferences/builtin-checkins"};
inline constexpr Route get_preferences_capture_window{Method::get, "/preferences/capture-window"};
inline constexpr Route get_capture_blacklist{Method::get, "/capture/blacklist"};
inline constexpr Route get_preferences_nudges_enabled{Method::get, "/preferences/nudges-enabled"};
inline constexpr Route get_preferences_meeting_briefs{Method::get, "/preferences/meeting-briefs"};
inline constexpr Route get_preferences_clipboard_capture{Method::get, "/preferences/clipboard-capture"};
inline constexpr Route get_time_rules{Method::get, "/time/rules"};
inline constexpr Route get_rules{Method::get, "/rules"};
inline constexpr Route get_ax_trusted{Method::get, "/ax-trusted"};
inline constexpr Route get_diagnostics_bundle{Method::get, "/diagnostics/bundle"};
inline constexpr Route get_diagnostics_system_prompts{Method::get, "/diagnostics/system-prompts"};
inline constexpr Route get_health_capture{Method::get, "/health/capture"};
inline constexpr Route get_mcp_clients{Method::get, "/mcp/clients"};
inline constexpr Route get_mcp_activity{Method::get, "/mcp/activity"};
inline constexpr Route get_capture_status{Method::get, "/capture/status"};
inline constexpr Route get_mcp_clients_seen{Method::get, "/mcp/clients/seen"};
inline constexpr Route get_todos{Method::get, "/todos"};
inline constexpr Route get_loops{Method::get, "/loops"};
inline constexpr Route get_import_status{Method::get, "/import/status"};
inline constexpr Route get_capture_installed_apps{Method::get, "/capture/installed-apps"};
inline constexpr Route get_work_patterns_status{Method::get, "/work-patterns/status"};
inline constexpr Route get_capture_foreground_info{Method::get, "/capture/foreground-info"};
inline constexpr Route get_capture_frontmost_title{Method::get, "/capture/frontmost-title"};
inline constexpr Route get_identity{Method::get, "/identity"};
inline constexpr Route get_inline_rewrite_length_stats{Method::get, "/inline-rewrite/length-stats"};
inline constexpr Route get_inline_rewrite_send_pairs{Method::get, "/inline-rewrite/send-pairs"};
inline constexpr Route get_style_notes{Method::get, "/style/notes"};
inline constexpr Route get_style_rules{Method::get, "/style/rules"};
inline constexpr Route get_work_context{Method::get, "/work/context"};
inline constexpr Route get_work_facts{Method::get, "/work/facts"};
inline constexpr Route get_promises{Method::get, "/promises"};
inline constexpr Route get_attention{Method::get, "/attention"};
inline constexpr Route get_working_memory{Method::get, "/working-memory"};
inline constexpr Route get_events_recent{Method::get, "/events/recent"};
inline constexpr Route get_chronicle_recent{Method::get, "/chronicle/recent"};
inline constexpr Route get_timeline{Method::get, "/timeline"};
inline constexpr Route get_chronicle{Method::get, "/chronicle"};
inline constexpr Route get_search{Method::get, "/search"};
inline constexpr Route get_snapshots{Method::get, "/snapshots"};
inline constexpr Route get_stats_overview{Method::get, "/stats/overview"};
inline constexpr Route get_stats_entities{Method::get, "/stats/entities"};
inline constexpr Route get_stats_usage{Method::get, "/stats/usage"};
inline constexpr Route get_stats_places{Method::get, "/stats/places"};
inline constexpr Route get_stats_focus{Method::get, "/stats/focus"};
inline constexpr Route get_nudges_history{Method::get, "/nudges/history"};
inline constexpr Route get_nudges{Method::get, "/nudges"};
inline constexpr Route get_feature_tour{Method::get, "/feature-tour"};
inline constexpr Route get_nudges_ready_unseen{Method::get, "/nudges/ready-unseen"};
inline constexpr Route get_workflows{Method::get, "/workflows"};
inline constexpr Route get_context{Method::get, "/context"};
inline constexpr Route get_wiki_search{Method::get, "/wiki/search"};
inline constexpr Route get_wiki_page{Method::get, "/wiki/page"};
inline constexpr Route get_wiki_list{Method::get, "/wiki/list"};
inline constexpr Route get_wiki_graph{Method::get, "/wiki/graph"};
inline constexpr Route get_wiki_related{Method::get, "/wiki/related"};
inline constexpr Route get_wiki_graph_query{Method::get, "/wiki/graph/query"};
inline constexpr Route get_followups{Method::get, "/followups"};
inline constexpr Route get_time_report{Method::get, "/time/report"};
inline constexpr Route get_recent_activity{Method::get, "/recent-activity"};
inline constexpr Route get_inline_examples{Method::get, "/inline/examples"};
inline constexpr Route get_session{Method::get, "/session"};
inline constexpr Route post_personalization_style_delete{Method::post, "/personalization/style/delete", false, &records::style_delete, true};
inline constexpr Route post_personalization_style{Method::post, "/personalization/style", false, &records::style_save, true};
inline constexpr Route post_personalization_wiki{Method::post, "/personalization/wiki", false, &records::wiki_save, true};
inline constexpr Route post_import{Method::post, "/import", false, &records::import_source};
inline constexpr Route post_workflows_update{Method::post, "/workflows/update", false, &records::workflows_update};
inline constexpr Route post_workflows_record_start{Method::post, "/workflows/record/start"};
inline constexpr Route post_workflows_record_stop{Method::post, "/workflows/record/stop"};
inline constexpr Route post_capture_pause{Method::post, "/capture/pause", false, &records::capture_pause};
inline constexpr Route post_capture_resume{Method::post, "/capture/resume"};
inline constexpr Route post_preferences_builtin_checkins{Method::post, "/preferences/builtin-checkins", false, &records::builtin_checkins};
inline constexpr Route post_preferences_capture_window{Method::post, "/preferences/capture-window", false, &records::capture_window};
inline constexpr Route post_todos_add{Method::post, "/todos/add", false, &records::todos_add};
inline constexpr Route post_todos_set_done{Method::post, "/todos/set-done", false, &records::todos_set_done};
inline constexpr Route post_todos_delete{Method::post, "/todos/delete", false, &records::todos_delete};
inline constexpr Route post_work_update{Method::post, "/work/update", false, &records::work_update, true};
inline constexpr Route post_loops_update{Method::post, "/loops/update", false, &records::loops_update};
inline constexpr Route post_loops_run{Method::post, "/loops/run"};
inline constexpr Route post_mcp_client_hello{Method::post, "/mcp/client-hello", false, &records::mcp_client_hello};
inline constexpr Route post_capture_blacklist{Method::post, "/capture/blacklist", false, &records::capture_blacklist};
inline constexpr Route post_identity_set_name{Method::post, "/identity/set-name", false, &records::identity_set_name};
inline constexpr Route post_identity_append{Method::post, "/identity/append", false, &records::identity_append};
inline constexpr Route post_style_stated{Method::post, "/style/stated", false, &records::style_stated};
inline constexpr Route post_inline_examples{Method::post, "/inline/examples", false, &records::inline_examples};
inline constexpr Route post_style_replace{Method::post, "/style/replace", false, &records::style_replace};
inline constexpr Route post_nudges_insert{Method::post, "/nudges/insert", false, &records::nudges_insert};
inline constexpr Route post_feature_tour_arm{Method::post, "/feature-tour/arm"};
inline constexpr Route post_nudges_mark_seen{Method::post, "/nudges/mark-seen", false, &records::nudges_mark_seen};
inline constexpr Route post_nudges_dismiss{Method::post, "/nudges/dismiss", false, &records::nudges_dismiss};
inline constexpr Route post_preferences_nudges_enabled{Method::post, "/preferences/nudges-enabled", false, &records::enabled_switch};
inline constexpr Route post_preferences_meeting_briefs{Method::post, "/preferences/meeting-briefs", false, &records::enabled_switch};
inline constexpr Route post_preferences_clipboard_capture{Method::post, "/preferences/clipboard-capture", false, &records::enabled_switch};
inline constexpr Route post_preferences_onboarding_active{Method::post, "/preferences/onboarding-active", false, &records::onboarding_active};
inline constexpr Route post_inline_rewrite_record{Method::post, "/inline-rewrite/record", false, &records::rewrite_use};
inline constexpr Route post_stats_record{Method::post, "/stats/record", false, &records::stats_record};
inline constexpr Route post_rewrite_feedback_record{Method::post, "/rewrite-feedback/record"};
inline constexpr Route post_rewrite_feedback_status{Method::post, "/rewrite-feedback/status"};
inline constexpr Route post_rewrite_feedback_configure{Method::post, "/rewrite-feedback/configure"};
inline constexpr Route post_rewrite_feedback_share{Method::post, "/rewrite-feedback/share"};
inline constexpr Route post_inline_rewrite_record_output{Method::post, "/inline-rewrite/record-output", false, &records::rewrite_output};
inline constexpr Route post_inline_rewrite_template_feedback{Method::post, "/inline-rewrite/template-feedback", false, &records::template_feedback, true};
inline constexpr Route post_inline_rewrite_similar_outputs{Method::post, "/inline-rewrite/similar-outputs", false, &records::similar_outputs};
inline constexpr Route post_inline_rewrite_kept_outputs{Method::post, "/inline-rewrite/kept-outputs", false, &records::kept_outputs};
inline constexpr Route post_inline_rewrite_recipient_dossier{Method::post, "/inline-rewrite/recipient-dossier", false, &records::recipient_dossier};
inline constexpr Route post_e2e_seed_wiki{Method::post, "/e2e/seed-wiki", true, &records::e2e_seed_wiki};
inline constexpr Route post_e2e_forget_template_feedback{Method::post, "/e2e/forget-template-feedback", true, &records::e2e_forget_template_feedback};
inline constexpr Route post_e2e_snapshots{Method::post, "/e2e/snapshots", true, &records::e2e_snapshots};
inline constexpr Route post_e2e_flush_sends{Method::post, "/e2e/flush-sends", true, &records::e2e_flush_sends};
inline constexpr Route post_e2e_desktop_scene{Method::post, "/e2e/desktop-scene", true};
inline constexpr Route post_chat_record{Method::post, "/chat/record", false, &records::chat_record};
inline constexpr Route post_chat_flush{Method::post, "/chat/flush", false, &records::chat_flush};
inline constexpr Route post_mcp_registration{Method::post, "/mcp/registration", false, &records::mcp_registration};
inline constexpr Route post_mcp_register{Method::post, "/mcp/register"};
inline constexpr Route post_request_ax_permission{Method::post, "/request-ax-permission"};
inline constexpr Route post_time_rules{Method::post, "/time/rules", false, &records::time_rule_add};
inline constexpr Route post_time_rules_delete{Method::post, "/time/rules/delete", false, &records::time_rule_delete};
inline constexpr Route post_rules{Method::post, "/rules", false, &records::rule_create};
inline constexpr Route post_rules_delete{Method::post, "/rules/delete", false, &records::rule_delete};
inline constexpr Route post_rules_toggle{Method::post, "/rules/toggle", false, &records::rule_toggle};
inline constexpr Route post_rules_update{Method::post, "/rules/update", false, &records::rule_update};
inline constexpr Route post_inline_read{Method::post, "/inline/read"};
inline constexpr Route post_inline_read_fast{Method::post, "/inline/read-fast"};
inline constexpr Route post_inline_deliver{Method::post, "/inline/deliver", false, &records::deliver};
inline constexpr Route post_inline_target_frame{Method::post, "/inline/target-frame", false, &records::target_id};
inline constexpr Route post_inline_focus_frame{Method::post, "/inline/focus-frame", false, &records::focus_frame};
inline constexpr Route post_inline_target_release{Method::post, "/inline/target-release", false, &records::target_id};
inline constexpr Route post_inline_focus{Method::post, "/inline/focus"};
inline constexpr Route post_inline_dictation_focus{Method::post, "/inline/dictation-focus"};
inline constexpr Route post_inline_focus_rich{Method::post, "/inline/focus-rich"};
inline constexpr Route post_inline_recover_prompt{Method::post, "/inline/recover-prompt", false, &records::recover_prompt};
inline constexpr Route post_inline_wake_gmail{Method::post, "/inline/wake-gmail", false, &records::expected_pid};
inline constexpr Route post_inline_expand_gmail_quote{Method::post, "/inline/expand-gmail-quote", false, &records::expected_pid};
inline constexpr Route post_inline_write{Method::post, "/inline/write", false, &records::write_value};
inline constexpr Route post_inline_type_burst{Method::post, "/inline/type-burst", false, &records::type_burst};
inline constexpr Route post_inline_type{Method::post, "/inline/type", false, &records::type_text};
inline constexpr Route post_inline_select_range{Method::post, "/inline/select-range", false, &records::select_range};
inline constexpr Route post_inline_paste_dictation{Method::post, "/inline/paste-dictation", false, &records::paste_dictation, true};
inline constexpr Route post_inline_paste_at_cursor{Method::post, "/inline/paste-at-cursor", false, &records::paste_at_cursor};
inline constexpr Route post_inline_paste{Method::post, "/inline/paste", false, &records::paste};
inline constexpr Route post_inline_replace_after_mention{Method::post, "/inline/replace-after-mention", false, &records::replace_after_mention};
inline constexpr Route post_promises_update{Method::post, "/promises/update", false, &records::promises_update, true};
inline constexpr Route post_batch{Method::post, "/batch"};
}  // namespace routes

// The body as the route's request record (the route must have one): every
// field present, null for an absent optional one, else its default.
Result<nlohmann::json> decode_request(const Route& route, std::string_view body);

// Every entry above, GET routes first.
std::span<const Route* const> all_routes();
// The entry of a method and path, or none.
const Route* find_route(Method method, std::string_view path);

}  // namespace tarnwick::api
