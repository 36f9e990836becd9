#include "gui/inline/slice.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/log.h"
#include "base/unicode.h"
#include "core/text/app_recognition.h"
#include "core/text/programs.h"
#include "gui/inline/field_tests.h"
#include "gui/inline/surface.h"
#include "gui/inline/text_measures.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

const auto& slice_log() {
    static const auto l = log::get("tarnwick_lib::inline");
    return l;
}

using client::FocusedField;

std::size_t byte_of(std::string_view value, std::int64_t utf16) {
    if (utf16 <= 0) return 0;
    return text::utf16_to_byte_offset(value, static_cast<std::size_t>(utf16));
}

// The slice of value[start, end) with the rest around it.
RewriteSlice cut(std::string_view value, std::size_t start, std::size_t end, std::uint64_t caret_chars, SliceKind kind) {
    RewriteSlice s;
    s.before = std::string(value.substr(0, start));
    s.text = std::string(value.substr(start, end - start));
    s.after = std::string(value.substr(end));
    s.caret_chars = caret_chars;
    s.start_utf16 = text::utf16_len(s.before);
    s.len_utf16 = text::utf16_len(s.text);
    s.kind = kind;
    return s;
}

RewriteSlice insert_at(std::string_view value, std::size_t at) { return cut(value, at, at, 0, SliceKind::Insert); }

std::optional<RewriteSlice> top_insert_slice(std::string_view value) {
    if (is_blank(value)) return std::nullopt;
    RewriteSlice s;
    s.after = std::string(value);
    s.kind = SliceKind::Insert;
    return s;
}

bool is_invisible(char32_t c) {
    return c == U'\u200B' || c == U'\u200C' || c == U'\u200D' || c == U'\u2060' || c == U'\u2800' || c == U'\uFEFF' ||
           c == U'\uFFFC' || c == U'\uFFFD';
}

bool blank_or_invisible(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const char32_t c = text::next_code_point(s, pos);
        if (!text::is_white_space(c) && !is_invisible(c)) return false;
    }
    return true;
}

// The line holding byte `c`: [start, end) without its line feed.
std::pair<std::size_t, std::size_t> line_around(std::string_view v, std::size_t c) {
    c = std::min(c, v.size());
    const auto lf_before = c == 0 ? std::string_view::npos : v.rfind('\n', c - 1);
    const std::size_t start = lf_before == std::string_view::npos ? 0 : lf_before + 1;
    return {start, line_end(v, c)};
}

// More than `limit` characters, counted only when the text could be that
// short.
bool over_chars(std::string_view t, std::size_t limit) {
    const auto n = chars_within_limit(t, 4 * limit, t.size());
    return !n || *n > limit;
}

std::optional<std::size_t> known_caret(const FocusedField& f) {
    if (!f.selection_offset || *f.selection_offset < 0) return std::nullopt;
    return byte_of(f.value, *f.selection_offset);
}

bool caret_inside(const FocusedField& f) { return f.selection_offset && *f.selection_offset > 0; }

}  // namespace

std::optional<RewriteSlice> line_block_at_caret(const FocusedField& f) {
    const auto c = known_caret(f);
    const std::string_view v = f.value;
    if (!c || is_blank(v)) return std::nullopt;
    auto [start, end] = line_around(v, *c);
    if (is_blank(v.substr(start, end - start))) return std::nullopt;
    while (start > 0) {
        const auto [ps, pe] = line_around(v, start - 1);
        if (is_blank(v.substr(ps, pe - ps))) break;
        start = ps;
    }
    if (over_chars(v.substr(start, end - start), 2000)) return std::nullopt;
    return cut(v, start, end, count_utf8_chars(v.substr(start, *c - start)), SliceKind::Paragraph);
}

namespace {

// The byte where a terminal's shell prompt ends on the last line.
std::size_t terminal_prompt_end(std::string_view last, const std::vector<std::string_view>& earlier) {
    const auto lead = last.size() - text::trim_ws_start(last).size();
    std::string_view l = last.substr(lead);
    if (l.starts_with("\xE2\x9E\x9C")) {  // the arrow prompt: arrow, directory, git branch, dirty mark
        std::size_t p = lead + 3;
        auto skip_blanks = [&] {
            while (p < last.size() && (last[p] == ' ' || last[p] == '\t')) ++p;
        };
        auto skip_word = [&] { p = word_end(last, p); };
        skip_blanks();
        skip_word();
        skip_blanks();
        if (last.substr(p).starts_with("git:(")) {
            skip_word();
            skip_blanks();
        }
        if (last.substr(p).starts_with("\xE2\x9C\x97")) {
            skip_word();
            skip_blanks();
        }
        return p;
    }
    auto smallest_end = [&](std::initializer_list<std::string_view> marks) -> std::optional<std::size_t> {
        std::optional<std::size_t> best;
        for (auto m : marks)
            if (auto at = last.find(m); at != std::string_view::npos)
                best = std::min(best.value_or(at + m.size()), at + m.size());
        return best;
    };
    if (auto p = smallest_end({"% ", "$ ", "# "})) return *p;
    if (auto p = smallest_end({"\xE2\x9D\xAF ", "\xCE\xBB ", "\xC2\xBB ", "> "})) return *p;
    // Learn the prompt from earlier lines that share it.
    std::optional<std::size_t> best;
    int counted = 0;
    int looked = 0;
    for (auto it = earlier.rbegin(); it != earlier.rend() && looked < 40 && counted < 3; ++it, ++looked) {
        const auto end = shared_prompt_prefix(last, *it);
        if (!end || *end <= 2) continue;
        best = std::min(best.value_or(*end), *end);
        ++counted;
    }
    return best.value_or(0);
}

std::optional<RewriteSlice> terminal_command(const FocusedField& f) {
    const std::string_view v = text::trim_ws_end(f.value);
    const auto lf = v.rfind('\n');
    const std::size_t line_start = lf == std::string_view::npos ? 0 : lf + 1;
    const auto last = v.substr(line_start);
    std::vector<std::string_view> earlier;
    if (line_start > 0) {
        std::string_view rest = v.substr(0, line_start - 1);
        std::size_t pos = 0;
        while (true) {
            const auto next = rest.find('\n', pos);
            earlier.push_back(rest.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
            if (next == std::string_view::npos) break;
            pos = next + 1;
        }
    }
    const auto p = std::min(terminal_prompt_end(last, earlier), last.size());
    const auto command = text::trim_ws_start(last.substr(p));
    if (command.empty()) return std::nullopt;
    const std::size_t start = v.size() - command.size();
    slice_log().info("inline rewrite: terminal prompt line, command_chars={} prompt_chars={}", count_utf8_chars(command),
                     count_utf8_chars(last.substr(0, p)));
    RewriteSlice s = cut(f.value, start, v.size(), count_utf8_chars(command), SliceKind::Paragraph);
    s.after.clear();
    return s;
}

// The draft above a quoted reply or signature in a mail body.
std::optional<RewriteSlice> mail_draft(const FocusedField& f) {
    const std::string_view v = f.value;
    std::size_t b = v.size();
    if (auto q = find_quoted_reply(v)) b = q->draft_end;
    bool signature_bounded = false;
    if (auto s = find_signature_line(v)) {
        if (*s <= b) {
            b = *s;
            signature_bounded = true;
        } else if (is_blank(v.substr(b, *s - b))) {
            signature_bounded = true;
        }
    }
    auto cut_at_b = [&]() -> std::optional<RewriteSlice> {
        auto s = split_at_caret(v, b);
        if (!s || contains_text(s->text, "\xEF\xBF\xBC")) return std::nullopt;
        return s;
    };
    const bool above_multiline = contains_text(text::trim_ws(v.substr(0, b)), "\n");
    const auto c = known_caret(f);
    if (!c) {
        if (signature_bounded || !above_multiline) return cut_at_b();
        return std::nullopt;
    }
    if (*c == 0) {
        if (caret_line_is_blank(v, 0)) return std::nullopt;
        if (!signature_bounded && above_multiline) return std::nullopt;
        return cut_at_b();
    }
    if (caret_line_is_blank(v, *c) || (b < v.size() && b <= *c)) {
        if (*c <= b && is_blank(v.substr(*c, b - *c))) return cut_at_b();
        return std::nullopt;
    }
    auto s = split_at_caret(v, line_end(v, *c));
    if (!s || contains_text(s->text, "\xEF\xBF\xBC")) return std::nullopt;
    s->caret_chars = count_utf8_chars(v.substr(0, *c));
    return s;
}

// In a chat program's composer an attachment or a mention pill stands in
// the text as U+FFFC (a toolkit's embedded object): the text between them
// that holds the caret (or the nearest, the one after it on a tie) is what
// the user is writing.
std::optional<RewriteSlice> messages_segment(const FocusedField& f) {
    if (!text::is_chat_program(f.app)) return std::nullopt;
    const std::string_view v = f.value;
    static constexpr std::string_view kObject = "\xEF\xBF\xBC";
    if (v.find(kObject) == std::string_view::npos) return std::nullopt;
    const std::size_t caret = std::min(known_caret(f).value_or(v.size()), v.size());
    std::optional<std::pair<std::size_t, std::size_t>> best;
    std::size_t best_distance = 0;
    bool best_after = false;
    for (std::size_t start = 0; start <= v.size();) {
        const auto obj = v.find(kObject, start);
        const std::size_t end = obj == std::string_view::npos ? v.size() : obj;
        if (!is_blank(v.substr(start, end - start))) {
            if (start <= caret && caret <= end) {
                best = {start, end};
                break;
            }
            const bool after = start > caret;
            const std::size_t d = after ? start - caret : caret - end;
            if (!best || d < best_distance || (d == best_distance && after && !best_after)) {
                best = {start, end};
                best_distance = d;
                best_after = after;
            }
        }
        if (obj == std::string_view::npos) break;
        start = obj + kObject.size();
    }
    if (!best) return std::nullopt;
    const auto [b, e] = *best;
    const std::size_t c = std::clamp(caret, b, e);
    return cut(v, b, e, count_utf8_chars(v.substr(b, c - b)), SliceKind::Whole);
}

}  // namespace

std::string_view slice_kind_name(SliceKind k) {
    switch (k) {
        case SliceKind::Selection: return "selection";
        case SliceKind::Paragraph: return "paragraph";
        case SliceKind::Insert: return "insert";
        case SliceKind::Prompt: return "prompt";
        case SliceKind::Whole: return "whole";
        case SliceKind::Draft: return "draft";
    }
    return "whole";
}

RewriteSlice whole_field_slice(const FocusedField& f) {
    RewriteSlice s;
    s.text = f.value;
    s.len_utf16 = text::utf16_len(f.value);
    s.kind = SliceKind::Whole;
    const std::string_view v = f.value;
    if (f.selection_offset && f.selection_length && *f.selection_length > 0) {
        const auto off = std::max<std::int64_t>(*f.selection_offset, 0);
        s.caret_chars = chars_before_utf16(v, true, off + *f.selection_length);
    } else if (f.selection_offset) {
        s.caret_chars = chars_before_utf16(v, true, *f.selection_offset);
    } else if (surface::is_messages_textbox(f.app, f.role) ||
               (!contains_text(text::trim_ws(v), "\n") && is_mail_body_field(f))) {
        s.caret_chars = count_utf8_chars(v);
    }
    return s;
}

RewriteSlice mail_body_edit_slice(const FocusedField& f) {
    const RewriteSlice whole = whole_field_slice(f);
    const std::string_view v = f.value;
    const std::size_t k = text::truncate_chars(v, whole.caret_chars).size();
    std::size_t x = v.size();
    if (const auto q = find_quoted_reply(v)) {
        x = q->draft_end;
        if (f.selection_offset && k != x)
            slice_log().info("inline rewrite: edit-mode caret at char {} of a {}-char email body disagrees with the "
                        "quoted-reply boundary \xE2\x80\x94 splitting at the boundary ({} bytes) instead",
                        whole.caret_chars, count_utf8_chars(v), x);
    } else if (f.selection_offset && is_blank(v.substr(0, k))) {
        // The caret at the top of a body whose text is all below it.
        x = k;
    }
    RewriteSlice s;
    s.text = std::string(v.substr(0, x));
    s.after = std::string(v.substr(x));
    s.caret_chars = count_utf8_chars(s.text);
    s.len_utf16 = text::utf16_len(s.text);
    s.kind = SliceKind::Whole;
    return s;
}

bool caret_near_end(const FocusedField& f) {
    if (f.value.empty()) return false;
    if (!f.selection_offset) return true;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*f.selection_offset, 0)) + 2 >= text::utf16_len(f.value);
}

bool mentions_selection(std::string_view instruction) {
    static constexpr std::array<std::string_view, 22> kWords{
        "selected",     "the selection", "my selection", "this selection", "highlighted", "underlined",
        "marked text",  "markerade",     "markeringen",  "understrukna",   "selezionat",  "sottolineat",
        "evidenziat",   "ausgew\xC3\xA4hlt", "markierte", "unterstrichen", "la s\xC3\xA9lection", "surlign\xC3\xA9",
        "soulign\xC3\xA9", "seleccionad", "subrayad", "resaltad"};
    const std::string lower = text::to_lower(instruction);
    for (auto w : kWords)
        if (lower.find(w) != std::string::npos) return true;
    return false;
}

RewriteSlice docs_insert_slice(const FocusedField& f, RewriteSlice s) {
    if (!is_google_docs_target(f.url, f.window_title) || s.kind != SliceKind::Insert) return s;
    s.before.clear();
    s.after.clear();
    s.caret_chars = 0;
    s.len_utf16 = 0;
    return s;
}

RewriteSlice dictated_text_slice(const FocusedField& f, std::string_view transcript) {
    const std::string_view v = f.value;
    const std::uint64_t units = text::utf16_len(v);
    const std::uint64_t caret =
        f.selection_offset ? std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(*f.selection_offset, 0)), units)
                           : units;
    const std::uint64_t selected =
        f.selection_length ? static_cast<std::uint64_t>(std::max<std::int64_t>(*f.selection_length, 0)) : 0;
    const std::uint64_t end = std::min(units, caret + std::min(selected, units));
    FocusedField g = f;
    g.value = std::string(v.substr(0, text::utf16_to_byte_offset(v, caret)));
    g.value += transcript;
    g.value += v.substr(text::utf16_to_byte_offset(v, end));
    const std::uint64_t after = caret + text::utf16_len(transcript);
    g.selection_offset = static_cast<std::int64_t>(std::min<std::uint64_t>(after, INT64_MAX));
    g.selection_length = 0;
    g.selected_text.clear();
    return docs_insert_slice(g, choose_slice(g));
}

std::optional<std::uint64_t> chars_within_limit(std::string_view text, std::size_t bound, std::size_t n) {
    if (n > bound) return std::nullopt;
    return count_utf8_chars(text.substr(0, std::min(n, text.size())));
}

bool range_covers_text(std::string_view text, std::size_t start, std::size_t end) {
    start = std::min(start, text.size());
    return is_blank(text.substr(0, start)) && is_blank(text.substr(std::min(std::max(end, start), text.size())));
}

std::size_t line_end(std::string_view text, std::size_t at) {
    if (at >= text.size()) return text.size();
    const auto lf = text.find('\n', at);
    return lf == std::string_view::npos ? text.size() : lf;
}

std::size_t word_end(std::string_view text, std::size_t at) {
    std::size_t pos = std::min(at, text.size());
    while (pos < text.size()) {
        std::size_t next = pos;
        if (text::is_white_space(text::next_code_point(text, next))) return pos;
        pos = next;
    }
    return text.size();
}

std::optional<std::size_t> shared_prompt_prefix(std::string_view a, std::string_view b) {
    std::optional<std::size_t> after_space;
    std::size_t pa = 0, pb = 0;
    while (pa < a.size() && pb < b.size()) {
        std::size_t na = pa, nb = pb;
        const char32_t ca = text::next_code_point(a, na);
        const char32_t cb = text::next_code_point(b, nb);
        // Equal characters are equal bytes: a byte that is no character
        // matches only the same byte.
        if (ca != cb || a.substr(pa, na - pa) != b.substr(pb, nb - pb)) break;
        if (ca == U' ') after_space = na;
        pa = na;
        pb = nb;
    }
    return after_space;
}

std::uint64_t chars_before_utf16(std::string_view text, bool known, std::int64_t utf16) {
    if (!known || utf16 < 0) return 0;
    return count_utf8_chars(text.substr(0, byte_of(text, utf16)));
}

bool caret_line_is_blank(std::string_view value, std::size_t caret) {
    const auto [start, end] = line_around(value, caret);
    return is_blank(value.substr(start, end - start));
}

std::optional<std::size_t> find_signature_line(std::string_view v, std::size_t limit) {
    std::size_t pos = 0;
    while (pos <= v.size() && (pos == 0 ? 0 : pos - 1) <= limit) {
        const auto lf = v.find('\n', pos);
        const auto line = v.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        if (text::trim_ws_end(line) == "--") return pos == 0 ? 0 : pos - 1;
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return std::nullopt;
}

std::optional<RewriteSlice> split_at_caret(std::string_view value, std::size_t n) {
    n = std::min(n, value.size());
    if (n == 0 || blank_or_invisible(value.substr(0, n))) return std::nullopt;
    RewriteSlice s = cut(value, 0, n, count_utf8_chars(value.substr(0, n)), SliceKind::Draft);
    return s;
}

std::optional<RewriteSlice> paragraph_at_caret(const FocusedField& f) {
    const auto c = known_caret(f);
    const std::string_view v = f.value;
    if (!c || v.empty()) return std::nullopt;
    if (caret_line_is_blank(v, *c)) return insert_at(v, *c);
    std::size_t start = 0;
    for (std::size_t at = v.find("\n\n"); at != std::string_view::npos && at + 2 <= *c; at = v.find("\n\n", at + 1))
        start = at + 2;
    const auto sep = v.find("\n\n", *c);
    const std::size_t end = sep == std::string_view::npos ? v.size() : sep;
    if (range_covers_text(v, start, end)) return std::nullopt;
    const auto paragraph = v.substr(start, end - start);
    if (*c == start && over_chars(paragraph, 2000)) {
        slice_log().info("cursor_paragraph_selection: paragraph too large at cursor-start ({} chars) — downgrading to Insert",
                         count_utf8_chars(paragraph));
        return insert_at(v, *c);
    }
    return cut(v, start, end, count_utf8_chars(v.substr(start, *c - start)), SliceKind::Paragraph);
}

namespace {

// A message box of a chat: a messaging program's or page's, or a box
// labelled for writing a message.
bool is_chat_box(const FocusedField& f) {
    return surface::is_messaging_surface(f) || surface::has_write_message_label(f.aria_label) ||
           surface::is_discord_composer(f.app, f.role, f.aria_label, f.url, f.window_title);
}

// The line around the caret, or an insertion on a blank caret line; none
// when the line is all the text there is.
std::optional<RewriteSlice> line_at_caret(const FocusedField& f) {
    const auto c = known_caret(f);
    const std::string_view v = f.value;
    if (!c || v.empty()) return std::nullopt;
    if (caret_line_is_blank(v, *c)) return insert_at(v, *c);
    const auto [start, end] = line_around(v, *c);
    if (range_covers_text(v, start, end)) return std::nullopt;
    const auto line = v.substr(start, end - start);
    if (*c == start && over_chars(line, 2000)) return insert_at(v, *c);
    return cut(v, start, end, count_utf8_chars(v.substr(start, *c - start)), SliceKind::Paragraph);
}

}  // namespace

RewriteSlice choose_slice(const FocusedField& f) {
    const std::string_view v = f.value;
    bool skip_terminal = false;
    // 1. Highlighted text.
    if (!f.selected_text.empty()) {
        std::optional<RewriteSlice> sel;
        if (f.selection_offset && f.selection_length && *f.selection_offset >= 0 && *f.selection_length > 0) {
            const auto off = static_cast<std::size_t>(*f.selection_offset);
            const auto end = off + static_cast<std::size_t>(*f.selection_length);
            const auto b0 = text::utf16_to_byte_offset(v, off);
            const auto b1 = text::utf16_to_byte_offset(v, end);
            if (text::byte_to_utf16_offset(v, b0) == off && text::byte_to_utf16_offset(v, b1) == end) {
                sel = cut(v, b0, b1, 0, SliceKind::Selection);
                sel->start_utf16 = off;
                sel->len_utf16 = static_cast<std::uint64_t>(*f.selection_length);
            }
        }
        if (!sel)
            if (auto at = v.find(f.selected_text); at != std::string_view::npos)
                sel = cut(v, at, at + f.selected_text.size(), 0, SliceKind::Selection);
        if (sel) {
            if (range_covers_text(v, sel->before.size(), v.size() - sel->after.size())) return whole_field_slice(f);
            return *sel;
        }
        if (f.pid == 0 || f.keyboard_only || is_mail_body_field(f)) {
            RewriteSlice s;
            s.text = f.selected_text;
            s.len_utf16 = text::utf16_len(f.selected_text);
            s.kind = SliceKind::Selection;
            return s;
        }
        skip_terminal = true;
    }
    // 2. The command after a terminal's prompt.
    if (!skip_terminal && f.selected_text.empty() && is_terminal_app(f.app))
        if (auto s = terminal_command(f)) return *s;
    // 3. A message with attachments: the piece of text around the caret.
    if (auto s = messages_segment(f)) return *s;
    // 4. Surfaces that always take the whole field.
    if ((surface::is_linkedin_surface(f.url, f.window_title) &&
         !surface::is_linkedin_message_box(f.url, f.window_title, f.role, f.aria_label)) ||
        surface::is_notion_mail(f.app, f.url, f.window_title))
        return whole_field_slice(f);
    const bool mail = is_mail_body_field(f);
    // 5. The mail draft above the quoted message.
    if (mail && is_blank(f.selected_text) && !f.caret_above_body)
        if (auto s = mail_draft(f)) return *s;
    // 6. The paragraph at the caret; in a chat box, the line at the caret:
    // its lines are made with Shift+Enter (Enter sends), each a paragraph
    // to the user.
    // A page's editor whose paragraphs are blocks of their own shows one
    // line break between them: its line at the caret is the paragraph.
    if (caret_inside(f)) {
        if (!mail && (is_chat_box(f) || f.lines_are_blocks))
            if (auto s = line_at_caret(f)) return *s;
        if (auto s = paragraph_at_caret(f)) return *s;
    }
    // 7. A reply below a blank or instruction-only draft.
    if (mail && !v.empty())
        if (auto q = find_quoted_reply(v); q && !is_blank(v.substr(q->quote_start))) {
            const auto above = v.substr(0, q->draft_end);
            if (is_blank(above)) return insert_at(v, q->draft_end);
            if (looks_like_instruction(above))
                return cut(v, 0, q->draft_end, count_utf8_chars(above), SliceKind::Paragraph);
        }
    // 8. A long mail body without a caret: insert at the top.
    if (mail && !is_blank(v) && !caret_inside(f) && (count_utf8_chars(v) > 99 || contains_text(v, "\n\n")) &&
        !looks_like_instruction(v))
        return *top_insert_slice(v);
    // 9. The last choices.
    if (auto s = paragraph_at_caret(f)) return *s;
    if (surface::has_instruction_paragraph(f)) return whole_field_slice(f);
    const bool desktop_mail = is_desktop_mail_app(f.app) &&
                              (text::iequals_ascii(f.role, "document web") || text::iequals_ascii(f.role, "textarea"));
    if (desktop_mail || is_outlook_body_field(f) ||
        surface::is_thunderbird_compose(f)) {
        if (auto s = line_block_at_caret(f)) return *s;
        if (auto s = top_insert_slice(v)) return *s;
    }
    return whole_field_slice(f);
}

std::string mail_body_to_cursor(const FocusedField& f, const RewriteSlice& s, std::string_view fallback) {
    if (s.kind == SliceKind::Whole && is_mail_body_field(f) && s.caret_chars > 0 &&
        s.caret_chars < count_utf8_chars(s.text)) {
        const auto up_to_caret = text::trim_ws(text::truncate_chars(s.text, s.caret_chars));
        if (!up_to_caret.empty()) return std::string(up_to_caret);
    }
    return std::string(fallback);
}

// Edit mode asks what the prompt's draft reading asks: one rule for both.
std::optional<std::string> inline_command_with_body(std::string_view t) { return split_instruction_in_draft(t); }

int slice_hold(const FocusedField& f, const RewriteSlice& s, bool command_given) {
    const bool mail = is_mail_body_field(f);
    if (command_given) return inline_command_with_body(mail_body_to_cursor(f, s, s.text)) ? -1 : -2;
    if (is_blank(s.text)) return -2;
    if (mail) {
        if (s.kind != SliceKind::Draft) return -2;
        return (f.selection_offset && *f.selection_offset >= 0 &&
                s.start_utf16 + s.len_utf16 < static_cast<std::uint64_t>(*f.selection_offset))
                   ? 2
                   : 0;
    }
    if ((s.kind == SliceKind::Paragraph || s.kind == SliceKind::Whole) && is_blank(s.before)) {
        const auto t = text::trim_ws(s.text);
        const auto lf = t.find('\n');
        if (lf != std::string_view::npos && !is_blank(t.substr(0, lf)) && allows_whole_text_rewrite(f, s.text)) return 0;
    }
    return -2;
}

std::optional<CommandTarget> resolve_command_target(const FocusedField& f, const RewriteSlice& s) {
    const bool mail = is_mail_body_field(f);
    const auto parsed = parse_command_prefix(text::trim_ws(s.text));
    if (parsed.found) {
        if (s.kind != SliceKind::Paragraph || !allows_whole_text_rewrite(f, s.before + s.text) || is_blank(s.before) ||
            (mail && find_quoted_reply(s.before)) || s.start_utf16 != text::utf16_len(s.before) ||
            parsed.instruction.empty())
            return std::nullopt;
        RewriteSlice t;
        t.text = s.before + s.text;
        t.after = s.after;
        t.caret_chars = count_utf8_chars(s.before) + s.caret_chars;
        t.len_utf16 = text::utf16_len(t.text);
        t.kind = SliceKind::Paragraph;
        return CommandTarget{std::move(t), parsed.instruction, "draft"};
    }
    if (s.kind == SliceKind::Selection || (s.kind == SliceKind::Whole && !is_blank(f.selected_text))) {
        auto c = split_inline_command(s.text, mail);
        if (!c) return std::nullopt;
        return CommandTarget{s, std::move(c->instruction), "highlight"};
    }
    auto c = split_inline_command(f.value, mail);
    if (!c) return std::nullopt;
    const std::string_view v = f.value;
    std::size_t start = c->start;
    std::string scope = "line";
    if (!is_blank(v.substr(0, c->start)) && allows_whole_text_rewrite(f, v.substr(0, c->end))) {
        start = 0;
        scope = "draft";
    }
    RewriteSlice t = cut(v, start, c->end, 0, SliceKind::Paragraph);
    t.caret_chars = count_utf8_chars(t.text);
    return CommandTarget{std::move(t), std::move(c->instruction), std::move(scope)};
}

Widened widen_slice_to_top(const FocusedField& f, const RewriteSlice& s, bool command_given) {
    if (command_given) return {s, slice_hold(f, s, true)};
    if (s.kind == SliceKind::Paragraph && !is_blank(s.before) && !is_mail_body_field(f) &&
        s.start_utf16 == text::utf16_len(s.before) && s.before + s.text + s.after == f.value &&
        allows_whole_text_rewrite(f, s.before + s.text)) {
        RewriteSlice w;
        w.text = s.before + s.text;
        w.after = s.after;
        w.caret_chars = count_utf8_chars(s.before) + s.caret_chars;
        w.len_utf16 = text::utf16_len(w.text);
        w.kind = SliceKind::Paragraph;
        const int hold = slice_hold(f, w, false);
        if (hold == -2) return {s, -2};
        return {std::move(w), 1};
    }
    return {s, slice_hold(f, s, false)};
}

}  // namespace tarnwick::gui::inline_rewrite
