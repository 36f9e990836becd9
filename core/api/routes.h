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
struct Type;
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
    // The body is a list of `request` records rather than one.
    bool request_is_list = false;
    // A body that does not decode is answered with the decoder's message
    // alone, without the "invalid body: " prefix.
    bool plain_decode_errors = false;
    // The route needs no body: none, or any JSON (which it may read options
    // from, and otherwise ignores). A body that is not JSON at all (cut
    // short, not UTF-8) is refused as the caller's mistake, not ignored.
    bool no_body_needed = false;
    // The reply record of a successful answer (core/api/*_replies.cpp): the
    // daemon writes nothing else and the program and the bridge read the
    // answer through it; none where the reply is not declared yet.
    const wire::Type& (*reply)() = nullptr;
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
// /rewrite-feedback/record (RewriteExample, core/api/rewrite_example.h),
// /e2e/desktop-scene, and one item of a /batch.
const wire::RecordSpec& rewrite_example();
const wire::RecordSpec& e2e_desktop_scene();
const wire::RecordSpec& batch_item();
}  // namespace records

// The reply records, by the routes that answer with them
// (core/api/*_replies.cpp).
namespace replies {
const wire::Type& rules();
const wire::Type& rule_created();
const wire::Type& ok();
const wire::Type& nudges();
const wire::Type& nudge_inserted();
const wire::Type& nudge_claimed();
const wire::Type& feature_tour_armed();
const wire::Type& todos();
const wire::Type& todo_added();
const wire::Type& loops();
const wire::Type& loops_run();
const wire::Type& loop_updated();
const wire::Type& promise_updated();
const wire::Type& promises();
const wire::Type& wiki_memory();
const wire::Type& wiki_graph();
const wire::Type& seeded_wiki();
const wire::Type& client_hello();
const wire::Type& mcp_registration();
const wire::Type& mcp_clients();
const wire::Type& mcp_clients_seen();
const wire::Type& chat_flushed();
const wire::Type& import_started();
const wire::Type& import_status();
const wire::Type& time_rules();
const wire::Type& time_rule_added();
const wire::Type& places();
const wire::Type& time_report();
const wire::Type& enabled();
const wire::Type& onboarding_active();
const wire::Type& builtin_checkins();
const wire::Type& capture_window();
const wire::Type& capture_pause();
const wire::Type& blacklist_set();
const wire::Type& blacklist();
const wire::Type& blacklist_forget();
const wire::Type& installed_apps();
const wire::Type& capture_health();
const wire::Type& field_read();
const wire::Type& field_read_fast();
const wire::Type& focus_frame();
const wire::Type& target_frame();
const wire::Type& delivered();
const wire::Type& recovered_prompt();
const wire::Type& gmail_woken();
const wire::Type& gmail_quote_expanded();
const wire::Type& style_notes();
const wire::Type& stated_rule();
const wire::Type& inline_examples();
const wire::Type& examples_saved();
const wire::Type& output_recorded();
const wire::Type& feedback_forgotten();
const wire::Type& mcp_activity();
const wire::Type& identity();
const wire::Type& ax_trusted();
const wire::Type& accessibility_permission();
const wire::Type& frontmost_title();
const wire::Type& recording_started();
const wire::Type& recording_stopped();
const wire::Type& search_hits();
const wire::Type& snapshots();
const wire::Type& recent_activity();
const wire::Type& chronicle();
const wire::Type& chronicles();
const wire::Type& timeline();
const wire::Type& events_recent();
const wire::Type& wiki_pages();
const wire::Type& wiki_page();
const wire::Type& wiki_briefs();
const wire::Type& wiki_related();
const wire::Type& wiki_graph_hits();
const wire::Type& length_stats();
const wire::Type& send_pairs();
const wire::Type& output_examples();
const wire::Type& recipient_dossiers();
const wire::Type& diagnostics_bundle();
const wire::Type& system_prompts();
const wire::Type& e2e_snapshots();
const wire::Type& flushed_sends();
const wire::Type& stats_overview();
const wire::Type& stats_entities();
const wire::Type& stats_usage();
const wire::Type& stats_focus();
const wire::Type& nudge_history();
const wire::Type& followups();
const wire::Type& workflows();
const wire::Type& attention();
const wire::Type& context_layers();
const wire::Type& work_facts();
const wire::Type& document();
const wire::Type& work_patterns();
const wire::Type& feature_tour();
const wire::Type& foreground();
const wire::Type& feedback_recorded();
const wire::Type& feedback_status();
const wire::Type& feedback_configured();
const wire::Type& feedback_shared();
const wire::Type& focus_info();
const wire::Type& focus_rich();
const wire::Type& batch();
const wire::Type& style_rule_edits();
}  // namespace replies

// Entries are named after their method and path: `post_inline_focus_frame`
// is POST /inline/focus-frame.
namespace routes {
inline constexpr Route get_health{.method = Method::get, .path = "/health"};
inline constexpr Route get_personalization_style{.method = Method::get, .path = "/personalization/style", .reply = &replies::style_rule_edits};
inline constexpr Route get_personalization_wiki{.method = Method::get, .path = "/personalization/wiki", .reply = &replies::wiki_memory};
inline constexpr Route get_preferences_builtin_checkins{.method = Method::get, .path = "/preferences/builtin-checkins", .reply = &replies::builtin_checkins};
inline constexpr Route get_preferences_capture_window{.method = Method::get, .path = "/preferences/capture-window", .reply = &replies::capture_window};
inline constexpr Route get_capture_blacklist{.method = Method::get, .path = "/capture/blacklist", .reply = &replies::blacklist};
inline constexpr Route get_preferences_nudges_enabled{.method = Method::get, .path = "/preferences/nudges-enabled", .reply = &replies::enabled};
inline constexpr Route get_preferences_meeting_briefs{.method = Method::get, .path = "/preferences/meeting-briefs", .reply = &replies::enabled};
inline constexpr Route get_preferences_clipboard_capture{.method = Method::get, .path = "/preferences/clipboard-capture", .reply = &replies::enabled};
inline constexpr Route get_time_rules{.method = Method::get, .path = "/time/rules", .reply = &replies::time_rules};
inline constexpr Route get_rules{.method = Method::get, .path = "/rules", .reply = &replies::rules};
inline constexpr Route get_ax_trusted{.method = Method::get, .path = "/ax-trusted", .reply = &replies::ax_trusted};
inline constexpr Route get_diagnostics_bundle{.method = Method::get, .path = "/diagnostics/bundle", .reply = &replies::diagnostics_bundle};
inline constexpr Route get_diagnostics_system_prompts{.method = Method::get, .path = "/diagnostics/system-prompts", .reply = &replies::system_prompts};
inline constexpr Route get_health_capture{.method = Method::get, .path = "/health/capture", .reply = &replies::capture_health};
inline constexpr Route get_mcp_clients{.method = Method::get, .path = "/mcp/clients", .reply = &replies::mcp_clients};
inline constexpr Route get_mcp_activity{.method = Method::get, .path = "/mcp/activity", .reply = &replies::mcp_activity};
inline constexpr Route get_capture_status{.method = Method::get, .path = "/capture/status", .reply = &replies::capture_pause};
inline constexpr Route get_mcp_clients_seen{.method = Method::get, .path = "/mcp/clients/seen", .reply = &replies::mcp_clients_seen};
inline constexpr Route get_todos{.method = Method::get, .path = "/todos", .reply = &replies::todos};
inline constexpr Route get_loops{.method = Method::get, .path = "/loops", .reply = &replies::loops};
inline constexpr Route get_import_status{.method = Method::get, .path = "/import/status", .reply = &replies::import_status};
inline constexpr Route get_capture_installed_apps{.method = Method::get, .path = "/capture/installed-apps", .reply = &replies::installed_apps};
inline constexpr Route get_work_patterns_status{.method = Method::get, .path = "/work-patterns/status", .reply = &replies::work_patterns};
inline constexpr Route get_capture_foreground_info{.method = Method::get, .path = "/capture/foreground-info", .reply = &replies::foreground};
inline constexpr Route get_capture_frontmost_title{.method = Method::get, .path = "/capture/frontmost-title", .reply = &replies::frontmost_title};
inline constexpr Route get_identity{.method = Method::get, .path = "/identity", .reply = &replies::identity};
inline constexpr Route get_inline_rewrite_length_stats{.method = Method::get, .path = "/inline-rewrite/length-stats", .reply = &replies::length_stats};
inline constexpr Route get_inline_rewrite_send_pairs{.method = Method::get, .path = "/inline-rewrite/send-pairs", .reply = &replies::send_pairs};
inline constexpr Route get_style_notes{.method = Method::get, .path = "/style/notes", .reply = &replies::style_notes};
inline constexpr Route get_style_rules{.method = Method::get, .path = "/style/rules", .reply = &replies::document};
inline constexpr Route get_work_context{.method = Method::get, .path = "/work/context", .reply = &replies::document};
inline constexpr Route get_work_facts{.method = Method::get, .path = "/work/facts", .reply = &replies::work_facts};
inline constexpr Route get_promises{.method = Method::get, .path = "/promises", .reply = &replies::promises};
inline constexpr Route get_attention{.method = Method::get, .path = "/attention", .reply = &replies::attention};
inline constexpr Route get_working_memory{.method = Method::get, .path = "/working-memory", .reply = &replies::snapshots};
inline constexpr Route get_events_recent{.method = Method::get, .path = "/events/recent", .reply = &replies::events_recent};
inline constexpr Route get_chronicle_recent{.method = Method::get, .path = "/chronicle/recent", .reply = &replies::chronicles};
inline constexpr Route get_timeline{.method = Method::get, .path = "/timeline", .reply = &replies::timeline};
inline constexpr Route get_chronicle{.method = Method::get, .path = "/chronicle", .reply = &replies::chronicle};
inline constexpr Route get_search{.method = Method::get, .path = "/search", .reply = &replies::search_hits};
inline constexpr Route get_snapshots{.method = Method::get, .path = "/snapshots", .reply = &replies::snapshots};
inline constexpr Route get_stats_overview{.method = Method::get, .path = "/stats/overview", .reply = &replies::stats_overview};
inline constexpr Route get_stats_entities{.method = Method::get, .path = "/stats/entities", .reply = &replies::stats_entities};
inline constexpr Route get_stats_usage{.method = Method::get, .path = "/stats/usage", .reply = &replies::stats_usage};
inline constexpr Route get_stats_places{.method = Method::get, .path = "/stats/places", .reply = &replies::places};
inline constexpr Route get_stats_focus{.method = Method::get, .path = "/stats/focus", .reply = &replies::stats_focus};
inline constexpr Route get_nudges_history{.method = Method::get, .path = "/nudges/history", .reply = &replies::nudge_history};
inline constexpr Route get_nudges{.method = Method::get, .path = "/nudges", .reply = &replies::nudges};
inline constexpr Route get_feature_tour{.method = Method::get, .path = "/feature-tour", .reply = &replies::feature_tour};
inline constexpr Route get_nudges_ready_unseen{.method = Method::get, .path = "/nudges/ready-unseen", .reply = &replies::nudges};
inline constexpr Route get_workflows{.method = Method::get, .path = "/workflows", .reply = &replies::workflows};
inline constexpr Route get_context{.method = Method::get, .path = "/context", .reply = &replies::context_layers};
inline constexpr Route get_wiki_search{.method = Method::get, .path = "/wiki/search", .reply = &replies::wiki_pages};
inline constexpr Route get_wiki_page{.method = Method::get, .path = "/wiki/page", .reply = &replies::wiki_page};
inline constexpr Route get_wiki_list{.method = Method::get, .path = "/wiki/list", .reply = &replies::wiki_briefs};
inline constexpr Route get_wiki_graph{.method = Method::get, .path = "/wiki/graph", .reply = &replies::wiki_graph};
inline constexpr Route get_wiki_related{.method = Method::get, .path = "/wiki/related", .reply = &replies::wiki_related};
inline constexpr Route get_wiki_graph_query{.method = Method::get, .path = "/wiki/graph/query", .reply = &replies::wiki_graph_hits};
inline constexpr Route get_followups{.method = Method::get, .path = "/followups", .reply = &replies::followups};
inline constexpr Route get_time_report{.method = Method::get, .path = "/time/report", .reply = &replies::time_report};
inline constexpr Route get_recent_activity{.method = Method::get, .path = "/recent-activity", .reply = &replies::recent_activity};
inline constexpr Route get_inline_examples{.method = Method::get, .path = "/inline/examples", .reply = &replies::inline_examples};
inline constexpr Route get_session{.method = Method::get, .path = "/session", .reply = &replies::snapshots};
inline constexpr Route post_personalization_style_delete{.method = Method::post, .path = "/personalization/style/delete", .request = &records::style_delete, .plain_decode_errors = true, .reply = &replies::style_rule_edits};
inline constexpr Route post_personalization_style{.method = Method::post, .path = "/personalization/style", .request = &records::style_save, .plain_decode_errors = true, .reply = &replies::style_rule_edits};
inline constexpr Route post_personalization_wiki{.method = Method::post, .path = "/personalization/wiki", .request = &records::wiki_save, .plain_decode_errors = true, .reply = &replies::wiki_memory};
inline constexpr Route post_import{.method = Method::post, .path = "/import", .request = &records::import_source, .reply = &replies::import_started};
inline constexpr Route post_workflows_update{.method = Method::post, .path = "/workflows/update", .request = &records::workflows_update, .reply = &replies::ok};
inline constexpr Route post_workflows_record_start{.method = Method::post, .path = "/workflows/record/start", .no_body_needed = true, .reply = &replies::recording_started};
inline constexpr Route post_workflows_record_stop{.method = Method::post, .path = "/workflows/record/stop", .no_body_needed = true, .reply = &replies::recording_stopped};
inline constexpr Route post_capture_pause{.method = Method::post, .path = "/capture/pause", .request = &records::capture_pause, .reply = &replies::capture_pause};
inline constexpr Route post_capture_resume{.method = Method::post, .path = "/capture/resume", .no_body_needed = true, .reply = &replies::capture_pause};
inline constexpr Route post_preferences_builtin_checkins{.method = Method::post, .path = "/preferences/builtin-checkins", .request = &records::builtin_checkins, .reply = &replies::ok};
inline constexpr Route post_preferences_capture_window{.method = Method::post, .path = "/preferences/capture-window", .request = &records::capture_window, .reply = &replies::ok};
inline constexpr Route post_todos_add{.method = Method::post, .path = "/todos/add", .request = &records::todos_add, .reply = &replies::todo_added};
inline constexpr Route post_todos_set_done{.method = Method::post, .path = "/todos/set-done", .request = &records::todos_set_done, .reply = &replies::ok};
inline constexpr Route post_todos_delete{.method = Method::post, .path = "/todos/delete", .request = &records::todos_delete, .reply = &replies::ok};
inline constexpr Route post_work_update{.method = Method::post, .path = "/work/update", .request = &records::work_update, .plain_decode_errors = true, .reply = &replies::ok};
inline constexpr Route post_loops_update{.method = Method::post, .path = "/loops/update", .request = &records::loops_update, .reply = &replies::loop_updated};
inline constexpr Route post_loops_run{.method = Method::post, .path = "/loops/run", .no_body_needed = true, .reply = &replies::loops_run};
inline constexpr Route post_mcp_client_hello{.method = Method::post, .path = "/mcp/client-hello", .request = &records::mcp_client_hello, .reply = &replies::client_hello};
inline constexpr Route post_capture_blacklist{.method = Method::post, .path = "/capture/blacklist", .request = &records::capture_blacklist, .reply = &replies::blacklist_set};
// Deletes what was captured before of what the posted rules cover.
inline constexpr Route post_capture_blacklist_forget{.method = Method::post, .path = "/capture/blacklist/forget", .request = &records::capture_blacklist, .reply = &replies::blacklist_forget};
inline constexpr Route post_identity_set_name{.method = Method::post, .path = "/identity/set-name", .request = &records::identity_set_name, .reply = &replies::ok};
inline constexpr Route post_identity_append{.method = Method::post, .path = "/identity/append", .request = &records::identity_append, .reply = &replies::ok};
inline constexpr Route post_style_stated{.method = Method::post, .path = "/style/stated", .request = &records::style_stated, .reply = &replies::stated_rule};
inline constexpr Route post_inline_examples{.method = Method::post, .path = "/inline/examples", .request = &records::inline_examples, .reply = &replies::examples_saved};
inline constexpr Route post_style_replace{.method = Method::post, .path = "/style/replace", .request = &records::style_replace, .reply = &replies::ok};
inline constexpr Route post_nudges_insert{.method = Method::post, .path = "/nudges/insert", .request = &records::nudges_insert, .reply = &replies::nudge_inserted};
inline constexpr Route post_feature_tour_arm{.method = Method::post, .path = "/feature-tour/arm", .no_body_needed = true, .reply = &replies::feature_tour_armed};
inline constexpr Route post_nudges_mark_seen{.method = Method::post, .path = "/nudges/mark-seen", .request = &records::nudges_mark_seen, .reply = &replies::nudge_claimed};
inline constexpr Route post_nudges_dismiss{.method = Method::post, .path = "/nudges/dismiss", .request = &records::nudges_dismiss, .reply = &replies::ok};
inline constexpr Route post_preferences_nudges_enabled{.method = Method::post, .path = "/preferences/nudges-enabled", .request = &records::enabled_switch, .reply = &replies::enabled};
inline constexpr Route post_preferences_meeting_briefs{.method = Method::post, .path = "/preferences/meeting-briefs", .request = &records::enabled_switch, .reply = &replies::enabled};
inline constexpr Route post_preferences_clipboard_capture{.method = Method::post, .path = "/preferences/clipboard-capture", .request = &records::enabled_switch, .reply = &replies::enabled};
inline constexpr Route post_preferences_onboarding_active{.method = Method::post, .path = "/preferences/onboarding-active", .request = &records::onboarding_active, .reply = &replies::onboarding_active};
inline constexpr Route post_inline_rewrite_record{.method = Method::post, .path = "/inline-rewrite/record", .request = &records::rewrite_use, .reply = &replies::ok};
inline constexpr Route post_stats_record{.method = Method::post, .path = "/stats/record", .request = &records::stats_record, .reply = &replies::ok};
inline constexpr Route post_rewrite_feedback_record{.method = Method::post, .path = "/rewrite-feedback/record", .request = &records::rewrite_example, .reply = &replies::feedback_recorded};
inline constexpr Route post_rewrite_feedback_status{.method = Method::post, .path = "/rewrite-feedback/status", .no_body_needed = true, .reply = &replies::feedback_status};
inline constexpr Route post_rewrite_feedback_configure{.method = Method::post, .path = "/rewrite-feedback/configure", .request = &records::enabled_switch, .reply = &replies::feedback_configured};
inline constexpr Route post_rewrite_feedback_share{.method = Method::post, .path = "/rewrite-feedback/share", .no_body_needed = true, .reply = &replies::feedback_shared};
inline constexpr Route post_inline_rewrite_record_output{.method = Method::post, .path = "/inline-rewrite/record-output", .request = &records::rewrite_output, .reply = &replies::output_recorded};
inline constexpr Route post_inline_rewrite_template_feedback{.method = Method::post, .path = "/inline-rewrite/template-feedback", .request = &records::template_feedback, .plain_decode_errors = true, .reply = &replies::ok};
inline constexpr Route post_inline_rewrite_similar_outputs{.method = Method::post, .path = "/inline-rewrite/similar-outputs", .request = &records::similar_outputs, .reply = &replies::output_examples};
inline constexpr Route post_inline_rewrite_kept_outputs{.method = Method::post, .path = "/inline-rewrite/kept-outputs", .request = &records::kept_outputs, .reply = &replies::output_examples};
inline constexpr Route post_inline_rewrite_recipient_dossier{.method = Method::post, .path = "/inline-rewrite/recipient-dossier", .request = &records::recipient_dossier, .reply = &replies::recipient_dossiers};
inline constexpr Route post_e2e_seed_wiki{.method = Method::post, .path = "/e2e/seed-wiki", .test_only = true, .request = &records::e2e_seed_wiki, .reply = &replies::seeded_wiki};
inline constexpr Route post_e2e_forget_template_feedback{.method = Method::post, .path = "/e2e/forget-template-feedback", .test_only = true, .request = &records::e2e_forget_template_feedback, .reply = &replies::feedback_forgotten};
inline constexpr Route post_e2e_snapshots{.method = Method::post, .path = "/e2e/snapshots", .test_only = true, .request = &records::e2e_snapshots, .reply = &replies::e2e_snapshots};
inline constexpr Route post_e2e_flush_sends{.method = Method::post, .path = "/e2e/flush-sends", .test_only = true, .request = &records::e2e_flush_sends, .reply = &replies::flushed_sends};
inline constexpr Route post_e2e_desktop_scene{.method = Method::post, .path = "/e2e/desktop-scene", .test_only = true, .request = &records::e2e_desktop_scene, .reply = &replies::ok};
inline constexpr Route post_chat_record{.method = Method::post, .path = "/chat/record", .request = &records::chat_record, .reply = &replies::ok};
inline constexpr Route post_chat_flush{.method = Method::post, .path = "/chat/flush", .request = &records::chat_flush, .reply = &replies::chat_flushed};
inline constexpr Route post_mcp_registration{.method = Method::post, .path = "/mcp/registration", .request = &records::mcp_registration, .reply = &replies::mcp_registration};
inline constexpr Route post_mcp_register{.method = Method::post, .path = "/mcp/register", .no_body_needed = true, .reply = &replies::ok};
inline constexpr Route post_request_accessibility_permission{.method = Method::post, .path = "/request-accessibility-permission", .no_body_needed = true, .reply = &replies::accessibility_permission};
inline constexpr Route post_time_rules{.method = Method::post, .path = "/time/rules", .request = &records::time_rule_add, .reply = &replies::time_rule_added};
inline constexpr Route post_time_rules_delete{.method = Method::post, .path = "/time/rules/delete", .request = &records::time_rule_delete, .reply = &replies::ok};
inline constexpr Route post_rules{.method = Method::post, .path = "/rules", .request = &records::rule_create, .reply = &replies::rule_created};
inline constexpr Route post_rules_delete{.method = Method::post, .path = "/rules/delete", .request = &records::rule_delete, .reply = &replies::ok};
inline constexpr Route post_rules_toggle{.method = Method::post, .path = "/rules/toggle", .request = &records::rule_toggle, .reply = &replies::ok};
inline constexpr Route post_rules_update{.method = Method::post, .path = "/rules/update", .request = &records::rule_update, .reply = &replies::ok};
inline constexpr Route post_inline_read{.method = Method::post, .path = "/inline/read", .no_body_needed = true, .reply = &replies::field_read};
inline constexpr Route post_inline_read_fast{.method = Method::post, .path = "/inline/read-fast", .no_body_needed = true, .reply = &replies::field_read_fast};
inline constexpr Route post_inline_deliver{.method = Method::post, .path = "/inline/deliver", .request = &records::deliver, .reply = &replies::delivered};
inline constexpr Route post_inline_target_frame{.method = Method::post, .path = "/inline/target-frame", .request = &records::target_id, .reply = &replies::target_frame};
inline constexpr Route post_inline_focus_frame{.method = Method::post, .path = "/inline/focus-frame", .request = &records::focus_frame, .reply = &replies::focus_frame};
inline constexpr Route post_inline_target_release{.method = Method::post, .path = "/inline/target-release", .request = &records::target_id, .reply = &replies::ok};
inline constexpr Route post_inline_focus{.method = Method::post, .path = "/inline/focus", .no_body_needed = true, .reply = &replies::focus_info};
inline constexpr Route post_inline_dictation_focus{.method = Method::post, .path = "/inline/dictation-focus", .no_body_needed = true, .reply = &replies::focus_info};
inline constexpr Route post_inline_focus_rich{.method = Method::post, .path = "/inline/focus-rich", .no_body_needed = true, .reply = &replies::focus_rich};
inline constexpr Route post_inline_recover_prompt{.method = Method::post, .path = "/inline/recover-prompt", .request = &records::recover_prompt, .reply = &replies::recovered_prompt};
inline constexpr Route post_inline_wake_gmail{.method = Method::post, .path = "/inline/wake-gmail", .request = &records::expected_pid, .reply = &replies::gmail_woken};
inline constexpr Route post_inline_expand_gmail_quote{.method = Method::post, .path = "/inline/expand-gmail-quote", .request = &records::expected_pid, .reply = &replies::gmail_quote_expanded};
inline constexpr Route post_inline_write{.method = Method::post, .path = "/inline/write", .request = &records::write_value, .reply = &replies::ok};
inline constexpr Route post_inline_type_burst{.method = Method::post, .path = "/inline/type-burst", .request = &records::type_burst, .reply = &replies::ok};
inline constexpr Route post_inline_type{.method = Method::post, .path = "/inline/type", .request = &records::type_text, .reply = &replies::ok};
inline constexpr Route post_inline_select_range{.method = Method::post, .path = "/inline/select-range", .request = &records::select_range, .reply = &replies::ok};
inline constexpr Route post_inline_paste_dictation{.method = Method::post, .path = "/inline/paste-dictation", .request = &records::paste_dictation, .plain_decode_errors = true, .reply = &replies::ok};
inline constexpr Route post_inline_paste_at_cursor{.method = Method::post, .path = "/inline/paste-at-cursor", .request = &records::paste_at_cursor, .reply = &replies::ok};
inline constexpr Route post_inline_replace_after_mention{.method = Method::post, .path = "/inline/replace-after-mention", .request = &records::replace_after_mention, .reply = &replies::ok};
inline constexpr Route post_promises_update{.method = Method::post, .path = "/promises/update", .request = &records::promises_update, .plain_decode_errors = true, .reply = &replies::promise_updated};
inline constexpr Route post_batch{.method = Method::post, .path = "/batch", .request = &records::batch_item, .request_is_list = true, .reply = &replies::batch};
}  // namespace routes

// A reply the daemon is about to write, checked against the route's reply
// record: every key a record names and nothing else, every value of its
// declared type. A route without a reply record passes anything.
Result<void> check_reply(const Route& route, const nlohmann::json& reply);
// A reply the program or the bridge received, read against the same
// record: every value of its declared type and every required field
// present; keys the record does not name are allowed (a newer daemon's).
// `read_reply` gives the parsed reply, or fails on a body that is no JSON
// or does not fit. `read_reply_into` leaves a parsed reply to its reader,
// which keeps the tolerance its callers were given, and says in the log
// (target "tarnwick_core::api") when it does not fit.
Result<nlohmann::json> read_reply(const Route& route, std::string_view body);
void read_reply_into(const Route& route, nlohmann::json& reply);

// The body as the route's request record (the route must have one): every
// field present, null for an absent optional one, else its default; a list
// of such records where the route's body is a list. A key
// the record does not name is refused under test and in debug builds
// (wire::unknown_keys_policy).
Result<nlohmann::json> decode_request(const Route& route, std::string_view body);
// Whether every key of a body the program is about to send is a field of
// the route's request record (a misspelt key would be skipped, its field
// left at its default; the values are the daemon's to judge). Under test and
// in debug builds the program sends no body with such a key.
Result<void> check_request(const Route& route, const nlohmann::json& body);

// Every entry above, GET routes first.
std::span<const Route* const> all_routes();
// The entry of a method and path, or none.
const Route* find_route(Method method, std::string_view path);

}  // namespace tarnwick::api
