#include "daemon/inline/write.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.h"

#include "daemon/inline/cancel.h"
#include "daemon/inline/clipboard_ops.h"
#include "daemon/inline/deliver.h"
#include "daemon/inline/focus_guard.h"
#include "daemon/inline/inline_text.h"
#include "daemon/inline/keys.h"
#include "daemon/inline/process.h"
#include "daemon/a11y/a11y.h"
#include "platform/automation.h"

namespace tarnwick::inline_windows {

namespace pf = tarnwick::platform;
using namespace std::chrono_literals;

#define IW_TRY(expr)                                              \
    do {                                                          \
        if (auto iw_r_ = (expr); !iw_r_) return std::unexpected(iw_r_.error()); \
    } while (0)

namespace {

std::shared_ptr<const pf::Services> need(Runtime& rt) {
    auto s = rt.services();
    return (s && s->automation && s->input && s->clipboard && s->desktop) ? s : nullptr;
}

IResult<void> press(const pf::Services& s, const keys::Records& r) {
    if (auto ok = keys::send(*s.input, r); !ok) return platform_error(ok.error());
    return {};
}

IResult<pf::ElementPtr> focused(const pf::Services& s, std::shared_ptr<pf::Automation>& keep) {
    auto c = a11y::create_automation(*s.automation);
    if (!c) return platform_error(c.error());
    keep = *c;
    auto f = keep->focused_element();
    if (!f) return platform_error(f.error());
    if (!*f) return state_error("no focused element");
    return *f;
}

// Pastes after one more focus check right before Ctrl+V.
IResult<void> paste_and_restore(Runtime& rt, std::string_view text, const std::optional<std::string>& html,
                                std::uint64_t extra, std::int32_t expected_pid, std::int32_t frontmost_guard_pid) {
    auto snap = clip::paste_text(rt, text, html, extra, clip::FieldWatch::none,
                                 [&] { return focus_guard::check(rt, expected_pid, frontmost_guard_pid); });
    if (!snap) {
        if (snap.error().kind.empty()) return plain_error("failed to write clipboard");
        return std::unexpected(snap.error());
    }
    // The user's clipboard comes back on its own shortly after the key.
    return {};
}

constexpr std::string_view kSelectionUnverified =
    "inline deliver: the draft changed while the rewrite was running, so the result is on your clipboard, paste it "
    "where you want it";

// The keys' selection held other text than was read, and not the text as
// read with more typed around it: nothing says the user typed.
constexpr std::string_view kSelectionDiffers =
    "inline deliver: the text the keys selected was not the text that was read, so the result is on your clipboard, "
    "paste it where you want it";

// Text as the check of a copied selection compares it: a page's editor
// copies its paragraphs with a blank line between them where its
// accessible text has one line break (and its line ends as CR LF), and
// Gecko's accessible text pads each character outside the BMP. A run of
// line breaks is one break, line breaks at the ends are none; every other
// character counts, so words typed meanwhile still differ.
std::string as_compared(std::string_view s) {
    const std::string t = text::strip_astral_padding(inline_text::without_cr(s));
    std::string out;
    bool newline = false;
    for (char c : t) {
        if (c == '\n') {
            newline = true;
            continue;
        }
        if (newline && !out.empty()) out += '\n';
        newline = false;
        out += c;
    }
    return out;
}

// Whether the keys' selection reads as the text as read with words typed
// after the caret: the same number of characters back from a caret that
// moved on with the typing selects the text as read less its first few
// characters, then what was typed (or, a selection made before the words
// came, the text with them). A user types some 200 characters at most
// while a rewrite runs.
bool typed_on(std::string_view copied, const std::string& want) {
    const std::string got = as_compared(copied);
    if (got.find(want) != std::string::npos) return true;
    std::size_t pos = 0;
    for (int typed = 1; typed <= 200 && pos < want.size(); ++typed) {
        (void)text::next_code_point(want, pos);
        if (pos < want.size() && got.starts_with(std::string_view(want).substr(pos))) return true;
    }
    return false;
}

constexpr std::string_view kFieldUnchecked =
    "inline deliver: the field's text could not be read to check it, so the result is on your clipboard, paste it "
    "where you want it";

constexpr std::string_view kAcrossAbiWordParagraphs =
    "inline deliver: AbiWord's document would lose the tables, lists or formatting between its paragraphs, so the "
    "result is on your clipboard, paste it where you want it";

// AbiWord's document keeps its tables, lists and the formatting of its
// paragraphs in the breaks between them, and the keys' plain paste over a
// selection across a break takes them away (a table's cells became plain
// paragraphs, a list lost its bullets). The paragraphs the rewrite left as
// they were are not selected: the keys select back from the end only as
// far as the text changed. The part of `want` and `with` to select and
// paste, or none when that part still spans a break.
struct Span {
    std::string want, with;
};
std::optional<Span> abiword_span(const std::string& want, const std::string& with) {
    const std::string w = inline_text::without_cr(want), n = inline_text::without_cr(with);
    std::size_t same = 0;
    while (same < w.size() && same < n.size() && w[same] == n[same]) ++same;
    // From the line after the last break the two texts share.
    const std::size_t nl = same == 0 ? std::string::npos : w.rfind('\n', same - 1);
    const std::size_t from = nl == std::string::npos ? 0 : nl + 1;
    Span out{w.substr(from), n.substr(from)};
    if (out.want.find('\n') != std::string::npos) return std::nullopt;
    return out;
}

// A copy given up on can still be answered once the result is on the
// clipboard for the user: a busy program works through the selecting keys
// and the copy after the wait. That answer (the keys' selection, which the
// user never copied) is taken off again when it comes, and the result is
// what the clipboard holds for the user's paste.
void keep_result_over_a_late_copy(Runtime& rt, const pf::Services& s, const WriteRequest& r, std::string_view asked) {
    LateCopyGuard g;
    g.user = clip::save(*s.clipboard);
    if (!g.user.readable) return;
    g.pid = r.expected_pid;
    if (s.desktop)
        if (auto fg = s.desktop->foreground_window(); fg && *fg != pf::no_window)
            g.pid = static_cast<std::int32_t>(s.desktop->window_process_id(*fg));
    if (g.pid == 0) return;
    g.outstanding = 1;
    g.texts.push_back(inline_text::without_cr(asked));
    g.sequence = s.clipboard->sequence_number();
    g.until = rt.mono() + clip::late_copy_watch;
    rt.guard_late_copies(std::move(g));
}

// The clearing keys' text selected with keys, checked and pasted over: the
// keys that would delete it select it instead, the selection is copied,
// and only a selection that holds exactly the text as read is replaced.
// Anything else leaves the field's text as it is and the result on the
// clipboard.
IResult<void> select_checked_and_paste(Runtime& rt, const pf::Services& s, const WriteRequest& given) {
    WriteRequest r = given;
    if (!r.selection_in_place && r.expect_selection && r.expected_pid > 0 &&
        app_name_for_pid(*s.desktop, r.expected_pid) == "abiword") {
        // Keys that select to the start or all of it select what they
        // select: across a break, nothing is.
        const bool whole = r.cmd_shift_up_select_first || r.pre_clear;
        const std::string as_read = inline_text::without_cr(*r.expect_selection);
        const auto span = whole ? (as_read.find('\n') == std::string::npos
                                       ? std::optional<Span>(Span{as_read, inline_text::without_cr(r.replace_with)})
                                       : std::nullopt)
                                : abiword_span(*r.expect_selection, r.replace_with);
        if (!span) {
            ilog().info("inline type: AbiWord's keys would select across a paragraph break; nothing is selected");
            const std::optional<std::string> html = r.html.empty() ? std::nullopt : std::optional<std::string>(r.html);
            if (!clip::write_text_and_html(*s.clipboard, html, r.replace_with))
                return plain_error("inline deliver: the clipboard could not hold the result");
            return typed_error("field_lost", std::string(kAcrossAbiWordParagraphs), std::string("structure_outside_span"));
        }
        if (!whole && span->want.size() != as_read.size()) {
            ilog().info("inline type: AbiWord: only the changed last {} chars are selected and replaced",
                        text::char_count(span->want));
            r.expect_selection = span->want;
            r.replace_with = span->with;
            r.html.clear();
        }
    }
    const std::string& want = *r.expect_selection;
    const std::string plain_want = as_compared(want);
    const auto keep_on_clipboard = [&](const char* detail, std::string_view why = kSelectionUnverified) -> IResult<void> {
        const std::optional<std::string> html =
            given.html.empty() ? std::nullopt : std::optional<std::string>(given.html);
        if (!clip::write_text_and_html(*s.clipboard, html, given.replace_with))
            return plain_error("inline deliver: the selection could not be checked and the clipboard could not hold "
                               "the result");
        return typed_error("field_lost", std::string(why), std::string(detail));
    };
    // Nothing of the field was read to check the keys' selection against
    // (a slow program read as blank): no key is sent, and the user is not
    // told they typed.
    if (text::trim_ws(want).empty()) return keep_on_clipboard("selection_expected_empty", kFieldUnchecked);
    // The caret goes to the end of the text as planned (a span kept only
    // its end), from where the keys select back.
    const std::string& planned = *given.expect_selection;
    const std::size_t forward = std::min<std::uint64_t>(r.forward_delete_count, text::char_count(planned));
    const std::u32string w = text::to_u32(planned);
    const std::string after_caret = text::from_u32(std::u32string_view(w).substr(w.size() - forward));
    for (std::uint64_t i = 0; i < r.left_arrow_count; ++i) IW_TRY(press(s, keys::tap(pf::Key::left)));
    if (forward > 0)
        IW_TRY(press(s, keys::repeat_with_modifiers({}, pf::Key::right, text::grapheme_count(after_caret))));
    // The user's own selection is checked as it stands: no key moves it.
    if (!r.selection_in_place) {
        if (r.cmd_shift_up_select_first) IW_TRY(press(s, keys::select_to_start()));
        else if (r.pre_clear) IW_TRY(press(s, keys::ctrl_chord(pf::Key::a)));
        else IW_TRY(press(s, keys::repeat_with_modifiers({pf::Key::shift}, pf::Key::left, text::grapheme_count(want))));
        rt.sleep(30ms);
    }
    const ClipboardSave saved = clip::save(*s.clipboard);
    std::optional<std::string> copied;
    // The copy comes once the program has worked through the selecting keys
    // sent before it, which a busy browser took more than a second for: a
    // copy given up on too early landed later, over the result this path
    // had just put on the clipboard for the user, and left the keys'
    // selection in the field. The wait ends at the copy; only keys that
    // selected nothing make it wait out the whole patience.
    if (saved.readable) copied = clip::copy_selection_any_length(rt, saved, 4000ms);
    if (!copied || as_compared(*copied) != plain_want) {
        if (copied)
            ilog().warn("inline type: the keys selected {} chars, not the {} the delivery was planned on; the field "
                        "is left as it is",
                        text::char_count(*copied), text::char_count(want));
        else
            ilog().warn("inline type: the keys' selection was not copied in time; the field is left as it is");
        // The keys' selection goes; the text stays. A selection the user
        // made is theirs, and stays as they left it. A program that has not
        // answered the copy still takes the arrow after the keys that
        // select, in their order: left behind, that selection (in a mail
        // composer the whole message) would go with the user's next key or
        // their paste of the result.
        if ((!copied || !copied->empty()) && !r.selection_in_place) (void)press(s, keys::tap(pf::Key::right));
        // No copy of the keys' selection checked nothing: a busy program may
        // still be working through the keys, and the user is not told they
        // typed. (With the user's own selection, no copy means it is gone.)
        if (saved.readable && !copied && !r.selection_in_place) {
            auto kept = keep_on_clipboard("selection_unanswered", kFieldUnchecked);
            if (!kept && kept.error().kind == "field_lost") keep_result_over_a_late_copy(rt, s, r, want);
            return kept;
        }
        return keep_on_clipboard(saved.readable ? "selection_mismatch" : "clipboard_unreadable",
                                 !saved.readable || r.selection_in_place || !copied || typed_on(*copied, plain_want)
                                     ? kSelectionUnverified
                                     : kSelectionDiffers);
    }
    // A code editor copies the caret's whole line, line break and all, when
    // nothing is selected (Monaco, whose text the tree does not show): such
    // a copy reads as the selection it was taken for, and a paste over "the
    // selection" went in beside the line, reported as made. Where the user's
    // selection ends in a line break, one Shift+Left tells the two apart:
    // it takes one character off a selection, and selects that one
    // character where nothing was selected. Shift+Right puts either back.
    if (r.selection_in_place && text::char_count(want) >= 3 && inline_text::without_cr(want).ends_with('\n')) {
        IW_TRY(press(s, keys::repeat_with_modifiers({pf::Key::shift}, pf::Key::left, 1)));
        rt.sleep(30ms);
        const auto probe = clip::copy_selection_any_length(rt, saved, 2000ms);
        IW_TRY(press(s, keys::repeat_with_modifiers({pf::Key::shift}, pf::Key::right, 1)));
        rt.sleep(30ms);
        if (!probe || text::char_count(inline_text::without_cr(*probe)) <= 1) {
            ilog().warn("inline type: the copy of the selection was the editor's copy of its line with nothing "
                        "selected ({}); the field is left as it is",
                        probe ? "one character after Shift+Left" : "no copy after Shift+Left");
            return keep_on_clipboard("selection_none",
                                     "inline deliver: the text box copies its whole line when nothing is selected, so "
                                     "what was selected could not be told, and the result is on your clipboard, paste "
                                     "it where you want it");
        }
    }
    // The paste over the checked selection, judged as every paste at the
    // caret is: a field that does not take it leaves the result on the
    // clipboard and says so.
    WriteRequest paste;
    paste.text = r.replace_with;
    paste.html = r.html;
    paste.expected_pid = r.expected_pid;
    paste.frontmost_guard_pid = r.frontmost_guard_pid;
    paste.ignore_cancel = r.ignore_cancel;
    return paste_at_cursor(rt, paste);
}

// The services of a session that lets no program type or paste (Wayland):
// the tree and the desktop, without key injection or a clipboard. None when
// the session has keys and a clipboard (the paths below use them) or lacks
// the tree.
std::shared_ptr<const pf::Services> keyless(Runtime& rt) {
    auto s = rt.services();
    if (!s || !s->automation || !s->desktop) return nullptr;
    return (s->input && s->clipboard) ? nullptr : s;
}

// Text at the caret (over the selection) through the field's own editing of
// its text, where no key and no paste can reach it: the field is read back
// and must hold exactly its old text with the new text in place. A field
// that answers the edit with success and keeps its text (a browser's text
// area does) is a failure told as one, never a delivery.
IResult<void> insert_without_keys(Runtime& rt, const pf::Services& s, const WriteRequest& r, std::string_view stage) {
    constexpr std::string_view kNoWayIn =
        "the text box offers no way to write its text, and this desktop lets no program type or paste into it; "
        "the text box keeps its own text";
    IW_TRY(focus_guard::check_or_refocus(rt, r.expected_pid, r.frontmost_guard_pid));
    if (!r.ignore_cancel) IW_TRY(inline_cancel::check(rt, "before write"));
    std::shared_ptr<pf::Automation> client;
    auto f = focused(s, client);
    if (!f) return std::unexpected(f.error());
    pf::Element& e = **f;
    if (auto editable = e.has_capability(pf::Capability::editable_text); !editable || !*editable)
        return typed_error("field_lost", std::string(kNoWayIn), std::string("no_editable_text"));
    auto tp = e.text_interface();
    if (!tp || !*tp) return typed_error("field_lost", std::string(kNoWayIn), std::string("no_text"));
    auto doc = (*tp)->document_range();
    auto sel = (*tp)->selection();
    if (!doc || !*doc || !sel || sel->empty() || !sel->front())
        return typed_error("field_lost", std::string(kNoWayIn), std::string("caret_unknown"));
    pf::TextRange& range = *sel->front();
    // Where the caret stands: the text before it, and what it selects.
    auto before_caret = (*doc)->clone();
    if (!before_caret || !*before_caret ||
        !(*before_caret)->move_endpoint_by_range(pf::Endpoint::end, range, pf::Endpoint::start))
        return typed_error("field_lost", std::string(kNoWayIn), std::string("caret_unknown"));
    const auto prefix = (*before_caret)->text(-1);
    const auto selected = range.text(-1);
    const std::string before = a11y::read_element_text(e, 2147483647);
    if (!prefix || !selected || !before.starts_with(*prefix + *selected))
        return typed_error("field_lost",
                           std::string("the caret of the text box could not be placed in its text, so nothing was "
                                       "written; the text box keeps its own text"),
                           std::string("caret_unverified"));
    const std::string expected = *prefix + r.text + before.substr(prefix->size() + selected->size());
    const auto edited = range.replace_text(r.text);
    std::string now = a11y::read_element_text(e, 2147483647);
    // A field may show its edit a moment late (an accessibility cache).
    for (auto pause : {20ms, 40ms, 80ms, 160ms}) {
        if (inline_text::without_cr(now) == inline_text::without_cr(expected) || !edited) break;
        rt.sleep(pause);
        now = a11y::read_element_text(e, 2147483647);
    }
    if (inline_text::without_cr(now) == inline_text::without_cr(expected)) {
        ilog().info("{}: the field took the text through its editable text (inserted_chars={})", stage,
                    text::char_count(r.text));
        return {};
    }
    if (inline_text::without_cr(now) == inline_text::without_cr(before)) {
        ilog().warn("{}: the field did not take the text through its editable text ({}); it keeps its text", stage,
                    edited ? "it answered success and changed nothing" : edited.error().message());
        return typed_error("field_lost",
                           std::string("the text box did not take the text through its accessibility interface, and "
                                       "this desktop lets no program type or paste into it; the text box keeps its "
                                       "own text"),
                           std::string("ax_edit_unchanged"));
    }
    ilog().warn("{}: the field reads {} chars after the edit, neither the {} it had nor the {} asked", stage,
                text::char_count(now), text::char_count(before), text::char_count(expected));
    return typed_error("field_lost",
                       std::string("the text box changed in another way than asked while the text went in: check "
                                   "its text"),
                       std::string("edit_partial"));
}

// A one-line field that reads as the start of the pasted text and nothing
// else took no more characters than that (a page's input whose maxlength
// its tree does not show): the rewrite is cut off and the old text gone.
// The old text goes back over the line, with the keys that select it sent
// only once the field was read as that start; the result then waits on the
// clipboard. None where the field holds anything else.
std::optional<IResult<void>> put_back_cut_off(Runtime& rt, const pf::Services& s, pf::Element& field,
                                              const std::string& before, const WriteRequest& r) {
    if (!a11y::is_one_line_field(field)) return std::nullopt;
    const std::string now = inline_text::without_cr(a11y::read_element_text(field, 2147483647));
    const std::string text = inline_text::without_cr(r.text);
    if (text::trim_ws(now).empty() || now.size() >= text.size() || !text.starts_with(now)) return std::nullopt;
    const std::size_t kept = text::char_count(now);
    ilog().warn("inline paste-at-cursor: the field took only the first {} of the {} characters; its text goes back",
                kept, text::char_count(text));
    const std::optional<std::string> html = r.html.empty() ? std::nullopt : std::optional<std::string>(r.html);
    const auto unrestored = [&]() -> IResult<void> {
        (void)clip::write_text_and_html(*s.clipboard, html, r.text);
        return typed_error("field_lost",
                           fmt::format("inline deliver: the text box takes no more than {} characters and kept only "
                                       "the start of the rewrite, and its text could not be put back, so check the text "
                                       "box; the result is on your clipboard, paste it where you want it",
                                       kept),
                           std::string("paste_cut_unrestored"));
    };
    if (!focus_guard::check_keystroke_target(rt, "inline put back", true)) return unrestored();
    if (inline_text::without_cr(a11y::read_element_text(field, 2147483647)) != now) return unrestored();
    if (!press(s, keys::ctrl_chord(pf::Key::a))) return unrestored();
    bool all = false;
    for (auto wait : {20ms, 40ms, 80ms, 160ms}) {
        rt.sleep(wait);
        if ((all = inline_text::without_cr(a11y::selection_text(field)) == now)) break;
    }
    if (!all) {
        (void)press(s, keys::tap(pf::Key::end));
        return unrestored();
    }
    auto snap = clip::paste_text(rt, before, std::nullopt, 0, clip::FieldWatch::by_caller,
                                 [&] { return focus_guard::check(rt, r.expected_pid, r.frontmost_guard_pid); });
    if (!snap) return unrestored();
    bool back = false;
    for (auto wait : {0ms, 40ms, 80ms, 160ms, 300ms, 500ms}) {
        if (wait.count()) rt.sleep(wait);
        if ((back = inline_text::without_cr(a11y::read_element_text(field, 2147483647)) ==
                    inline_text::without_cr(before)))
            break;
    }
    clip::restore_now(rt, *snap);
    if (!back) return unrestored();
    if (!clip::write_text_and_html(*s.clipboard, html, r.text))
        return typed_error("field_lost",
                           "inline paste-at-cursor: the text box took only the start of the result and the clipboard "
                           "could not hold it",
                           std::string("paste_cut"));
    return typed_error("field_lost",
                       fmt::format("inline deliver: the text box takes no more than {} characters and kept only the "
                                   "start of the rewrite, so it was put back as it was and the result is on your "
                                   "clipboard, paste it where you want it",
                                   kept),
                       std::string("paste_cut"));
}

}  // namespace

IResult<void> write_value(Runtime& rt, const WriteRequest& r) {
    // Setting a field's value needs no key and no clipboard.
    auto s = need(rt);
    if (!s) s = keyless(rt);
    if (!s) return state_error("inline field access is off: no desktop services");
    IW_TRY(focus_guard::check_or_refocus(rt, r.expected_pid, 0));
    IW_TRY(focus_guard::check_keystroke_target(rt, "inline write", false));
    std::shared_ptr<pf::Automation> client;
    auto f = focused(*s, client);
    if (!f) return std::unexpected(f.error());
    auto vp = (*f)->value_interface();
    if (!vp) return platform_error(vp.error());
    if (!*vp) return plain_error("element exposes no value pattern");
    if (auto ok = (*vp)->set_value(r.text); !ok) return platform_error(ok.error());
    return {};
}

IResult<void> type_burst(Runtime& rt, const WriteRequest& r) {
    auto s = need(rt);
    if (!s) return state_error("inline field access is off: no desktop services");
    inline_cancel::SyntheticInput bracket(rt);
    IW_TRY(focus_guard::check_or_refocus(rt, r.expected_pid, 0));
    IW_TRY(focus_guard::check_keystroke_target(rt, "inline type-burst", r.pre_clear));
    if (r.pre_clear) {
        IW_TRY(press(*s, keys::ctrl_chord(pf::Key::a)));
        rt.sleep(20ms);
        inline_cancel::note_synthetic_input(rt);
        IW_TRY(press(*s, keys::tap(pf::Key::delete_)));
        rt.sleep(20ms);
    }
    return press(*s, keys::type_text(r.text, keys::Newline::return_key));
}

IResult<void> type_paced(Runtime& rt, const WriteRequest& r) {
    // The user waits on these keys and on the program's copy of what they
    // select. A background walk of the same program (thousands of calls
    // its main thread answers one by one) left a busy Evolution no time for
    // the keys and the copy, and the rewrite ended on the clipboard: the
    // walks wait while this runs, as they do for a read.
    const pf::UrgentReads urgent;
    auto s = need(rt);
    if (!s) return state_error("inline field access is off: no desktop services");
    inline_cancel::SyntheticInput bracket(rt);
    IW_TRY(focus_guard::check_or_refocus(rt, r.expected_pid, r.frontmost_guard_pid));
    if (!r.ignore_cancel) IW_TRY(inline_cancel::check(rt, "before type"));
    // A paste over the user's selection replaces it: as destructive as the
    // keys that select.
    const bool destructive = r.pre_clear || r.cmd_shift_up_select_first || r.shift_end_select_first ||
                             r.left_arrow_count > 0 || r.backspace_count > 0 || r.forward_delete_count > 0 ||
                             r.selection_in_place;
    IW_TRY(focus_guard::check_keystroke_target(rt, "inline type", destructive));
    if (destructive && r.expect_selection) return select_checked_and_paste(rt, *s, r);
    // Keys that would delete or select text nobody checked are not sent.
    if (destructive)
        return plain_error("inline deliver: unsafe clear cascade: no text to check the keys' selection against");
    const auto mode = r.shift_enter_for_newline ? keys::Newline::shift_return : keys::Newline::return_key;
    std::size_t pos = 0;
    while (pos < r.text.size()) {
        if (!r.ignore_cancel) IW_TRY(inline_cancel::check(rt, "during type"));
        // The focus is checked before every character (not only every
        // sixteenth): a click elsewhere hands the typing back instead of
        // typing into another field. Positive verdicts are cached, so this
        // costs one focused-element read per character.
        IW_TRY(focus_guard::check(rt, r.expected_pid, r.frontmost_guard_pid));
        IW_TRY(press(*s, keys::type_char(r.text, pos, mode)));
        if (r.char_delay_ms > 0) rt.sleep(std::chrono::milliseconds(r.char_delay_ms));
    }
    return {};
}

IResult<void> select_range(Runtime& rt, const WriteRequest& r) {
    auto s = need(rt);
    if (!s) return state_error("inline field access is off: no desktop services");
    IW_TRY(focus_guard::check_or_refocus(rt, r.expected_pid, 0));
    std::shared_ptr<pf::Automation> client;
    auto f = focused(*s, client);
    if (!f) return std::unexpected(f.error());
    auto tp = (*f)->text_interface();
    if (!tp || !*tp) return plain_error("element exposes no text pattern");
    auto doc = (*tp)->document_range();
    if (!doc || !*doc) return doc ? plain_error("element exposes no text pattern") : platform_error(doc.error());
    auto range = (*doc)->clone();
    if (!range) return platform_error(range.error());
    auto& rg = **range;
    if (auto ok = rg.move_endpoint_by_range(pf::Endpoint::end, **doc, pf::Endpoint::start); !ok) return platform_error(ok.error());
    if (auto ok = rg.move_endpoint_by_unit(pf::Endpoint::start, pf::TextUnit::character, static_cast<std::int32_t>(r.start_utf16));
        !ok)
        return platform_error(ok.error());
    if (auto ok = rg.move_endpoint_by_unit(pf::Endpoint::end, pf::TextUnit::character, static_cast<std::int32_t>(r.length_utf16));
        !ok)
        return platform_error(ok.error());
    if (auto ok = rg.select(); !ok) return platform_error(ok.error());
    return {};
}

IResult<void> paste_dictation(Runtime& rt, const WriteRequest& r) {
    if (auto k = keyless(rt)) return insert_without_keys(rt, *k, r, "dictation");
    auto s = need(rt);
    if (!s) return state_error("inline field access is off: no desktop services");
    inline_cancel::SyntheticInput bracket(rt);
    IW_TRY(focus_guard::check_keystroke_target(rt, "dictation", true));
    const ClipboardSave saved = clip::save(*s->clipboard);
    if (!saved.readable) return plain_error("failed to write clipboard");
    if (!clip::write_text_and_html(*s->clipboard, std::nullopt, r.text)) {
        clip::put_back(*s->clipboard, saved);
        return plain_error("failed to write clipboard");
    }
    ClipboardSnapshot snap{saved, s->clipboard->sequence_number(), s->clipboard->reads_by_others(), std::nullopt};
    rt.sleep(80ms);
    if (auto ok = focus_guard::check_keystroke_target(rt, "dictation", true); !ok) {
        // The transcript is not pasted anywhere: the user's clipboard comes
        // back now, unless somebody copied something meanwhile.
        clip::restore_now(rt, snap);
        return std::unexpected(ok.error());
    }
    (void)press(*s, keys::release_modifiers());
    if (auto ok = press(*s, keys::ctrl_chord(pf::Key::v)); !ok) {
        clip::restore_now(rt, snap);
        return ok;
    }
    clip::restore_later(rt, std::move(snap));
    return {};
}

IResult<void> paste_at_cursor(Runtime& rt, const WriteRequest& r) {
    if (auto k = keyless(rt)) return insert_without_keys(rt, *k, r, "inline paste-at-cursor");
    auto s = need(rt);
    if (!s) return state_error("inline field access is off: no desktop services");
    inline_cancel::SyntheticInput bracket(rt);
    IW_TRY(focus_guard::check_or_refocus(rt, r.expected_pid, r.frontmost_guard_pid));
    if (!r.ignore_cancel) IW_TRY(inline_cancel::check(rt, "before paste"));
    IW_TRY(focus_guard::check_keystroke_target(rt, "inline paste-at-cursor", false));
    (void)press(*s, keys::release_modifiers());
    // The focused field's text before the paste, to see that it took it. A
    // field whose text reads empty (a document canvas) is not judged.
    std::shared_ptr<pf::Automation> client;
    pf::ElementPtr field;
    std::string before;
    if (auto f = focused(*s, client)) {
        field = *f;
        before = a11y::read_element_text(*field, 2147483647);
    }
    const bool judged = field && !text::trim_ws(before).empty();
    auto snap = clip::paste_text(rt, r.text, r.html.empty() ? std::nullopt : std::optional<std::string>(r.html), 0,
                                 judged ? clip::FieldWatch::by_caller : clip::FieldWatch::none,
                                 [&] { return focus_guard::check(rt, r.expected_pid, r.frontmost_guard_pid); });
    if (!snap) {
        if (snap.error().kind.empty()) return plain_error("failed to write clipboard");
        return std::unexpected(snap.error());
    }
    if (judged && !field_changed(rt, *field, before, &*snap)) {
        // The result the field ignored stays on the clipboard for the user.
        // The user's clipboard may be back already: the result is written
        // there again, as the notice says.
        ilog().warn("inline paste-at-cursor: the field did not change after the paste ({} {} chars before, {} now); "
                    "the result stays on the clipboard",
                    a11y::element_role(*field), text::char_count(before),
                    text::char_count(a11y::read_element_text(*field, 2147483647)));
        if (!clip::write_text_and_html(*s->clipboard, r.html.empty() ? std::nullopt : std::optional<std::string>(r.html),
                                       r.text))
            return typed_error("field_lost",
                               "inline paste-at-cursor: the text box did not take the result and the clipboard could "
                               "not hold it",
                               std::string("paste_unchanged"));
        return typed_error("field_lost", std::string(kPasteIgnored), std::string("paste_unchanged"));
    }
    // The field changed: it must hold the text. What a program pastes is
    // what the clipboard held when it read it, which need not be the text
    // (a late answer to a copy of its own may have taken its place); the
    // field is then left as it is, no key goes to take it out again, and
    // the result waits on the clipboard.
    if (judged && !field_shows(rt, *field, r.text)) {
        if (auto cut = put_back_cut_off(rt, *s, *field, before, r)) return *cut;
        ilog().warn("inline paste-at-cursor: the field changed after the paste but does not hold the text; the result "
                    "stays on the clipboard");
        if (!clip::write_text_and_html(*s->clipboard, r.html.empty() ? std::nullopt : std::optional<std::string>(r.html),
                                       r.text))
            return typed_error("field_lost",
                               "inline paste-at-cursor: the text box took another text than the result and the "
                               "clipboard could not hold it",
                               std::string("paste_differs"));
        return typed_error("field_lost", std::string(kPasteDiffers), std::string("paste_differs"));
    }
    // Shown in the field: the user's clipboard is theirs again now.
    if (judged) clip::restore_now(rt, *snap);
    return {};
}

IResult<void> replace_after_mention(Runtime& rt, const WriteRequest& r) {
    auto s = need(rt);
    if (!s) return state_error("inline field access is off: no desktop services");
    inline_cancel::SyntheticInput bracket(rt);
    IW_TRY(focus_guard::check_or_refocus(rt, r.expected_pid, r.frontmost_guard_pid));
    IW_TRY(inline_cancel::check(rt, "before replace-after-mention"));
    IW_TRY(focus_guard::check_keystroke_target(rt, "inline replace-after-mention", true));
    (void)press(*s, keys::release_modifiers());
    IW_TRY(press(*s, keys::ctrl_chord(pf::Key::home)));
    rt.sleep(40ms);
    IW_TRY(press(*s, keys::tap(pf::Key::right)));
    rt.sleep(40ms);
    IW_TRY(press(*s, keys::ctrl_shift_end()));
    rt.sleep(40ms);
    return paste_and_restore(rt, r.text, std::nullopt, 0, r.expected_pid, r.frontmost_guard_pid);
}

IResult<std::string> recover_prompt(Runtime& rt, std::int32_t expected_pid, std::string_view mode) {
    if (mode.size() == 5 && text::iequals_ascii(mode, "gmail")) return std::string();
    auto s = need(rt);
    if (!s) return state_error("inline field access is off: no desktop services");
    inline_cancel::SyntheticInput bracket(rt);
    IW_TRY(focus_guard::check(rt, expected_pid, 0));
    IW_TRY(focus_guard::check_keystroke_target(rt, "inline recover-prompt", false));
    keys::Records release;
    for (pf::Key k : {pf::Key::left_control, pf::Key::right_control, pf::Key::left_alt, pf::Key::right_alt})
        if (s->input->is_key_down(k))
            release.push_back(keys::up(k));
    if (!release.empty()) {
        (void)press(*s, release);
        rt.sleep(10ms);
    }
    const ClipboardSave saved = clip::save(*s->clipboard);
    if (!saved.readable) return std::string();  // a clipboard that cannot be saved is not used
    auto select_and_copy = [&](pf::Key vk) -> std::optional<std::string> {
        (void)press(*s, {keys::down(pf::Key::shift), keys::down(vk), keys::up(vk), keys::up(pf::Key::shift)});
        rt.sleep(30ms);
        return clip::copy_selection_via_clipboard(rt, saved, 350ms);
    };
    bool extended_up = false;
    std::optional<std::string> copied = select_and_copy(pf::Key::home);
    if (!copied) {
        extended_up = true;
        copied = select_and_copy(pf::Key::up);
        if (!copied) return std::string();
    }
    std::string t = *copied;
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.pop_back();
    const std::size_t newlines = static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
    const std::string trimmed(text::trim_ws(t));
    // Counts only: the copied text is the user's and stays out of the log.
    ilog().info("inline recover-prompt: mode={} copied_chars={} newline_count={} extended_up={} prior_chars={}", mode,
                text::char_count(t), newlines, extended_up, saved.text ? text::char_count(*saved.text) : 0);
    if (trimmed.empty()) return std::string();
    if (text::char_count(trimmed) <= 500 && newlines <= 8) return trimmed;
    (void)press(*s, keys::tap(pf::Key::right));
    return std::string();
}

IResult<void> wake_gmail(Runtime& rt, std::int32_t expected_pid) {
    IW_TRY(focus_guard::check(rt, expected_pid, 0));
    IW_TRY(focus_guard::check_keystroke_target(rt, "gmail accessibility probe", false));
    return {};
}

}  // namespace tarnwick::inline_windows
