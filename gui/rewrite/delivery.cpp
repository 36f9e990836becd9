#include "gui/rewrite/delivery.h"

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/api/deliver_request.h"
#include "core/api/inline_replies.h"
#include "core/text/char_props.h"
#include "gui/client/inline_calls.h"
#include "gui/rewrite/text.h"
#include "core/api/inline_requests.h"

namespace tarnwick::gui::rewrite {

using namespace ::tarnwick::text;

namespace {

const log::Logger& delivery_log() {
    static const auto l = log::get("tarnwick_lib::inline");
    return l;
}

std::size_t non_ws_chars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < s.size();)
        if (!is_white_space(next_code_point(s, pos))) ++n;
    return n;
}

// The byte offset just after the n-th character of `s` that is not white space.
std::size_t after_non_ws(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    while (n > 0 && pos < s.size())
        if (!is_white_space(next_code_point(s, pos))) --n;
    return pos;
}

// The byte offset of the m-th character from the end of `s` that is not
// white space.
std::size_t before_non_ws_from_end(std::string_view s, std::size_t m) {
    const std::u32string u = to_u32(s);
    std::size_t i = u.size();
    while (m > 0 && i > 0) {
        --i;
        if (!is_white_space(u[i])) --m;
    }
    return from_u32(std::u32string_view(u).substr(0, i)).size();
}

bool visible(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t c = next_code_point(s, pos);
        if (is_white_space(c) || (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0x2800 || c == 0xFEFF ||
            c == 0xFFFC || c == 0xFFFD)
            continue;
        return true;
    }
    return false;
}

bool same_char(char32_t a, char32_t b) {
    auto space = [](char32_t c) { return c == U' ' || c == 0x00A0 || c == 0x202F; };
    return a == b || (space(a) && space(b));
}

std::size_t utf16_of(std::u32string_view s) {
    std::size_t n = 0;
    for (char32_t c : s) n += c > 0xFFFF ? 2 : 1;
    return n;
}

bool is_inline_space(char32_t c) { return c != U'\n' && c != U'\r' && is_white_space(c); }

std::string host_of(std::string_view url) {
    std::string_view s = trim_ws(url);
    if (auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
    s = s.substr(0, s.find_first_of("/?#"));
    return to_lower_ascii(s);
}

// `answer` with the white space that `slice` has at either end where the
// answer has none there.
std::string with_edge_space(std::string_view slice, std::string answer) {
    const std::string_view core = trim_ws(slice);
    if (core.empty() || answer.empty() || trim_ws(answer).empty()) return answer;
    const std::string_view lead = slice.substr(0, slice.size() - trim_ws_start(slice).size());
    const std::string_view trail = slice.substr(trim_ws_end(slice).size());
    std::size_t pos = 0;
    const bool answer_leads = is_white_space(next_code_point(answer, pos));
    const bool answer_trails = trim_ws_end(answer).size() != answer.size();
    if (!trail.empty() && !answer_trails) answer.append(trail);
    if (!lead.empty() && !answer_leads) answer.insert(0, lead);
    return answer;
}

}  // namespace

DeliveryTexts prepare_delivery(RewriteTarget& t, const DeliverySurface& surface) {
    DeliveryTexts out;
    const std::string kind_name(target_kind_name(t.kind));
    if (t.output.empty()) {
        delivery_log().info("inline finalize: skip (latest empty)");
        out.terminal = "none";
        return out;
    }
    // 2. A tail after the caret that the model wrote out again.
    if (t.kind == TargetKind::whole && t.keep_tail) {
        const std::string_view tail = trim_ws(t.text_after);
        const std::string_view body = trim_ws_end(t.output);
        if (!tail.empty() && body.ends_with(tail)) {
            const std::size_t before = count_utf8_chars(t.output);
            t.output = std::string(trim_ws_end(body.substr(0, body.size() - tail.size())));
            delivery_log().info(
                "inline finalize: output reproduced the preserved after-cursor tail — stripped {} chars",
                before - count_utf8_chars(t.output));
            if (t.output.empty()) {
                out.terminal = "final_empty";
                return out;
            }
        }
    }
    // 3. Web-mail composers need their blank line before what follows.
    if (surface.webmail_compose_body && surface.webmail_compose_body(t)) {
        const bool chromium = surface.chromium_family && surface.chromium_family(t.app);
        const std::string_view after = t.text_after;
        auto rule_r = [&]() -> std::string {
            if (after.empty() || after.front() != '\n' || after == "\n") return {};
            std::size_t pos = 1;
            return is_white_space(next_code_point(after, pos)) ? std::string() : std::string("\n");
        };
        std::string pad;
        switch (t.kind) {
            case TargetKind::selection: break;
            case TargetKind::insert:
            case TargetKind::prompt:
            case TargetKind::whole: pad = "\n\n"; break;
            case TargetKind::paragraph:
                if (!chromium) pad = rule_r();
                break;
            case TargetKind::draft:
                if (trim_ws(after).empty()) {
                    if (std::count(after.begin(), after.end(), '\n') <= 1) pad = "\n\n";
                } else if (!chromium) {
                    pad = rule_r();
                }
                break;
        }
        if (!pad.empty() && !std::string_view(t.output).ends_with(pad)) {
            delivery_log().info("inline finalize: appending Gmail trailing pad ({} chars) — kind={}", pad.size(),
                                kind_name);
            t.output += pad;
        }
    }
    // 4. X shows every line feed; runs of them become one.
    std::string cleaned = t.output;
    if (surface.x_twitter && surface.x_twitter(t)) {
        std::string one;
        for (char c : cleaned)
            if (!(c == '\n' && !one.empty() && one.back() == '\n')) one += c;
        cleaned = std::move(one);
        if (cleaned.empty()) {
            out.terminal = "final_empty";
            return out;
        }
    }
    // 5. A /g line inside the draft: the draft above it stays as the field has it.
    std::string kept = cleaned;
    if (t.tarn_mode && surface.find_command) {
        if (auto span = surface.find_command(t.slice_text); span && span->first <= t.slice_text.size()) {
            const std::string above = t.slice_text.substr(0, span->first);
            if (auto rest = match_prefix_loose(above, cleaned)) {
                std::string candidate = above + *rest;
                if (candidate != cleaned) {
                    delivery_log().info(
                        "inline finalize: /g output kept the draft above the /g line — the field's own draft text is "
                        "kept and only the /g line is replaced ({} → {} chars)",
                        count_utf8_chars(cleaned), count_utf8_chars(candidate));
                    kept = std::move(candidate);
                }
            }
        }
    }
    // 6. An answer that repeats the field around the slice.
    std::string echo_free = kept;
    {
        const std::string b = collapse_ws(t.text_before);
        const std::string o = collapse_ws(kept);
        const std::string_view b40 = truncate_chars(b, 40);
        if (count_utf8_chars(b) >= 40 && std::string_view(o).starts_with(b40)) {
            bool widen = o.size() < b.size() || !std::string_view(o).starts_with(b);
            if (!widen) {
                std::string r = kept.substr(after_non_ws(kept, non_ws_chars(b)));
                const std::string a = collapse_ws(t.text_after);
                if (count_utf8_chars(a) > 11 && std::string_view(collapse_ws(r)).ends_with(a))
                    r.resize(before_non_ws_from_end(r, non_ws_chars(a)));
                r = std::string(trim_ws(r));
                if (r.empty()) {
                    widen = true;
                } else {
                    delivery_log().info(
                        "inline finalize: output echoed the field's surroundings verbatim — stripped to the slice ({} "
                        "→ {} chars)",
                        count_utf8_chars(kept), count_utf8_chars(r));
                    if (surface.analytics)
                        surface.analytics("inline_whole_field_echo",
                                          {{"mode", "strip"}, {"app", t.app}, {"kind", kind_name}});
                    echo_free = std::move(r);
                }
            }
            if (widen) {
                // The answer rewrote the text above the slice, which the
                // prompt said stays: writing it over the whole field would
                // change what the model was never asked to change.
                delivery_log().warn(
                    "inline finalize: output rewrote the field around a {} slice — not delivered", kind_name);
                if (surface.analytics)
                    surface.analytics("inline_whole_field_echo", {{"mode", "refused"}, {"app", t.app}, {"kind", kind_name}});
                out.refused = "the answer rewrote the text around the slice";
                return out;
            }
        }
    }
    // The model is shown the slice without its edge white space and its
    // answer comes back trimmed: the space before a selection or the line
    // feed after a paragraph stays as the field has it.
    {
        const std::string_view edges = t.kind == TargetKind::whole && t.keep_tail
                                           ? truncate_chars(t.slice_text, t.caret_chars)
                                           : std::string_view(t.slice_text);
        echo_free = with_edge_space(edges, echo_free);
    }
    // 7 and 8. LinkedIn's line breaks and the HTML form of lists.
    const bool linkedin = to_lower_ascii(t.url).find("linkedin.") != std::string::npos &&
                          surface.chromium_family && surface.chromium_family(t.app);
    out.fallback_text = linkedin && surface.linkedin_line_breaks ? surface.linkedin_line_breaks(echo_free) : echo_free;
    if (surface.render_list_html) out.fallback_html = surface.render_list_html(t, out.fallback_text);
    // 9. The slice as read.
    out.full_slice = t.kind == TargetKind::whole && t.keep_tail
                         ? std::string(truncate_chars(t.slice_text, t.caret_chars))
                         : t.slice_text;
    // 10 to 12. The smallest range that changed.
    const std::u32string full = to_u32(out.full_slice), fb = to_u32(out.fallback_text);
    std::size_t prefix = 0;
    while (prefix < full.size() && prefix < fb.size() && same_char(full[prefix], fb[prefix])) ++prefix;
    std::size_t suffix = 0;
    while (suffix < full.size() - prefix && suffix < fb.size() - prefix &&
           same_char(full[full.size() - 1 - suffix], fb[fb.size() - 1 - suffix]))
        ++suffix;
    const bool superhuman = iequals_ascii(t.app, "superhuman") || host_of(t.url) == "mail.superhuman.com";
    if (superhuman) {
        const std::u32string_view new_mid = std::u32string_view(fb).substr(prefix, fb.size() - prefix - suffix);
        if (prefix != 0 && !new_mid.empty() && is_inline_space(new_mid.front()) && !is_white_space(full[prefix - 1])) {
            while (prefix > 0 && !is_white_space(full[prefix - 1])) --prefix;
        }
        if (suffix != 0 && !new_mid.empty() && is_inline_space(new_mid.back()) &&
            !is_white_space(full[full.size() - suffix])) {
            while (suffix > 0 && !is_white_space(full[full.size() - suffix])) --suffix;
        }
    }
    const std::u32string_view old_mid = std::u32string_view(full).substr(prefix, full.size() - prefix - suffix);
    const std::u32string_view new_mid = std::u32string_view(fb).substr(prefix, fb.size() - prefix - suffix);
    out.prefix_offset_utf16 = utf16_of(std::u32string_view(full).substr(0, prefix));
    auto blank = [](std::u32string_view s) {
        for (char32_t c : s)
            if (!is_white_space(c)) return false;
        return true;
    };
    const std::size_t full_utf16 = utf16_of(full), old_mid_utf16 = utf16_of(old_mid);
    // 13. Nothing changed but white space at the ends.
    if (blank(old_mid) && blank(new_mid) &&
        (out.prefix_offset_utf16 == 0 || out.prefix_offset_utf16 + old_mid_utf16 == full_utf16)) {
        delivery_log().info(
            "inline finalize: output identical to slice up to affix whitespace (orig_mid_utf16={} new_mid_utf16={}) — "
            "nothing to deliver",
            old_mid_utf16, utf16_of(new_mid));
        out.terminal = "noop";
        return out;
    }
    // 14. The range and its text.
    std::u32string_view range = old_mid;
    if (t.text_after.empty() && out.full_slice == t.slice_text && out.prefix_offset_utf16 + old_mid_utf16 == full_utf16 &&
        !(!new_mid.empty() && is_white_space(new_mid.back()))) {
        while (!range.empty() && is_white_space(range.back())) range.remove_suffix(1);
    }
    out.range_text = from_u32(range);
    out.text = from_u32(new_mid);
    if (to_lower_ascii(t.url).find("linkedin.") != std::string::npos &&
        out.full_slice.find('\n') != std::string::npos &&
        (out.prefix_offset_utf16 != 0 || out.text != out.fallback_text)) {
        delivery_log().info(
            "inline finalize: LinkedIn slice spans paragraph breaks — widening trimmed replace ({} chars) back to the "
            "full slice ({} chars)",
            count_utf8_chars(out.text), count_utf8_chars(out.fallback_text));
        out.range_text = out.full_slice;
        out.text = out.fallback_text;
        out.prefix_offset_utf16 = 0;
    }
    return out;
}

std::string fallback_mode(const RewriteTarget& t) {
    switch (t.kind) {
        case TargetKind::selection:
        case TargetKind::insert: return "caret_paste";
        case TargetKind::prompt: return "live_highlight_paste";
        case TargetKind::whole: return t.prefer_cascade ? "cascade" : "select_all_paste";
        case TargetKind::paragraph:
        case TargetKind::draft:
            if (!t.prefer_cascade && !trim_ws(t.slice_text).empty() && !visible(t.text_before) &&
                !visible(t.text_after))
                return "select_all_paste";
            return "cascade";
    }
    return "cascade";
}

KeystrokePlan keystroke_plan(const RewriteTarget& t, std::string_view mode) {
    KeystrokePlan p;
    const std::u32string s = to_u32(t.slice_text);
    const std::size_t total = s.size();
    const std::size_t caret = std::min(t.caret_chars, total);
    if (t.kind != TargetKind::selection && t.kind != TargetKind::insert && t.kind != TargetKind::prompt) {
        if (t.caret_chars == total && total > 0)
            for (std::size_t i = total; i > 0 && s[i - 1] == U'\n'; --i) ++p.left_arrows;
        p.forward_deletes = t.kind == TargetKind::whole && t.keep_tail ? 0 : (t.caret_chars < total ? total - t.caret_chars : 0);
        p.backspaces = t.caret_chars > p.left_arrows ? t.caret_chars - p.left_arrows : 0;
    }
    p.caret_utf16 = t.slice_start_utf16 + utf16_of(std::u32string_view(s).substr(0, caret));
    p.select_to_top = p.backspaces + p.forward_deletes > 2000 && t.slice_start_utf16 == 0 && mode == "cascade" &&
                      t.mail_body;
    return p;
}

std::optional<std::string> delivery_label_for(std::string_view method) {
    static constexpr std::string_view kKnown[] = {
        "ax_silent",         "ax_silent_late",    "ax_value_replace",         "background_paste",
        "background_delete", "highlight_paste",   "refocus_paste",            "refocus_delete",
        "refocus_select_all_paste", "refocus_cascade_paste", "refocus_select_to_top_paste", "earlier_paste_kept",
        "range_paste",       "range_select_to_top_paste", "range_keyboard_select_paste"};
    if (method == "not_attempted") return std::nullopt;
    for (auto k : kKnown)
        if (k == method) return "deliver_" + std::string(k);
    return std::string("deliver_other");
}

namespace {

// The HTML form of `text` when the ranged write replaces whole lines of the
// new text; none otherwise.
std::optional<std::string> ranged_html(const RewriteTarget& t, const DeliveryTexts& d, const DeliverySurface& surface) {
    if (!d.fallback_html || !surface.render_list_html) return std::nullopt;
    const std::string& fb = d.fallback_text;
    if (utf16_len(fb) < d.prefix_offset_utf16) return std::nullopt;
    const std::size_t at = utf16_to_byte_offset(fb, d.prefix_offset_utf16);
    if (std::string_view(fb).substr(at).substr(0, d.text.size()) != d.text) return std::nullopt;
    if (at != 0 && fb[at - 1] != '\n') return std::nullopt;
    const std::size_t end = at + d.text.size();
    if (end != fb.size() && fb[end] != '\n') return std::nullopt;
    return surface.render_list_html(t, d.text);
}

Result<void> client_result(const client::ClientResult<nlohmann::json>& r) {
    if (!r) return std::unexpected(r.error().to_error());
    return {};
}

Result<void> guarded_fallback(RewriteTarget& t, const DeliveryTexts& d, const std::string& mode,
                              const KeystrokePlan& plan) {
    const std::int32_t frontmost = t.expected_pid == 0 ? t.frontmost_guard_pid : 0;
    const std::uint64_t keys = plan.left_arrows + plan.backspaces + plan.forward_deletes;
    if ((mode == "cascade" && keys > 0) || mode == "select_all_paste") {
        // The keys select the text the plan replaces; the daemon copies the
        // selection and pastes over it only when it holds exactly that text
        // as read, so a field that changed since (the user kept typing) or
        // a caret elsewhere keeps its text.
        client::TypeRequest tr;
        tr.expected_pid = t.expected_pid;
        tr.frontmost_guard_pid = frontmost;
        tr.replace_with = d.fallback_text;
        tr.html = d.fallback_html.value_or("");
        if (mode == "cascade") {
            t.delivery_label = "final_cascade_paste";
            tr.left_arrow_count = plan.left_arrows;
            tr.backspace_count = plan.backspaces;
            tr.forward_delete_count = plan.forward_deletes;
            tr.expect_selection = std::string(truncate_chars(t.slice_text, plan.backspaces + plan.forward_deletes));
            // The line feeds the caret stepped over stay in the field: the
            // rewrite's copy of them is not pasted before them again.
            for (std::uint64_t i = 0; i < plan.left_arrows && tr.replace_with.ends_with('\n'); ++i)
                tr.replace_with.pop_back();
            // The whole text before the caret: selected to the top at once.
            tr.cmd_shift_up_select_first =
                t.slice_start_utf16 == 0 && plan.left_arrows == 0 && plan.forward_deletes == 0;
        } else {
            t.delivery_label = "final_select_all_paste";
            tr.pre_clear = true;
            tr.pre_clear_selects_only = true;
            tr.expect_selection = t.slice_text;
        }
        auto typed = client::type_text(t.client, tr);
        if (!typed) return std::unexpected(typed.error().to_error());
        t.delivery_note = d.fallback_text;
        return {};
    } else if (t.kind == TargetKind::selection && t.keyboard_only && !trim_ws(t.slice_text).empty()) {
        // The paste replaces the field's selection, which only a copy can
        // check in a field read with keys: the daemon copies it and pastes
        // over it only when it still holds the selected text as read (the
        // user may have typed over it or selected other words since).
        t.delivery_label = "final_selection_checked_paste";
        client::TypeRequest tr;
        tr.expected_pid = t.expected_pid;
        tr.frontmost_guard_pid = frontmost;
        tr.selection_in_place = true;
        tr.expect_selection = t.slice_text;
        tr.replace_with = d.fallback_text;
        tr.html = d.fallback_html.value_or("");
        auto typed = client::type_text(t.client, tr);
        if (!typed) return std::unexpected(typed.error().to_error());
        t.delivery_note = d.fallback_text;
        return {};
    } else {
        t.delivery_label = "final_paste_at_cursor";
    }
    const api::PasteAtCursorRequest paste{.text = d.fallback_text,
                                          .expected_pid = t.expected_pid,
                                          .frontmost_guard_pid = frontmost,
                                          .ignore_cancel = false,
                                          .html = d.fallback_html.value_or("")};
    auto pasted = t.client.post_json(api::routes::post_inline_paste_at_cursor, api::record_to_json(paste));
    TW_TRY(client_result(pasted));
    t.delivery_note = d.fallback_text;
    return {};
}

}  // namespace

Result<void> finalize_and_deliver(RewriteTarget& t, const DeliverySurface& surface, Workers& workers) {
    const DeliveryTexts d = prepare_delivery(t, surface);
    if (d.refused) {
        t.delivery_label = "refused";
        client::release_target_in_background(workers, t.target_id, t.client);
        t.target_id.reset();
        return std::unexpected(Error(std::string(kNotARewrite)).context(*d.refused));
    }
    if (d.terminal) {
        t.delivery_label = *d.terminal;
        client::release_target_in_background(workers, t.target_id, t.client);
        return {};
    }
    const std::string mode = fallback_mode(t);
    const KeystrokePlan plan = keystroke_plan(t, mode);
    delivery_log().info(
        "inline finalize: deliver middle_chars={} trimmed_chars={} app={} kind={} target={} fallback={} rich_html={}",
        count_utf8_chars(d.fallback_text), count_utf8_chars(d.text), t.app, target_kind_name(t.kind),
        debug_text(t.target_id), mode, d.fallback_html.has_value());
    const auto id = t.target_id;
    t.target_id.reset();
    if (!id) return guarded_fallback(t, d, mode, plan);

    const auto html = ranged_html(t, d, surface);
    api::DeliverRequest req;
    req.target_id = *id;
    req.text = d.text;
    req.range_start_utf16 = t.slice_start_utf16 + d.prefix_offset_utf16;
    req.range_len_utf16 = utf16_len(d.range_text);
    req.slice_start_utf16 = t.slice_start_utf16;
    req.original_slice = d.range_text;
    req.full_slice = d.full_slice;
    req.expected_pid = t.expected_pid;
    req.frontmost_guard_pid = t.frontmost_guard_pid;
    req.skip_ax_write = t.skip_ax_write;
    req.fallback_mode = mode;
    req.fallback_text = d.fallback_text;
    req.fallback_html = d.fallback_html;
    req.text_html = html;
    req.cascade_left_arrows = plan.left_arrows;
    req.cascade_backspaces = plan.backspaces;
    req.cascade_forward_deletes = plan.forward_deletes;
    req.cascade_caret_utf16 = plan.caret_utf16;
    req.cascade_select_to_top = plan.select_to_top;
    auto reply =
        t.client.post_json(api::routes::post_inline_deliver, api::record_to_json(req), std::chrono::seconds(60));
    if (!reply) return std::unexpected(reply.error().to_error());
    const auto r = api::record_from_reply<api::DeliverReply>(*reply);
    t.fallback_reason = r.fallback_reason;
    t.readback = std::chrono::milliseconds(r.readback_ms);
    auto label = delivery_label_for(r.method);
    if (!label) return guarded_fallback(t, d, mode, plan);
    t.delivery_label = *label;
    t.delivery_note = d.fallback_text;
    return {};
}

}  // namespace tarnwick::gui::rewrite
