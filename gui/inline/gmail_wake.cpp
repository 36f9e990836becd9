#include "gui/inline/gmail_wake.h"

#include "base/debug_text.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/api/inline_replies.h"
#include "core/text/webmail.h"
#include "core/text/webmail_hints.h"
#include "gui/inline/field_tests.h"
#include "gui/inline/text_measures.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

const auto& glog() {
    static const auto l = log::get("tarnwick_lib::inline");
    return l;
}

// White space and the zero-width characters compose boxes are padded with.
bool blank_or_zero_width(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const char32_t c = text::next_code_point(s, pos);
        if (text::is_white_space(c)) continue;
        if (c == U'\u200B' || c == U'\u200C' || c == U'\u200D' || c == U'\u2060' || c == U'\uFEFF') continue;
        return false;
    }
    return true;
}

}  // namespace

std::string_view wake_outcome_name(WakeOutcome o) {
    switch (o) {
        case WakeOutcome::ProbedEmpty: return "probed_empty";
        case WakeOutcome::WokeEmpty: return "woke_empty";
        case WakeOutcome::SkippedNonempty: return "skipped_nonempty";
        case WakeOutcome::RevealedNonempty: return "revealed_nonempty";
        case WakeOutcome::Unknown: return "unknown";
    }
    return "unknown";
}

WakeOutcome read_wake_outcome(const nlohmann::json& reply) {
    // A probe that names no outcome woke an empty compose.
    if (!reply.is_object()) return WakeOutcome::WokeEmpty;
    const auto it = reply.find("outcome");
    if (it == reply.end() || it->is_null()) return WakeOutcome::WokeEmpty;
    const std::string outcome = api::record_from_reply<api::GmailWokenReply>(reply).outcome;
    for (auto o : {WakeOutcome::ProbedEmpty, WakeOutcome::WokeEmpty, WakeOutcome::SkippedNonempty,
                   WakeOutcome::RevealedNonempty})
        if (outcome == wake_outcome_name(o)) return o;
    return WakeOutcome::Unknown;
}

bool wake_read_is_stale(WakeOutcome o, std::string_view value) {
    const auto v = text::trim_ws(value);
    switch (o) {
        case WakeOutcome::ProbedEmpty: return false;
        case WakeOutcome::WokeEmpty: return !v.empty() && !looks_like_instruction(v);
        case WakeOutcome::SkippedNonempty: return v.empty();
        case WakeOutcome::RevealedNonempty: return !looks_like_instruction(v);
        case WakeOutcome::Unknown: return true;
    }
    return true;
}

bool is_webmail_compose(const client::FocusedField& f) {
    return is_webmail_surface(f.url, f.window_title) && is_mail_body_role(f.role, f.aria_label);
}

bool needs_gmail_wake(const client::FocusedField& f) {
    return is_webmail_compose(f) && text::trim_ws(f.value).empty() && text::trim_ws(f.selected_text).empty() &&
           !webmail::contains_quoted_mail(f.context) && !webmail::contains_quoted_mail(f.local_context);
}

namespace {
std::string optional_number(std::optional<std::int64_t> n) { return debug_text(n); }
}  // namespace

bool carry_pre_press_selection(client::FocusedField& f, std::string_view before, std::optional<std::int64_t> offset,
                               std::optional<std::int64_t> length) {
    if (!offset || *offset < 0) return false;
    const std::int64_t o = *offset, l = length && *length > 0 ? *length : 0;
    if (o == 0 && l == 0) return false;
    const auto m = webmail::map_utf16_offset(before, static_cast<std::size_t>(o), f.value);
    std::optional<std::size_t> e = m;
    if (m && l > 0) e = webmail::map_utf16_offset(before, static_cast<std::size_t>(o + l), f.value);
    if (!m || !e || *e < *m) {
        glog().info("inline rewrite: Gmail quote expand changed the text before the caret — keeping the re-read "
                    "selection {}/{}",
                    optional_number(f.selection_offset), optional_number(f.selection_length));
        return false;
    }
    const auto start = static_cast<std::int64_t>(*m), span = static_cast<std::int64_t>(*e - *m);
    if (f.selection_offset == start && f.selection_length.value_or(0) == span) return false;
    const std::size_t from = text::utf16_to_byte_offset(f.value, *m), to = text::utf16_to_byte_offset(f.value, *e);
    glog().info("inline rewrite: Gmail quote expand moved the caret ({}/{} after the press) — carrying the pre-press "
                "selection {}/{} to {}/{}",
                optional_number(f.selection_offset), optional_number(f.selection_length), o, l, start, span);
    f.selection_offset = start;
    f.selection_length = span;
    f.selected_text = f.value.substr(from, to - from);
    return true;
}

std::vector<std::string> draft_boundary_candidates(const nlohmann::json& expand_reply, std::string_view pre_expand_value) {
    std::vector<std::string> out;
    if (auto pre = api::record_from_reply<api::GmailQuoteExpandedReply>(expand_reply).pre_expand_text)
        out.push_back(std::move(*pre));
    if (!text::trim_ws(pre_expand_value).empty()) out.emplace_back(pre_expand_value);
    return out;
}

std::optional<RewriteSlice> measured_draft_slice(const client::FocusedField& f,
                                                 const std::vector<std::string>& candidates) {
    if (candidates.empty() || !text::trim_ws(f.selected_text).empty() || text::trim_ws(f.value).empty())
        return std::nullopt;
    if (f.selection_offset && *f.selection_offset != 0) return std::nullopt;
    const std::string& v = f.value;
    if (f.selection_offset && caret_line_is_blank(v, 0)) {
        glog().info("inline rewrite: Gmail caret is on the blank line before pre-existing compose content — leaving "
                    "measured boundary to empty-insert selection");
        return std::nullopt;
    }
    std::optional<std::size_t> boundary;
    for (const auto& c : candidates) {
        if (blank_or_zero_width(c)) continue;
        if (auto at = webmail::map_utf16_offset(c, text::utf16_len(c), v)) {
            boundary = std::min(text::utf16_to_byte_offset(v, *at), v.size());
            break;
        }
    }
    if (!boundary) return std::nullopt;
    const auto quote = std::string_view(v).substr(*boundary);
    if (text::trim_ws(quote).empty()) return std::nullopt;
    glog().info("inline rewrite: slicing at the measured pre-expand draft boundary — draft_chars={} quote_chars={}",
                count_utf8_chars(std::string_view(v).substr(0, *boundary)), count_utf8_chars(quote));
    std::size_t cut = *boundary;
    if (auto sig = find_signature_line(v, *boundary)) cut = *sig;
    // The blank lines between the draft and the quote stay in the field: a
    // rewrite that replaced them would join the quote's first line.
    while (cut > 0) {
        std::size_t at = cut - 1;
        while (at > 0 && (static_cast<unsigned char>(v[at]) & 0xC0) == 0x80) --at;
        if (!blank_or_zero_width(std::string_view(v).substr(at, cut - at))) break;
        cut = at;
    }
    return split_at_caret(v, cut);
}

}  // namespace tarnwick::gui::inline_rewrite
