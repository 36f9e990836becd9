#include "gui/client/inline_calls.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "base/unicode.h"
#include "core/text/webmail_hints.h"
#include "core/api/inline_replies.h"
#include "core/api/inline_requests.h"

namespace tarnwick::gui::client {
namespace {

using nlohmann::json;
constexpr auto kPost = std::chrono::milliseconds(15000);

std::string text_of(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool bool_of(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}
std::optional<std::int64_t> i64_of(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > std::uint64_t(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

FocusedField read_focused_field(const json& j) {
    FocusedField f;
    if (!j.is_object()) return f;
    f.selection_offset = i64_of(j, "selection_offset");
    f.selection_length = i64_of(j, "selection_length");
    for (auto [key, field] : {std::pair{"app", &f.app}, {"role", &f.role}, {"value", &f.value},
                              {"aria_label", &f.aria_label}, {"axidentifier", &f.axidentifier},
                              {"field_label", &f.field_label}, {"window_title", &f.window_title}, {"url", &f.url},
                              {"local_context", &f.local_context}, {"context", &f.context},
                              {"selected_text", &f.selected_text}})
        *field = text_of(j, key);
    f.pid = static_cast<std::int32_t>(i64_of(j, "pid").value_or(0));
    f.frontmost_pid = static_cast<std::int32_t>(i64_of(j, "frontmost_pid").value_or(0));
    f.browser_class = bool_of(j, "browser_class");
    f.keyboard_only = bool_of(j, "keyboard_only");
    f.capture_excluded = bool_of(j, "capture_excluded");
    f.caret_above_body = bool_of(j, "caret_above_body");
    f.is_editor = bool_of(j, "is_editor");
    f.lines_are_blocks = bool_of(j, "lines_are_blocks");
    if (auto it = j.find("compose_header"); it != j.end() && it->is_array())
        for (const auto& e : *it) {
            if (!e.is_array() || e.size() < 2 || !e[0].is_string() || !e[1].is_string()) continue;
            const std::string label(text::trim_ws(e[0].get_ref<const std::string&>()));
            const std::string value(text::trim_ws(e[1].get_ref<const std::string&>()));
            if (!label.empty() && !value.empty()) f.compose_header.emplace_back(label, value);
        }
    return f;
}

namespace {

// A coordinate the reply does not give as a number counts as 0.
FieldRect rect_of(const api::RectReply& r) { return {r.x.value_or(0), r.y.value_or(0), r.w.value_or(0), r.h.value_or(0)}; }

// The read as the rewrite works on it: header lines trimmed, those without
// a label or a value dropped.
InlineRead read_of(const api::FocusedFieldReply& reply, bool capture_excluded) {
    InlineRead r;
    FocusedField& f = r.field;
    if (reply.selection_offset) f.selection_offset = static_cast<std::int64_t>(std::min<std::uint64_t>(*reply.selection_offset, INT64_MAX));
    if (reply.selection_length) f.selection_length = static_cast<std::int64_t>(std::min<std::uint64_t>(*reply.selection_length, INT64_MAX));
    f.app = reply.app;
    f.role = reply.role;
    f.value = reply.value;
    f.aria_label = reply.aria_label;
    f.axidentifier = reply.axidentifier;
    f.field_label = reply.field_label;
    f.window_title = reply.window_title;
    f.url = reply.url;
    f.local_context = reply.local_context;
    f.context = reply.context;
    f.selected_text = reply.selected_text;
    f.pid = reply.pid;
    f.frontmost_pid = reply.frontmost_pid;
    f.browser_class = reply.browser_class;
    f.keyboard_only = reply.keyboard_only;
    f.capture_excluded = capture_excluded;
    f.caret_above_body = reply.caret_above_body;
    f.lines_are_blocks = reply.lines_are_blocks.value_or(false);
    if (reply.compose_header)
        for (const auto& line : *reply.compose_header) {
            if (line.size() < 2) continue;
            const std::string label(text::trim_ws(line[0])), value(text::trim_ws(line[1]));
            if (!label.empty() && !value.empty()) f.compose_header.emplace_back(label, value);
        }
    r.target_id = reply.target_id;
    if (reply.elem_rect) r.elem_rect = rect_of(*reply.elem_rect);
    if (reply.caret_rect) r.caret_rect = rect_of(*reply.caret_rect);
    return r;
}

}  // namespace

InlineRead read_inline_read(const json& j) {
    const auto reply = api::record_from_reply<api::FieldReadReply>(j);
    InlineRead r = read_of(reply, reply.capture_excluded);
    r.ax_ms = reply.ax_ms;
    r.refine_ms = reply.refine_ms;
    return r;
}

InlineRead read_inline_read_fast(const json& j) {
    const auto reply = api::record_from_reply<api::FieldReadFastReply>(j);
    return read_of(reply, reply.capture_excluded);
}

TargetFrame read_target_frame(const json& j) {
    const auto reply = api::record_from_reply<api::TargetFrameReply>(j);
    TargetFrame t;
    t.alive = reply.alive;
    t.visible = reply.visible;
    if (reply.caret_rect) t.caret_rect = rect_of(*reply.caret_rect);
    if (reply.elem_rect) t.elem_rect = rect_of(*reply.elem_rect);
    return t;
}

ClientResult<InlineRead> read_inline_field(const McpClient& c, bool with_local_context, bool allow_cached_context) {
    auto r = c.post_json(api::routes::post_inline_read,
                         api::record_to_json(api::FieldReadOptions{with_local_context, allow_cached_context}), kPost);
    if (!r) return std::unexpected(r.error());
    return read_inline_read(*r);
}

ClientResult<FocusedField> fetch_focused_field(const McpClient& c) {
    auto r = c.post_json(api::routes::post_inline_focus, json::object(), kPost);
    if (!r) return std::unexpected(r.error());
    return read_focused_field(*r);
}

ClientResult<DictationFocus> focus_dictation_target(const McpClient& c) {
    auto r = c.post_json(api::routes::post_inline_dictation_focus, json::object(), kPost);
    if (!r) return std::unexpected(r.error());
    DictationFocus d;
    d.field = read_focused_field(*r);
    auto focus = api::record_from_reply<api::FocusInfoReply>(*r);
    d.password = focus.password.value_or(false);
    d.dictation_target_token = std::move(focus.dictation_target_token);
    return d;
}

ClientResult<TargetFrame> fetch_target_frame(const McpClient& c, std::uint64_t target_id) {
    auto r = c.post_json(api::routes::post_inline_target_frame, api::record_to_json(api::TargetIdRequest{target_id}), kPost);
    if (!r) return std::unexpected(r.error());
    return read_target_frame(*r);
}

ClientResult<void> release_inline_target(const McpClient& c, std::uint64_t target_id) {
    auto r = c.post_json(api::routes::post_inline_target_release, api::record_to_json(api::TargetIdRequest{target_id}), kPost);
    if (!r) return std::unexpected(r.error());
    return {};
}

ClientResult<void> type_text(const McpClient& c, const TypeRequest& t) {
    auto r = c.post_json(api::routes::post_inline_type, api::record_to_json(t), std::chrono::milliseconds(60000));
    if (!r) return std::unexpected(r.error());
    return {};
}

void release_target_in_background(Workers& workers, std::optional<std::uint64_t>& holder, const McpClient& c) {
    if (!holder) return;
    const auto id = *holder;
    holder.reset();
    workers.spawn("inline target release", [c, id] { (void)release_inline_target(c, id); });
}

void release_target_if_replaced(Workers& workers, const std::optional<std::uint64_t>& holder, const McpClient& c,
                                const std::optional<std::uint64_t>& replacement) {
    if (!holder || replacement == holder) return;
    const auto id = *holder;
    workers.spawn("inline target release", [c, id] { (void)release_inline_target(c, id); });
}

std::optional<OverlayAnchor> overlay_anchor(const std::optional<FieldRect>& elem, const std::optional<FieldRect>& caret,
                                            bool caret_at_end) {
    if (caret) {
        if (!elem || (caret->x >= elem->x - 24 && caret->x <= elem->x + elem->w + 24 && caret->y >= elem->y - 24 &&
                      caret->y <= elem->y + elem->h + 24))
            return OverlayAnchor{OverlayAnchor::Kind::Caret, *caret, false};
        log::get("tarnwick_lib::mcp_client")
            .info("caret anchor: accessible caret rect ({},{}) outside element frame — using field anchor", caret->x, caret->y);
        return OverlayAnchor{OverlayAnchor::Kind::Field, *elem, caret_at_end};
    }
    if (elem) return OverlayAnchor{OverlayAnchor::Kind::Field, *elem, caret_at_end};
    return std::nullopt;
}

}  // namespace tarnwick::gui::client

namespace tarnwick::gui::client::placeholder {

bool is_compose_placeholder(std::string_view t) {
    const std::string lower = text::to_lower(text::trim_ws(t));
    for (std::string_view fixed : {"press / for help me write", "press / to write using your gmail & drive",
                                   "press / to write using your gmail and drive"})
        if (lower == fixed) return true;
    return webmail::looks_like_placeholder_hint(t);
}

std::optional<std::string> strip_placeholder_first_line(std::string_view t) {
    const auto nl = t.find('\n');
    const auto first = t.substr(0, nl);
    if (first.empty() || !is_compose_placeholder(first)) return std::nullopt;
    if (nl == std::string_view::npos) return std::string();
    auto rest = t.substr(nl + 1);
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
    return std::string(rest);
}

bool is_only_invisible(std::string_view t) {
    bool seen = false;
    std::size_t pos = 0;
    while (pos < t.size()) {
        const char32_t c = text::next_code_point(t, pos);
        if (text::is_white_space(c)) continue;
        if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0x2800 || c == 0xFEFF || c == 0xFFFC ||
            c == 0xFFFD) {
            seen = true;
            continue;
        }
        return false;
    }
    return seen;
}

bool is_ai_tip_placeholder(std::string_view t) {
    const std::string lower = text::to_lower(text::trim_ws(t));
    return lower == "tip: hit \u2318j for ai" || lower == "tip: hit cmd+j for ai" || lower == "tip: hit command+j for ai";
}

}  // namespace tarnwick::gui::client::placeholder
