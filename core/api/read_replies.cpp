// The reply records of the routes that read the memory back: search hits,
// snapshots, sessions, activity, chronicles, the wiki pages, the inline
// statistics and the diagnostics documents.
#include <nlohmann/json.hpp>

#include "core/api/body_decode.h"
#include "core/api/feedback_replies.h"
#include "core/api/preference_replies.h"
#include "core/api/work_replies.h"
#include "core/api/routes.h"

namespace tarnwick::api::replies {

using namespace wire;

namespace {

Type text_list() { return array_of(string_t()); }

// The focused element of a capture, the same three keys everywhere.
void add_focus(std::vector<Field>& fields) {
    fields.push_back(optional("focused_name", string_t()));
    fields.push_back(optional("focused_path", string_t()));
    fields.push_back(optional("focused_role", string_t()));
}

RecordSpec snapshot_spec() {
    std::vector<Field> f = {required("app", string_t()),          required("captured_at", string_t()),
                            required("content", string_t()),      optional("domain", string_t()),
                            optional("duration_s", f64_t()),      required("last_seen_at", string_t()),
                            required("sighting_count", i64_t()),  required("snapshot_id", string_t()),
                            optional("url", string_t()),          required("window_title", string_t())};
    add_focus(f);
    return {"Snapshot", std::move(f)};
}

Type snapshots_t() { return array_of(record_t(snapshot_spec())); }

Type chronicle_entry() {
    return record_t({"ChronicleEntry",
                     {required("child_ids", text_list()), required("chronicle_id", string_t()),
                      required("generated_at", string_t()), required("level", string_t()),
                      optional("model_used", string_t()), required("period_key", string_t()),
                      required("snapshot_count", usize_t()),
                      // hours only
                      optional_defaulted("snapshot_ids_sample", text_list()), required("summary_text", string_t()),
                      optional("token_count", i64_t())}});
}

Type wiki_page_t() {
    return record_t({"WikiPage",
                     {required("aliases", text_list()), required("body", string_t()), required("first_seen", string_t()),
                      required("last_seen", string_t()), required("links", text_list()),
                      required("mention_count", i64_t()), required("slug", string_t()),
                      required("snapshot_ids", text_list()), required("summary", string_t()),
                      required("title", string_t()), required("type", string_t())}});
}

Type wiki_brief_t() {
    return record_t({"WikiPageBrief",
                     {required("last_seen", string_t()), required("mention_count", i64_t()),
                      required("slug", string_t()), required("summary", string_t()), required("title", string_t()),
                      required("type", string_t())}});
}

}  // namespace

const Type& search_hits() {
    static const Type t = [] {
        std::vector<Field> f = {required("app", string_t()),         required("captured_at", string_t()),
                                required("content_excerpt", string_t()), optional("domain", string_t()),
                                optional("score", f64_t()),          required("snapshot_id", string_t()),
                                optional("url", string_t()),         required("window_title", string_t())};
        add_focus(f);
        return array_of(record_t({"SearchHit", std::move(f)}));
    }();
    return t;
}

const Type& snapshots() {
    static const Type t = snapshots_t();
    return t;
}

const Type& recent_activity() {
    // A visit of the activity events, or, when the window holds none, a
    // snapshot of the working memory without its content; the keys only one
    // of them has are optional.
    static const Type t = [] {
        std::vector<Field> f = {required("app", string_t()),
                                optional_defaulted("captured_at", string_t()),
                                required("content_excerpt", string_t()),
                                optional("domain", string_t()),
                                optional("duration_s", f64_t()),
                                optional_defaulted("event_id", i64_t()),
                                optional_defaulted("event_ids", array_of(i64_t())),
                                required("last_seen_at", string_t()),
                                optional_defaulted("sighting_count", i64_t()),
                                required("snapshot_id", string_t()),
                                optional_defaulted("started_at", string_t()),
                                optional("url", string_t()),
                                optional_defaulted("visit_count", i64_t()),
                                required("window_title", string_t())};
        add_focus(f);
        return array_of(record_t({"Activity", std::move(f)}));
    }();
    return t;
}

const Type& chronicle() {
    static const Type t = or_null(chronicle_entry());
    return t;
}

const Type& chronicles() {
    static const Type t = array_of(chronicle_entry());
    return t;
}

const Type& timeline() {
    static const Type t = record_t(
        {"Timeline",
         {required("apps", array_of(record_t({"AppHour",
                                              {required("app", string_t()), required("hour_ts", i64_t()),
                                               optional("seconds", f64_t())}}))),
          required("hours", array_of(record_t({"Hour",
                                               {required("period_key", string_t()), required("summary", string_t())}})))}});
    return t;
}

const Type& events_recent() {
    static const Type t = array_of(record_t({"Event",
                                             {required("added_chars", i64_t()), required("app", string_t()),
                                              required("delta_head", string_t()), required("kind", string_t()),
                                              required("removed_chars", i64_t()), optional("snapshot_id", string_t()),
                                              required("ts", i64_t()), required("window_title", string_t())}}));
    return t;
}

const Type& wiki_pages() {
    static const Type t = array_of(wiki_page_t());
    return t;
}

const Type& wiki_page() {
    static const Type t = or_null(wiki_page_t());
    return t;
}

const Type& wiki_briefs() {
    static const Type t = array_of(wiki_brief_t());
    return t;
}

const Type& wiki_related() {
    static const Type t =
        record_t({"Related", {required("pages", array_of(wiki_brief_t())), required("ready", bool_t())}});
    return t;
}

const Type& wiki_graph_hits() {
    // Each hit is [name, score or null].
    static const Type t = record_t(
        {"GraphHits",
         {required("hits", array_of(record_t({"Hit", {required("slug", string_t()), optional("score", f64_t())}}))),
          required("ready", bool_t())}});
    return t;
}

const Type& length_stats() {
    // {"n": 0} alone when the application has no statistics.
    static const Type t = record_t({"LengthStats",
                                    {required("n", u64_t()), optional_defaulted("p25", u64_t()),
                                     optional_defaulted("p50", u64_t()), optional_defaulted("p75", u64_t())}});
    return t;
}

const Type& send_pairs() {
    static const Type t = array_of(record_t(
        {"SendPair",
         {required("app", string_t()), required("created_at", i64_t()), required("domain", string_t()),
          required("instruction", string_t()), required("output", string_t()), required("output_id", i64_t()),
          optional("send_grade", string_t()), required("sent_at", i64_t()), optional("sent_diff", string_t()),
          optional("sent_similarity", f64_t()), optional("sent_source", string_t()), required("sent_text", string_t()),
          optional("verdict", string_t())}}));
    return t;
}

const Type& system_prompts() {
    static const Type t = record_t(record_spec_of<SystemPromptsReply>("SystemPrompts"));
    return t;
}

const Type& diagnostics_bundle() {
    // The sections' own contents are the diagnostics code's; the bundle is
    // pinned to its sections.
    static const Type t = record_t(
        {"Bundle",
         {required("capture", any_t()), required("config", any_t()),
          required("database", record_t({"Database",
                                         {required("counts", any_t()), required("files", any_t()),
                                          required("path", string_t())}})),
          required("llm_traces", any_t()), required("log_tail", any_t()), required("process", any_t()),
          required("recent_logs", any_t())}});
    return t;
}

const Type& e2e_snapshots() {
    static const Type t = record_t(
        {"Reply",
         {required("ok", bool_t()),
          required("snapshots", array_of(record_t({"E2eSnapshot",
                                                   {required("app", string_t()), required("body", string_t()),
                                                    required("captured_at", i64_t()), required("content", string_t()),
                                                    required("last_seen_at", i64_t()), required("url", string_t()),
                                                    required("window_title", string_t())}})))}});
    return t;
}

const Type& flushed_sends() {
    static const Type t = record_t(
        {"Reply",
         {required("hunks", array_of(record_t({"EditHunk",
                                               {required("added", string_t()), required("hunk_key", string_t()),
                                                required("pairs", i64_t()), required("removed", string_t())}}))),
          required("learned", text_list()), required("ok", bool_t()), required("pairs_mined", usize_t()),
          required("pairs_recorded", usize_t()),
          required("ring", array_of(record_t({"FieldObservation",
                                              {required("app", string_t()), required("content_chars", usize_t()),
                                               required("content_head", string_t()), required("field", string_t()),
                                               required("first_ts", i64_t()), required("last_ts", i64_t()),
                                               required("snapshot", string_t()), required("title", string_t())}}))),
          required("send_pairs", array_of(record_t({"FlushSendPair",
                                                    {required("app", string_t()), required("created_at", i64_t()),
                                                     required("domain", string_t()), required("output", string_t()),
                                                     required("output_id", i64_t()), optional("send_grade", string_t()),
                                                     optional("sent_similarity", f64_t()),
                                                     optional("sent_source", string_t()),
                                                     required("sent_text", string_t()), required("tainted", bool_t())}}))),
          required("sends_detected", usize_t())}});
    return t;
}

const Type& output_examples() {
    static const Type t = array_of(record_t(
        {"OutputExample",
         {required("app", string_t()), required("created_at", i64_t()), required("domain", string_t()),
          required("drafted", string_t()), required("instruction", string_t()), required("output", string_t()),
          optional("score", f64_t()), required("sent_diff", string_t()), required("sent_grade", string_t()),
          required("via", enum_of({"lexical", "ring", "kept"}))}}));
    return t;
}

const Type& recipient_dossiers() {
    static const RecordSpec fact{"Fact", {optional("as_of", string_t()), required("text", string_t())}};
    static const RecordSpec send{"LastSend",
                                 {required("app", string_t()), required("at", i64_t()), required("grade", string_t()),
                                  required("text", string_t())}};
    static const RecordSpec dossier{"Dossier",
                                    {required("aliases", text_list()), required("facts", array_of(record_t(fact))),
                                     required("last_sends", array_of(record_t(send))),
                                     required("matched_by", string_t()), required("matched_query", string_t()),
                                     required("name", string_t()), required("open_loops", text_list()),
                                     required("page_type", string_t()), required("slug", string_t()),
                                     required("summary", string_t())}};
    static const RecordSpec resolved{"Resolved",
                                     {required("matched_by", string_t()),
                                      required("query", string_t()), required("slug", string_t())}};
    static const Type t = record_t({"Dossiers",
                                    {optional("block", string_t()), required("dossiers", array_of(record_t(dossier))),
                                     required("resolved", array_of(record_t(resolved)))}});
    return t;
}

const Type& stats_overview() {
    static const Type t = record_t(
        {"Overview",
         {required("counts", record_t({"Counts",
                                       {required("apps", i64_t()), required("day_chronicles", i64_t()),
                                        required("domains", i64_t()), required("index_entries", i64_t()),
                                        required("snapshots", i64_t()), required("working_memory", i64_t())}})),
          required("identity_ready", bool_t())}});
    return t;
}

const Type& stats_entities() {
    static const Type t = array_of(record_t({"Entity",
                                             {required("count", i64_t()), required("entity", string_t()),
                                              required("last_seen", string_t()), required("last_seen_ts", i64_t()),
                                              required("summary", string_t()), required("type", string_t())}}));
    return t;
}

const Type& stats_usage() {
    static const Type t = record_t(
        {"Usage",
         {required("active_days", text_list()), required("chats", i64_t()),
          required("day_counts", array_of(record_t({"Day",
                                                    {required("chats", i64_t()), required("d", string_t()),
                                                     required("edits", i64_t()), required("mcp_calls", i64_t()),
                                                     required("n", i64_t()), required("rewrites", i64_t()),
                                                     required("voice_notes", i64_t())}}))),
          required("edits", i64_t()), required("mcp_calls", i64_t()), optional("peak_hour", i64_t()),
          required("rewrites", i64_t()), required("voice_notes", i64_t())}});
    return t;
}

const Type& stats_focus() {
    static const RecordSpec item{"Item", {required("count", i64_t()), required("minutes", i64_t()), required("name", string_t())}};
    static const RecordSpec hours{"Hours", {required("hours", array_of(i64_t())), required("name", string_t())}};
    static const Type t = record_t(
        {"DayFocus",
         {required("active_hours", array_of(i64_t())), required("app_hours", array_of(record_t(hours))),
          required("distinct_apps", i64_t()), required("distinct_domains", i64_t()),
          required("domain_hours", array_of(record_t(hours))), required("end_ts", i64_t()),
          optional("first_snapshot_ts", i64_t()), optional("last_snapshot_ts", i64_t()), required("range", string_t()),
          required("snapshot_count", i64_t()), required("start_ts", i64_t()), required("top_apps", array_of(record_t(item))),
          required("top_domains", array_of(record_t(item))), required("total_minutes", i64_t())}});
    return t;
}

const Type& nudge_history() {
    static const Type t = record_t(
        {"NudgeHistory",
         {required("coverage", string_t()),
          required("messages", array_of(record_t({"Message",
                                                  {required("delivered_at", i64_t()), required("fidelity", string_t()),
                                                   required("kind", string_t()), required("nudge_id", string_t()),
                                                   required("role", string_t()),
                                                   // as the nudge's delivery recorded them
                                                   required("source_snapshot_ids", array_of(any_t())),
                                                   required("text", string_t()), required("thread_id", string_t()),
                                                   required("title", string_t())}})))}});
    return t;
}

const Type& followups() {
    static const Type t = array_of(record_t({"FollowUp",
                                             {required("created_at", string_t()), required("kind", string_t()),
                                              required("period", string_t()), optional("snapshot_id", string_t()),
                                              required("status", string_t()), required("text", string_t())}}));
    return t;
}

const Type& workflows() {
    // `apps` and `body` are the stored JSON documents (their text when a
    // document does not parse).
    static const RecordSpec row{"Workflow",
                                {required("apps", any_t()), required("body", any_t()), optional("confidence", f64_t()),
                                 required("detected_at_level", string_t()), required("excerpt", string_t()),
                                 required("first_detected_at", i64_t()), required("frequency_label", string_t()),
                                 required("last_detected_at", i64_t()), required("name", string_t()),
                                 required("source", string_t()), required("status", string_t()),
                                 required("workflow_id", string_t())}};
    static const Type t = record_t({"Workflows",
                                    {optional("recording_started_at", i64_t()),
                                     required("workflows", array_of(record_t(row)))}});
    return t;
}

const Type& attention() {
    // The sections are the attention report's documents.
    static const Type t = record_t({"Attention",
                                    {required("coverage", string_t()), optional("executive_context", map_of(any_t())),
                                     required("items", array_of(map_of(any_t()))),
                                     required("open_todos", array_of(map_of(any_t()))),
                                     required("promises", array_of(map_of(any_t())))}});
    return t;
}

const Type& context_layers() {
    static const Type t = record_t({"Context",
                                    {required("layer0_identity", string_t()), required("layer1_working_memory", string_t()),
                                     required("layer3_search_results", search_hits()),
                                     required("wiki", array_of(wiki_brief_t()))}});
    return t;
}

const Type& work_facts() {
    static const Type t = record_t(
        {"Facts",
         {required("coverage", string_t()),
          required("facts", array_of(record_t({"Fact",
                                               {optional("as_of", string_t()), required("created_at", i64_t()),
                                                required("fact", string_t()), required("fact_id", i64_t()),
                                                optional("importance", f64_t()), optional("invalid_at", i64_t()),
                                                required("last_confirmed_at", i64_t()), required("slug", string_t()),
                                                optional("source_snapshot_id", string_t())}}))),
          optional("known_at", i64_t())}});
    return t;
}

const Type& document() {
    // A document whose sections its builder owns (the executive packet, the
    // style rules by tier): only its being an object is the route's.
    static const Type t = map_of(any_t());
    return t;
}

const Type& work_patterns() {
    static const Type t = record_t(record_spec_of<WorkPatternsStatusReply>("WorkPatterns"));
    return t;
}

const Type& feature_tour() {
    static const std::vector<Field> base = {required("day", i64_t()), required("id", string_t()),
                                            required("page", string_t()), required("title", string_t()),
                                            optional("tutorial", string_t())};
    static const Type t = [] {
        std::vector<Field> current = base, step = base;
        current.push_back(required("delivered_at", i64_t()));
        current.push_back(required("glow_until", i64_t()));
        step.push_back(optional("delivered_at", i64_t()));
        step.push_back(optional("due_at", i64_t()));
        step.push_back(required("status", enum_of({"delivered", "next", "upcoming"})));
        return record_t({"FeatureTour",
                         {optional("armed_at", i64_t()), required("complete", bool_t()),
                          optional("current", record_t({"CurrentStep", std::move(current)})),
                          required("glow_seconds", i64_t()),
                          required("steps", array_of(record_t({"TourStep", std::move(step)})))}});
    }();
    return t;
}

const Type& foreground() {
    // All empty while capture rests or the window is excluded.
    static const Type t = record_t(record_spec_of<ForegroundReply>("Foreground"));
    return t;
}

const Type& feedback_recorded() {
    // Held for sharing, or not kept because its field is excluded.
    static const Type t = record_t({"Reply",
                                    {optional_defaulted("dropped", enum_of({"excluded"})),
                                     optional_defaulted("ok", bool_t())}});
    return t;
}

const Type& feedback_status() {
    static const Type t = record_t(record_spec_of<FeedbackStatusReply>("Reply"));
    return t;
}

const Type& feedback_configured() {
    static const Type t = record_t({"Reply", {required("enabled", bool_t())}});
    return t;
}

const Type& feedback_shared() {
    static const Type t = record_t({"Reply",
                                    {required("rewrite_id", string_t()), required("status", enum_of({"sent", "queued"}))}});
    return t;
}

const Type& focus_info() {
    static const Type t = record_t({"Focus",
                                    {required("app", string_t()), optional("dictation_target_token", string_t()),
                                     required("frontmost_pid", i64_t()), optional_defaulted("password", bool_t()),
                                     required("pid", i32_t()), required("role", string_t()),
                                     required("subrole", string_t())}});
    return t;
}

const Type& focus_rich() {
    // The rich description, or, when it cannot be had, the role alone
    // (with the application and process as far as they are known).
    static const Type t = record_t({"FocusRich",
                                    {optional_defaulted("app", string_t()), optional_defaulted("aria_label", string_t()),
                                     optional_defaulted("axidentifier", string_t()),
                                     optional_defaulted("field_label", string_t()), required("is_editor", bool_t()),
                                     optional_defaulted("local_context", string_t()), optional_defaulted("pid", i32_t()),
                                     required("role", string_t()), optional_defaulted("selected_text", string_t()),
                                     optional_defaulted("selection_length", u64_t()),
                                     optional_defaulted("selection_offset", u64_t()),
                                     optional_defaulted("value", string_t())}});
    return t;
}

const Type& batch() {
    // One record per item, in order; a failed item's result is {"error"}.
    static const Type t =
        array_of(record_t({"BatchResult", {required("path", string_t()), required("result", any_t())}}));
    return t;
}

}  // namespace tarnwick::api::replies
