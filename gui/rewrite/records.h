// The records one inline rewrite is carried in: what the session hands to
// the orchestrator (`RewriteRequest`), the field slice it rewrites, the
// target that receives the result and the delivery outcome, and the trace
// record the orchestrator fills on the way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/rewrite_example.h"
#include "gui/client/inline_calls.h"
#include "gui/client/latency.h"
#include "gui/client/mcp_client.h"

namespace tarnwick::gui::rewrite {

// What part of the field the rewrite replaces, in this order.
enum class TargetKind : std::uint8_t { selection, paragraph, insert, prompt, whole, draft };
// "Selection", "Paragraph", "Insert", "Prompt", "Whole" or "Draft".
std::string_view target_kind_name(TargetKind k);

struct FieldSlice {
    std::string slice_text;   // the draft of the rewrite
    std::string text_before;  // the field's text around the slice
    std::string text_after;
    std::size_t caret_chars = 0;        // caret position in the slice, in characters
    std::size_t slice_start_utf16 = 0;  // where the slice starts in the field
    TargetKind kind = TargetKind::whole;
};

// How the text the user typed relates to the model's answer.
struct MarkerForm {
    enum class Kind : std::uint8_t { TarnwickLine, TypedDraft, TypedDraftPrefix, TypedDraftWhole };
    Kind kind = Kind::TypedDraft;
    std::size_t keep_until = 0;  // byte offset into the field text; TypedDraftPrefix only
};

// The field being rewritten, the result and how it was delivered.
struct RewriteTarget {
    std::optional<std::uint64_t> target_id;  // the daemon's held target
    std::string output;                      // the orchestrator's only result
    std::string app, url, window_title, field_label, aria_label, role;
    std::string delivery_note;
    std::string slice_text, text_before, text_after;
    std::size_t caret_chars = 0;
    std::size_t slice_start_utf16 = 0;
    std::optional<std::string> fallback_reason;
    std::chrono::milliseconds readback{0};
    client::McpClient client;
    std::string delivery_label = "unknown";
    std::int32_t expected_pid = 0;
    std::int32_t frontmost_guard_pid = 0;
    bool skip_ax_write = false;
    bool prefer_cascade = false;
    bool keep_tail = false;
    bool mail_body = false;
    bool tarn_mode = false;
    // A field read and written only with keys and the clipboard: nothing
    // but a copy can check its selection before it is pasted over.
    bool keyboard_only = false;
    TargetKind kind = TargetKind::whole;
};

// The trace record of one rewrite session. The session creates it and
// writes the fields of its own steps; the orchestrator writes the model
// side. JSON objects written here keep their member names in byte order.
struct RewriteRecord : api::RewriteExample {
    RewriteRecord() { outcome = "unknown"; }
    // Kept in memory only, never written to the trace file.
    std::vector<std::int64_t> rendered_note_ids;
    std::optional<std::string> partner_slug;
    bool length_prior_used = false;
};

// Records a latency mark unless one of that name exists already; a name is
// marked once per session however often a run reaches it.
void mark_once(client::PhaseTimer& timer, std::string_view name);
bool has_mark(const client::PhaseTimer& timer, std::string_view name);

}  // namespace tarnwick::gui::rewrite
