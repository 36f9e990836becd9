// The desktop side of the daemon's inline routes: reading the focused field
// of another application, a light look at the focus, the focus of a
// dictation, where a held field is now, letting a held field go, and typing
// into it. Replies are read leniently into records with a default for every
// field; failures reach the caller as the daemon error record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/workers.h"
#include "core/api/inline_requests.h"
#include "gui/client/mcp_client.h"

namespace tarnwick::gui::client {

struct FieldRect {
    double x = 0, y = 0, w = 0, h = 0;
    bool operator==(const FieldRect&) const = default;
};

struct FocusedField {
    std::optional<std::int64_t> selection_offset, selection_length;  // UTF-16 units
    std::string app, role, value, aria_label, axidentifier, field_label, window_title, url, local_context, context,
        selected_text;
    std::vector<std::pair<std::string, std::string>> compose_header;
    std::int32_t pid = 0, frontmost_pid = 0;
    bool browser_class = false, keyboard_only = false, capture_excluded = false, caret_above_body = false,
         is_editor = false;
    // A page's editor whose paragraphs are blocks one line break apart.
    bool lines_are_blocks = false;
};

struct InlineRead {
    FocusedField field;
    std::optional<std::uint64_t> target_id;
    std::optional<FieldRect> elem_rect, caret_rect;
    std::optional<std::uint64_t> ax_ms, refine_ms;
};

struct DictationFocus {
    FocusedField field;
    bool password = false;  // the focused element hides what is typed
    std::optional<std::string> dictation_target_token;
};

struct TargetFrame {
    std::optional<FieldRect> caret_rect, elem_rect;
    bool alive = false, visible = false;
};

// The body of a paced typing into the field.
using TypeRequest = api::TypeTextRequest;

// Lenient readers of the daemon's replies.
FocusedField read_focused_field(const nlohmann::json& reply);
// The replies of /inline/read and /inline/read-fast, read through their
// typed records: a key missing or of another type takes its default.
InlineRead read_inline_read(const nlohmann::json& reply);
InlineRead read_inline_read_fast(const nlohmann::json& reply);
TargetFrame read_target_frame(const nlohmann::json& reply);

ClientResult<InlineRead> read_inline_field(const McpClient& c, bool with_local_context, bool allow_cached_context);
ClientResult<FocusedField> fetch_focused_field(const McpClient& c);
ClientResult<DictationFocus> focus_dictation_target(const McpClient& c);
ClientResult<TargetFrame> fetch_target_frame(const McpClient& c, std::uint64_t target_id);
ClientResult<void> release_inline_target(const McpClient& c, std::uint64_t target_id);
ClientResult<void> type_text(const McpClient& c, const TypeRequest& request);

// Releases of a held field on one of `workers`' threads; nobody waits for them.
void release_target_in_background(Workers& workers, std::optional<std::uint64_t>& holder, const McpClient& c);
void release_target_if_replaced(Workers& workers, const std::optional<std::uint64_t>& holder, const McpClient& c,
                                const std::optional<std::uint64_t>& replacement);

struct OverlayAnchor {
    enum class Kind { Caret, Field } kind = Kind::Field;
    FieldRect rect;
    bool caret_at_end = false;  // Field only
};
std::optional<OverlayAnchor> overlay_anchor(const std::optional<FieldRect>& elem_rect,
                                            const std::optional<FieldRect>& caret_rect, bool caret_at_end);

}  // namespace tarnwick::gui::client

namespace tarnwick::gui::client::placeholder {

// A mail compose placeholder hint (the fixed ones, else the general hint test).
bool is_compose_placeholder(std::string_view text);
// The rest of the text when its first line is such a placeholder.
std::optional<std::string> strip_placeholder_first_line(std::string_view text);
// Only white space and invisible characters, at least one invisible.
bool is_only_invisible(std::string_view text);
// "tip: hit ⌘j for ai" in one of its three forms.
bool is_ai_tip_placeholder(std::string_view text);

}  // namespace tarnwick::gui::client::placeholder
