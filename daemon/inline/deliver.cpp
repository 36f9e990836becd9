#include "daemon/inline/deliver.h"

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "daemon/inline/cancel.h"
#include "daemon/inline/clipboard_ops.h"
#include "daemon/inline/focus_guard.h"
#include "daemon/inline/inline_text.h"
#include "daemon/inline/keys.h"
#include "daemon/inline/process.h"
#include "daemon/inline/read.h"
#include "daemon/inline/select.h"
#include "daemon/a11y/a11y.h"
#include "platform/errors.h"

namespace tarnwick::inline_windows {

namespace pf = tarnwick::platform;
using namespace std::chrono_literals;
using inline_text::without_cr;

namespace {

std::unexpected<InlineError> lost(std::string message, std::string detail) {
    return typed_error("field_lost", std::move(message), std::move(detail));
}

std::uint64_t ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// The field that was read still has the focus: checked right before every
// paste, so a click elsewhere hands the delivery back instead.
std::function<IResult<void>()> focus_still_in(pf::Automation& client, pf::Element& target) {
    return [&client, &target]() -> IResult<void> {
        auto f = client.focused_element();
        if (f && *f && focus_within_target(client, **f, target)) return {};
        return typed_error("focus_changed",
                           "focus moved: focus changed before the paste; the field that was read no longer has the focus",
                           std::string("other_app"));
    };
}

DeliveryOutcome hand_back() { return DeliveryOutcome{"not_attempted", std::nullopt, 0, std::nullopt}; }

std::string whole_text(pf::Element& e) { return a11y::read_element_text(e, 2147483647); }

// The field's whole text (its value, else its text), or none when the
// field answered neither read: a program too busy to answer is not a field
// that reads empty.
std::optional<std::string> answered_text(pf::Element& e) {
    bool answered = false;
    if (auto vp = e.value_interface(); vp && *vp) {
        if (auto v = (*vp)->value()) {
            if (!v->empty()) return std::move(*v);
            answered = true;
        }
    }
    if (auto tp = e.text_interface(); tp && *tp)
        if (auto doc = (*tp)->document_range(); doc && *doc)
            if (auto t = (*doc)->text(-1)) return std::move(*t);
    if (answered) return std::string();
    return std::nullopt;
}

// Why the field's value gave no text, for the log.
std::string unread_reason(pf::Element& e) {
    auto vp = e.value_interface();
    if (!vp) return vp.error().message();
    if (!*vp) return "no value";
    auto v = (*vp)->value();
    return v ? "it answers now" : v.error().message();
}

constexpr std::string_view kNoWayIn =
    "inline deliver: the text box did not take the rewrite through its accessibility interface, and this desktop lets "
    "no program type or paste into it, so the result is on your clipboard, paste it where you want it";

constexpr std::string_view kMovedOn =
    "inline deliver: you moved on to another window before the rewrite finished, so the result is on your clipboard, "
    "paste it where you want it";

constexpr std::string_view kDraftChanged =
    "inline deliver: your draft changed while the rewrite was running, so the result is on your clipboard, paste it "
    "where you want it";

// A result the field cannot take stays with the user: it goes on the
// clipboard (with its HTML flavour), the user's earlier clipboard is not put
// back over it, and the failure says where it is.
std::unexpected<InlineError> result_on_clipboard(Runtime& rt, const DeliverRequest& req, std::string_view paste,
                                                 std::string message, std::string detail) {
    auto s = rt.services();
    if (s && !s->clipboard) {
        // A session that gives programs no clipboard (Wayland without a
        // clipboard protocol for background programs): said as it is.
        ilog().warn("inline deliver: the result could not go in and this session has no clipboard ({})", detail);
        return lost("inline deliver: the text box did not take the rewrite, and this desktop gives other programs no "
                    "clipboard to leave it on; the text box keeps its own text",
                    detail);
    }
    if (!s || !clip::write_text_and_html(*s->clipboard, req.fallback_html, paste)) {
        ilog().warn("inline deliver: the result could not be put on the clipboard ({})", detail);
        return lost("inline deliver: the text box did not take the result and the clipboard could not hold it", detail);
    }
    return lost(std::move(message), std::move(detail));
}

// The top-level window element that holds `e` (itself included); none when
// the tree shows none.
pf::ElementPtr window_of(pf::Automation& client, const pf::ElementPtr& e) {
    auto walker = client.tree_walker(pf::TreeView::raw);
    if (!walker || !*walker) return nullptr;
    pf::ElementPtr cur = e, found;
    for (int i = 0; cur && i < 32; ++i) {
        if (pf::is_window_role(static_cast<pf::Role>(pf::as_int(cur->current(pf::ElementProperty::role)).value_or(0))))
            found = cur;
        auto p = (*walker)->parent(*cur);
        if (!p || !*p) break;
        cur = *p;
    }
    return found;
}

// Whether the user has moved on from the field: the focus rests in another
// top-level window, or in another text field. Focus on the field's own
// window or page (left there by a window of ours that took it a moment)
// is not the user's doing, and may be given back to the field.
bool user_moved_on(pf::Automation& client, const pf::ElementPtr& focused, const pf::ElementPtr& target) {
    if (!focused) return false;
    if (inline_text::is_text_input_role(a11y::element_role(*focused))) return true;
    auto a = window_of(client, focused), b = window_of(client, target);
    if (!a || !b) return false;
    auto same = client.compare_elements(*a, *b);
    return same && !*same;
}


void read_back(Runtime& rt, pf::Element& target, const DeliverRequest& req, DeliveryOutcome& out) {
    if (!req.readback) return;
    const auto r0 = rt.mono();
    rt.sleep(350ms);
    out.field_after = whole_text(target);
    out.readback_ms = ms_between(r0, rt.mono());
}

// What the field's own edit of its text did.
enum class EditOutcome { landed, landed_late, untouched };

// Programs whose fields take an edit of their text as the user's own: GTK
// entries and text views run the same signals as for typed text. Pages in a
// browser watch for typed or pasted input instead, so they keep the paste.
bool takes_own_edits(pf::Element& e) {
    auto toolkit = pf::as_string(e.current(pf::ElementProperty::toolkit));
    if (!toolkit || !text::iequals_ascii(*toolkit, "gtk")) return false;
    auto editable = e.has_capability(pf::Capability::editable_text);
    return editable && *editable;
}

// Whether the field offers its text for editing at all (any toolkit): the
// only way in on a session that lets no program type or paste.
bool offers_editable_text(pf::Element& e) {
    auto editable = e.has_capability(pf::Capability::editable_text);
    return editable && *editable;
}

// The code point at UTF-16 offset `units` of `s`; none inside a pair or past
// the end.
std::optional<std::size_t> code_point_at(const std::u32string& s, std::size_t units) {
    std::size_t u = 0, i = 0;
    while (u < units && i < s.size()) u += s[i++] > 0xFFFF ? 2 : 1;
    if (u != units) return std::nullopt;
    return i;
}

// Puts the caret at code point `offset` of the field's text.
void place_caret(pf::Element& target, std::size_t offset) {
    auto tp = target.text_interface();
    if (!tp || !*tp) return;
    auto doc = (*tp)->document_range();
    if (!doc || !*doc) return;
    auto caret = (*doc)->clone();
    if (!caret || !*caret) return;
    auto& c = **caret;
    const auto by = static_cast<std::int32_t>(offset);
    if (c.move_endpoint_by_range(pf::Endpoint::end, **doc, pf::Endpoint::start) &&
        c.move_endpoint_by_unit(pf::Endpoint::end, pf::TextUnit::character, by) &&
        c.move_endpoint_by_unit(pf::Endpoint::start, pf::TextUnit::character, by))
        (void)c.select();
}

// The range of code points [from, to) of the field's text, checked to hold
// exactly `held`; none when the provider counts differently.
pf::TextRangePtr range_holding(pf::Element& target, std::size_t from, std::size_t to, const std::string& held) {
    auto tp = target.text_interface();
    if (!tp || !*tp) return nullptr;
    auto doc = (*tp)->document_range();
    if (!doc || !*doc) return nullptr;
    auto copy = (*doc)->clone();
    if (!copy || !*copy) return nullptr;
    pf::TextRangePtr range = *copy;
    if (!range->move_endpoint_by_range(pf::Endpoint::end, **doc, pf::Endpoint::start)) return nullptr;
    const auto end_moved = range->move_endpoint_by_unit(pf::Endpoint::end, pf::TextUnit::character, static_cast<std::int32_t>(to));
    const auto start_moved =
        range->move_endpoint_by_unit(pf::Endpoint::start, pf::TextUnit::character, static_cast<std::int32_t>(from));
    if (!end_moved || !start_moved || *end_moved != static_cast<std::int32_t>(to) ||
        *start_moved != static_cast<std::int32_t>(from))
        return nullptr;
    // The provider counts characters as code points here, or the range
    // holds other text and the edit is not made.
    auto text = range->text(-1);
    if (!text || *text != held) return nullptr;
    return range;
}

// The field's text once the slice at `start` (UTF-16) holds `paste`; none
// when the slice is not there.
std::optional<std::string> with_slice_replaced(const std::string& current, std::size_t start, std::string_view slice,
                                               std::string_view paste) {
    const std::u32string cur = text::to_u32(current), old_slice = text::to_u32(slice);
    const auto at = code_point_at(cur, start);
    if (!at || cur.compare(*at, old_slice.size(), old_slice) != 0) return std::nullopt;
    return text::from_u32(cur.substr(0, *at) + text::to_u32(paste) + cur.substr(*at + old_slice.size()));
}

// Replaces the slice at `start` (UTF-16) with `paste` through the field's
// own editing of its text; no key and no clipboard. Landed when the field
// reads back as expected, or took the edit and then answered no read. A
// field that reads another text is put back as it was, or the delivery
// fails (the text was not written as asked and the user must see that).
IResult<EditOutcome> edit_in_place(Runtime& rt, pf::Element& target, const std::string& current, std::size_t start,
                                   std::string_view slice, std::string_view paste) {
    if (current.find('\r') != std::string::npos) return EditOutcome::untouched;
    const std::u32string cur = text::to_u32(current), old_slice = text::to_u32(slice), next = text::to_u32(paste);
    const auto at = code_point_at(cur, start);
    if (!at || cur.compare(*at, old_slice.size(), old_slice) != 0) return EditOutcome::untouched;
    std::size_t prefix = 0;
    while (prefix < old_slice.size() && prefix < next.size() && old_slice[prefix] == next[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < old_slice.size() - prefix && suffix < next.size() - prefix &&
           old_slice[old_slice.size() - 1 - suffix] == next[next.size() - 1 - suffix])
        ++suffix;
    const std::size_t from = *at + prefix, to = *at + old_slice.size() - suffix;
    const std::u32string middle = next.substr(prefix, next.size() - prefix - suffix);
    if (from == to && middle.empty()) return EditOutcome::untouched;
    const std::string expected = text::from_u32(cur.substr(0, *at) + next + cur.substr(*at + old_slice.size()));

    // A one-line entry lays its whole line out again at every change of its
    // text, and a delete with an insert is two changes: on a long line one
    // change of the whole value lands in about half the time. Fields of
    // several lines change only the characters that differ, which keeps
    // their formatting and marks elsewhere.
    const bool one_line = a11y::is_one_line_field(target);
    std::shared_ptr<pf::ValueInterface> value;
    pf::TextRangePtr range;
    if (one_line) {
        auto vp = target.value_interface();
        if (!vp || !*vp) return EditOutcome::untouched;
        value = *vp;
    } else {
        range = range_holding(target, from, to, text::from_u32(cur.substr(from, to - from)));
        if (!range) return EditOutcome::untouched;
    }
    if (auto c = inline_cancel::check(rt, "before deliver edit"); !c) return std::unexpected(c.error());

    const auto t0 = rt.mono();
    const auto edited = value ? value->set_value(expected) : range->replace_text(text::from_u32(middle));
    // A field may answer a read from an accessibility cache told of the
    // change only later, or not answer while it is busy: once it said it
    // took the edit, it is read again for a moment before its text is
    // judged. What it read last is kept (none: it answered no read).
    const auto settles_to = [&](std::optional<std::string> now, const std::string& want, bool wait) {
        std::optional<std::string> last = now;
        if (now == want || !wait) return last;
        for (auto pause : {20ms, 40ms, 80ms, 160ms}) {
            rt.sleep(pause);
            now = answered_text(target);
            if (now) last = now;
            if (now == want) break;
        }
        return last;
    };
    const auto chars = [](const std::optional<std::string>& t) {
        return t ? std::to_string(text::char_count(*t)) : std::string("no answer");
    };
    const auto first = answered_text(target);
    if (first == expected) {
        // The caret goes after the new slice, where a paste leaves it.
        place_caret(target, *at + next.size());
        ilog().info("inline deliver: the field took the rewrite as its own edit after {} ms (removed_chars={} "
                    "inserted_chars={} whole_value={})",
                    ms_between(t0, rt.mono()), to - from, middle.size(), one_line);
        return EditOutcome::landed;
    }
    const auto after = settles_to(first, expected, edited.has_value());
    if (after == expected) {
        place_caret(target, *at + next.size());
        ilog().info("inline deliver: the field showed its own edit only when read again ({} ms after it)",
                    ms_between(t0, rt.mono()));
        return EditOutcome::landed_late;
    }
    if (!after && edited) {
        // Its toolkit changes a field's text in one step: an edit the field
        // said it took is whole, even when the field is too busy to be read
        // back, and is neither put back nor written again.
        ilog().warn("inline deliver: the field took its own edit but answered none of the reads of the {} ms after "
                    "it ({}); the edit stands",
                    ms_between(t0, rt.mono()), unread_reason(target));
        return EditOutcome::landed;
    }
    // A refused edit of a field that answers no read: the checks after it
    // read the field again before anything else writes.
    if (!after || *after == current) {
        ilog().info("inline deliver: the field did not take the edit ({}); pasting instead",
                    edited ? "unchanged" : edited.error().message());
        return EditOutcome::untouched;
    }
    ilog().warn("inline deliver: the field reads {} chars after its own edit ({}), neither the {} it had nor the {} "
                "asked",
                chars(after), edited ? "taken" : edited.error().message(), text::char_count(current),
                text::char_count(expected));
    // Part of the edit landed: the field gets its text back before anything
    // else is tried.
    bool put_back = false;
    if (auto vp = target.value_interface(); vp && *vp) put_back = (*vp)->set_value(current).has_value();
    const auto back = settles_to(answered_text(target), current, put_back);
    if (back == current) {
        ilog().warn("inline deliver: the field took only part of the edit; its text was put back, pasting instead");
        return EditOutcome::untouched;
    }
    ilog().warn("inline deliver: the field's text was not put back (put_back={}, it reads {} chars{})", put_back,
                chars(back), back ? std::string() : "; " + unread_reason(target));
    return lost("inline deliver: the text box took only part of the rewrite and its text could not be put back",
                "edit_partial");
}

// The first character of a slice that is kept while the rest is pasted
// over: its length in bytes and in UTF-16 units. It is the first character
// as the user sees it, all its code points (an accent's combining mark, an
// emoji's skin tone, Gecko's padding after a character outside the BMP):
// a range that ends inside it starts, in a Gecko page, in the middle of a
// UTF-16 pair, where the page could not select the kept part afterwards.
struct KeptChar {
    std::size_t bytes = 0, units = 0;
};

// Whether the slice at `start` (UTF-16) of `current` is the field's last
// line after a line break, replaced by a text of more than one character:
// its first character is then kept through the paste.
std::optional<KeptChar> keep_first_char(const std::string& current, std::size_t start, std::string_view slice,
                                        std::string_view paste) {
    const std::string field = without_cr(current), old_slice = without_cr(slice);
    if (current.find('\r') != std::string::npos || slice.find('\r') != std::string::npos) return std::nullopt;
    if (start == 0 || start + text::utf16_len(slice) != text::utf16_len(current)) return std::nullopt;
    if (old_slice.empty() || text::char_count(paste) < 2 || text::first_grapheme_size(old_slice) >= old_slice.size())
        return std::nullopt;
    if (old_slice.front() == '\n' || old_slice.back() == '\n') return std::nullopt;
    if (!field.ends_with(old_slice) || field.size() == old_slice.size() || field[field.size() - old_slice.size() - 1] != '\n')
        return std::nullopt;
    const std::size_t first = text::first_grapheme_size(slice);
    return KeptChar{first, text::utf16_len(slice.substr(0, first))};
}

// Deletes the slice's first character, kept before the new text while it
// was pasted; the field must then hold the slice replaced by `paste`.
IResult<void> remove_kept_char(Runtime& rt, pf::Element& target, const std::string& current, std::size_t start,
                               std::string_view slice, std::string_view paste) {
    const auto first = keep_first_char(current, start, slice, paste);
    const auto expected = with_slice_replaced(current, start, slice, paste);
    const std::string kept = std::string(slice.substr(0, first ? first->bytes : 0));
    const auto pasted = with_slice_replaced(current, start, slice, kept + std::string(paste));
    const auto failed = [](const char* detail) {
        return lost("inline deliver: the rewrite was pasted but the first character of the old text could not be "
                    "removed from before it",
                    detail);
    };
    if (!first || !expected || !pasted) return failed("kept_char_unknown");
    // Gecko's text shows a U+FEFF after each character outside the BMP,
    // which is not in the field.
    const auto same = [](const std::string& a, const std::string& b) {
        return text::strip_astral_padding(without_cr(a)) == text::strip_astral_padding(without_cr(b));
    };
    std::string now;
    for (auto wait : {0ms, 20ms, 40ms, 80ms, 160ms, 300ms}) {
        if (wait.count()) rt.sleep(wait);
        now = whole_text(target);
        if (same(now, *pasted) || same(now, *expected)) break;
    }
    if (same(now, *expected)) return {};
    if (!same(now, *pasted)) return failed("kept_char_paste_differs");
    // From here the field holds the rewrite with the kept character before
    // it: whatever stops the removal, the words say so.
    // Gecko shows a paste's text before it is done with the paste: its own
    // caret move at the paste's end can come after the kept character was
    // selected through the tree and take that selection away (it read back
    // empty on a loaded machine). The field is read again and the
    // selection made again, a few times, before the removal is given up;
    // no key goes before the selection reads back as the kept character.
    bool selected = select_slice(rt, target, now, start, kept);
    for (auto wait : {200ms, 500ms, 1000ms}) {
        if (selected) break;
        ilog().info("inline deliver: the kept character did not stay selected; selecting it again in {} ms",
                    wait.count());
        rt.sleep(wait);
        now = whole_text(target);
        if (same(now, *expected)) return {};
        if (!same(now, *pasted)) return failed("kept_char_paste_differs");
        selected = select_slice(rt, target, now, start, kept);
    }
    if (!selected) return failed("kept_char_unselected");
    if (auto ok = focus_guard::check_keystroke_target(rt, "inline deliver kept character", true); !ok) {
        ilog().warn("inline deliver: no key for the kept character: {}", ok.error().message);
        return failed("kept_char_focus_moved");
    }
    // Backspace, not Delete: Firefox's text area leaves a selection it was
    // given through the accessibility tree in place on a synthetic Delete.
    auto s = rt.services();
    (void)keys::send(*s->input, keys::tap(pf::Key::backspace));
    // A long field lays its text out again after the key: up to 2 s.
    for (auto wait : {0ms, 20ms, 40ms, 80ms, 160ms, 300ms, 400ms, 500ms, 500ms}) {
        if (wait.count()) rt.sleep(wait);
        if (same(whole_text(target), *expected)) return {};
    }
    return failed("kept_char_left");
}

}  // namespace

// A big page's editor on a loaded machine showed a paste only after more
// than a second, and a paste judged ignored too early is pasted once more
// by the keyboard fallback; a field that changes at once answers at once.
// A program that has read the paste is given the whole watch from its read
// to show it: under load Chromium read a paste a second after the key, and
// one read near the end of the watch had no time left to show.
bool field_changed(Runtime& rt, pf::Element& target, std::string_view before, const ClipboardSnapshot* paste) {
    constexpr auto watch_length = 2470ms;  // the sleeps of `watch`
    const std::string was = without_cr(before);
    auto sv = rt.services();
    const bool counts = paste && paste->reads_at_paste && sv && sv->clipboard;
    const auto read = [&] {
        const auto n = sv->clipboard->reads_by_others();
        return n && *n > *paste->reads_at_paste;
    };
    std::optional<std::chrono::steady_clock::time_point> read_at;
    const auto note_read = [&] {
        if (counts && !read_at && read()) read_at = rt.mono();
    };
    // Looked at no more than 100 ms apart: the user's clipboard comes back
    // as soon as the paste shows, and a watch that looked half a second
    // apart kept it away that much longer, whatever the field's size.
    const auto watch = [&] {
        std::chrono::milliseconds slept{0}, wait{0};
        for (;;) {
            if (without_cr(whole_text(target)) != was) return true;
            note_read();
            if (slept >= watch_length) return false;
            wait = std::min<std::chrono::milliseconds>({wait + 20ms, 100ms, watch_length - slept});
            rt.sleep(wait);
            slept += wait;
        }
    };
    if (watch()) return true;
    if (!counts) return false;
    note_read();
    if (read_at) {
        // Read and not shown yet: watched on until as long after the read
        // as a prompt read is; still nothing and the field ignored it.
        while (rt.mono() < *read_at + watch_length) {
            rt.sleep(50ms);
            if (without_cr(whole_text(target)) != was) return true;
        }
        return false;
    }
    // Not read yet: the program has not come to the paste key. The field is
    // watched until it reads, then as long again as after a prompt read.
    const auto until = rt.mono() + clip::unread_paste_watch;
    while (rt.mono() < until) {
        rt.sleep(50ms);
        if (without_cr(whole_text(target)) != was) return true;
        if (read()) {
            ilog().info("inline deliver: the program read the paste late; watching the field once more");
            return watch();
        }
    }
    return false;
}

std::vector<std::string> list_pages_in_front(Runtime& rt, pf::Automation& client) {
    auto s = rt.services();
    std::vector<std::string> pages;
    if (!s) return pages;
    auto fg = s->desktop->foreground_window();
    if (!fg || *fg == pf::no_window) return pages;
    auto root = client.element_from_window(*fg);
    if (!root || !*root) return pages;
    // The Documents below the window as a tree of Documents only: the first
    // anywhere below it, then the next Documents at that level, each a
    // Document with no Document around it (the tabs of a browser, whatever
    // frames hold them). A Document inside another (a frame in a page) is
    // not a page of the window.
    const auto condition = pf::role_condition(pf::is_document_role);
    auto docs = client.find_all(**root, pf::TreeScope::descendants, condition);
    if (!docs) return pages;
    std::vector<pf::ElementPtr> inner;  // Documents inside a Document already stepped on
    const auto is_inner = [&](pf::Element& e) {
        for (const auto& n : inner)
            if (auto same = client.compare_elements(e, *n); same && *same) return true;
        return false;
    };
    const auto start = rt.mono();
    std::vector<pf::ElementPtr> visited;
    bool signal = true;
    std::size_t i = 0;
    for (;;) {
        if (pages.size() >= 8) break;
        if (visited.size() >= 16 || rt.mono() - start >= 300ms) {
            signal = false;
            break;
        }
        // The next Document of this level, in document order.
        pf::ElementPtr el;
        while (i < docs->size() && !el) {
            pf::ElementPtr d = (*docs)[i++];
            if (!is_inner(*d)) el = std::move(d);
        }
        if (!el) break;
        auto off = pf::as_bool(el->current(pf::ElementProperty::is_offscreen));
        std::optional<std::string> url;
        if (!(off && *off)) url = document_url(*el);
        bool cycle = false;
        for (const auto& v : visited)
            if (auto same = client.compare_elements(*el, *v); same && *same) cycle = true;
        if (cycle) {
            signal = false;
            break;
        }
        if (url) pages.push_back(*url);
        if (auto below = client.find_all(*el, pf::TreeScope::descendants, condition); below)
            for (auto& b : *below) inner.push_back(std::move(b));
        visited.push_back(el);
    }
    const auto took = ms_between(start, rt.mono());
    if (!signal) {
        ilog().info("inline deliver: the page scan hit its budget or a cycle; no page signal page_check_ms={}", took);
        return {};
    }
    ilog().info("inline deliver: listed the pages in front page_check_ms={} pages={}", took, pages.size());
    return pages;
}

pf::ElementPtr refind_field(Runtime& rt, pf::Automation& client, const RetainedTarget& t) {
    if (text::trim_ws(t.name).empty() && text::trim_ws(t.text).empty()) return nullptr;
    auto s = rt.services();
    if (!s) return nullptr;
    auto fg = s->desktop->foreground_window();
    if (!fg || *fg == pf::no_window) return nullptr;
    auto root = client.element_from_window(*fg);
    if (!root || !*root) return nullptr;
    auto matches = client.find_all(**root, pf::TreeScope::descendants, pf::Condition::equals(pf::ElementProperty::name, t.name));
    if (!matches) return nullptr;
    const std::string expected = without_cr(t.text);
    pf::ElementPtr candidate;
    for (std::size_t i = 0; i < matches->size() && i < 32; ++i) {
        pf::ElementPtr m = (*matches)[i];
        if (!m || element_pid(*m) != t.pid) continue;
        if (!inline_text::is_text_input_role(a11y::element_role(*m))) continue;
        if (without_cr(whole_text(*m)) != expected) continue;
        if (candidate) return nullptr;  // two fields fit: ambiguous
        candidate = m;
    }
    return candidate;
}

// A page process's editor (WebKitGTK's mail composers) keeps the focus on
// its document, and the field is the block of it that held the caret: a
// block the user cannot focus by itself.
static bool block_of_focused_page(pf::Element& focused, pf::Element& target) {
    return a11y::role_of(focused) == pf::Role::document_web &&
           !pf::as_bool(target.current(pf::ElementProperty::is_keyboard_focusable)).value_or(true);
}

bool focus_within_target(pf::Automation& client, pf::Element& focused, pf::Element& target) {
    if (auto same = client.compare_elements(focused, target); same && *same) return true;
    auto walker = client.tree_walker(pf::TreeView::raw);
    if (!walker || !*walker) return false;
    pf::ElementPtr hold;
    pf::Element* cur = &focused;
    for (int i = 0; i < 6; ++i) {
        auto p = (*walker)->parent(*cur);
        if (!p || !*p) break;
        hold = *p;
        if (auto same = client.compare_elements(*hold, target); same && *same) return true;
        cur = hold.get();
    }
    // The focus on a page's document, the field a block inside it.
    const bool page_block = block_of_focused_page(focused, target);
    // Qt's editors (Kate, KWrite) mark the boxes around their text view
    // focused too, and the focus is reported on the outermost of them: the
    // focus is in the field when the field itself holds the focus and
    // stands inside that box.
    if (!page_block) {
        if (!pf::is_container_role(a11y::role_of(focused))) return false;
        if (!pf::as_bool(target.current(pf::ElementProperty::has_keyboard_focus)).value_or(false)) return false;
    }
    pf::Element* up = &target;
    for (int i = 0; i < 8; ++i) {
        auto p = (*walker)->parent(*up);
        if (!p || !*p) return false;
        hold = *p;
        if (auto same = client.compare_elements(*hold, focused); same && *same) return true;
        up = hold.get();
    }
    return false;
}

bool lines_are_blocks(pf::Automation& client, pf::Element& field) {
    auto walker = client.tree_walker(pf::TreeView::raw);
    if (!walker || !*walker) return false;
    // Pieces of text and the line breaks between them (what a <br>-lined
    // editor shows as children) are no blocks; a section, a paragraph or a
    // quote is.
    auto child = (*walker)->first_child(field);
    for (int i = 0; i < 64 && child && *child; ++i) {
        const auto role = static_cast<pf::Role>(pf::as_int((*child)->current(pf::ElementProperty::role)).value_or(0));
        if (role == pf::Role::paragraph || role == pf::Role::heading ||
            (pf::is_container_role(role) && role != pf::Role::other && role != pf::Role::unknown))
            return true;
        child = (*walker)->next_sibling(**child);
    }
    return false;
}

std::optional<std::string> block_lines_html(std::string_view text, bool first_inline) {
    if (text.find('\n') == std::string_view::npos || text::trim_ws(text).empty()) return std::nullopt;
    std::string html;
    bool first = true;
    for (std::size_t a = 0;;) {
        const auto b = text.find('\n', a);
        const std::string_view line = text.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a);
        const bool as_text = first && first_inline && !text::trim_ws(line).empty();
        first = false;
        if (text::trim_ws(line).empty()) {
            html += "<div><br></div>";
        } else {
            if (!as_text) html += "<div>";
            for (char c : line) {
                switch (c) {
                    case '&': html += "&amp;"; break;
                    case '<': html += "&lt;"; break;
                    case '>': html += "&gt;"; break;
                    case '\r': break;
                    default: html += c;
                }
            }
            if (!as_text) html += "</div>";
        }
        if (b == std::string_view::npos) return html;
        a = b + 1;
    }
}

// Chromium's editor puts the end of a selection set through its tree, where
// that end falls at the end of a <div> line, at the start of the next line:
// a paste over it takes the line break and the blank line after the slice
// with it, and nests the new lines inside the slice's first line. Both
// places read back as the same text. Over a slice of several lines that
// something follows, the selection's end is moved back into the last
// line's text with keys: Shift+Left until the selection reads as the slice
// without its last character (at most twice: once off the next line's
// start, once into the text), then one Shift+Right, and the selection must
// read as the slice again. Each key is sent only after the selection it
// moves was read back. False when a read back is not what the keys should
// have made; the selection has changed then and nothing else.
bool end_selection_inside_its_line(Runtime& rt, pf::Element& e, std::string_view slice) {
    auto s = rt.services();
    const auto shift = [&](pf::Key k) {
        if (auto ok = focus_guard::check_keystroke_target(rt, "inline deliver selection end", true); !ok) return false;
        (void)keys::send(*s->input, keys::repeat_with_modifiers({pf::Key::shift}, k, 1));
        return true;
    };
    // What the selection reads once the key's work shows: the first of
    // `wants` it reads as, or none.
    const auto reads_one_of = [&](std::initializer_list<const std::string*> wants) -> const std::string* {
        for (auto wait : {0ms, 20ms, 40ms, 80ms, 160ms}) {
            if (wait.count()) rt.sleep(wait);
            const std::string got = without_cr(a11y::selection_text(e));
            // The slice read whole again may yet become its head once the
            // key is taken: it is believed at the last read only.
            for (const auto* w : wants)
                if (got == *w && (w != *wants.begin() || wait == 160ms)) return w;
        }
        return nullptr;
    };
    const std::string whole = without_cr(slice), head = whole.substr(0, whole.size() - 1);
    for (int i = 0; i < 2; ++i) {
        if (without_cr(a11y::selection_text(e)) != whole) return false;
        if (!shift(pf::Key::left)) return false;
        const std::string* now = reads_one_of({&whole, &head});
        if (!now) return false;
        if (now == &head) {
            if (!shift(pf::Key::right)) return false;
            for (auto wait : {0ms, 20ms, 40ms, 80ms, 160ms}) {
                if (wait.count()) rt.sleep(wait);
                if (without_cr(a11y::selection_text(e)) == whole) return true;
            }
            return false;
        }
    }
    return false;
}

// Whether the slice is one whose selection's end must be moved into its
// last line's text (see above): a page in Chromium, lines of <div>s, a
// slice of several lines with text after it, ending in a character one key
// press takes alone.
bool ends_on_a_line_boundary(pf::Element& e, const std::string& current, std::size_t start, std::string_view slice) {
    const auto toolkit = pf::as_string(e.current(pf::ElementProperty::toolkit)).value_or("");
    if (!text::iequals_ascii(toolkit, "chromium")) return false;
    if (slice.size() < 2 || slice.find('\n') == std::string_view::npos || slice.find('\r') != std::string_view::npos)
        return false;
    // A last character of more than one byte may be a mark joined to the
    // one before it, which one key press does not take alone.
    const unsigned char last = static_cast<unsigned char>(slice.back());
    if (last >= 0x80 || last == '\n' || last == ' ') return false;
    return start + text::utf16_len(slice) < text::utf16_len(current);
}

// Text as a page lays out what was pasted into it: carriage returns,
// Gecko's padding after characters outside the BMP and the width of white
// space runs (a line break, a no-break space) are no part of what was said.
std::string loose_text(std::string_view s) {
    const std::string t = text::strip_astral_padding(without_cr(s));
    std::string out;
    bool space = false;
    for (std::size_t i = 0; i < t.size();) {
        const bool nbsp = t[i] == '\xC2' && i + 1 < t.size() && t[i + 1] == '\xA0';
        if (nbsp || t[i] == ' ' || t[i] == '\n' || t[i] == '\t') {
            space = true;
            i += nbsp ? 2 : 1;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += t[i++];
    }
    return out;
}

constexpr std::string_view kPasteDiffersRestored =
    "inline deliver: the text box took another text than the rewrite when it pasted, so it was put back as it was "
    "and the result is on your clipboard, paste it where you want it";

bool field_shows(Runtime& rt, pf::Element& target, std::string_view pasted) {
    const std::string want = loose_text(pasted);
    if (want.empty()) return true;
    for (auto wait : {0ms, 40ms, 80ms, 160ms, 300ms, 500ms}) {
        if (wait.count()) rt.sleep(wait);
        const std::string now = whole_text(target);
        if (now.empty() || loose_text(now).find(want) != std::string::npos) return true;
    }
    return false;
}

// Whether the field reads as `planned` after a paste (spaces and line
// breaks as loose_text takes them, for how a page's editor lays lines out),
// read again for a moment while it shows something else.
bool field_reads_as(Runtime& rt, pf::Element& target, std::string_view planned) {
    const std::string want = loose_text(planned);
    for (auto wait : {0ms, 40ms, 80ms, 160ms, 300ms, 500ms}) {
        if (wait.count()) rt.sleep(wait);
        if (loose_text(whole_text(target)) == want) return true;
    }
    return false;
}

// Once a paste showed in the field: the field must hold the rewrite. What
// a program pastes is what the clipboard held when it read it, which need
// not be what was written there (a copy of its own answered late took its
// place). A field that holds something else fails the delivery, and the
// text that went in instead is taken out again where the field reads as
// the text before with only the slice changed: that text is selected
// through the tree, read back, and the old slice pasted over it. None when
// the field holds the rewrite or cannot be read to tell.
std::optional<std::unexpected<InlineError>> paste_differs(Runtime& rt, pf::Automation* client, pf::Element& target,
                                                          const DeliverRequest& req, std::string_view current,
                                                          std::size_t start, std::string_view slice,
                                                          std::string_view paste) {
    if (field_shows(rt, target, paste)) return std::nullopt;
    const std::string now = whole_text(target);
    ilog().warn("inline deliver: the field changed after the paste but does not hold the rewrite ({} chars now, {} "
                "before)",
                text::char_count(now), text::char_count(current));
    const std::u32string was = text::to_u32(current), is = text::to_u32(now), old = text::to_u32(slice);
    const auto at = code_point_at(was, start);
    const auto fail = [&](const char* detail) { return result_on_clipboard(rt, req, paste, std::string(kPasteDiffers), detail); };
    if (!at || was.compare(*at, old.size(), old) != 0) return fail("paste_differs");
    const std::size_t tail = was.size() - *at - old.size();
    if (is.size() < *at + tail || is.compare(0, *at, was, 0, *at) != 0 ||
        is.compare(is.size() - tail, tail, was, was.size() - tail, tail) != 0)
        return fail("paste_differs");
    const std::string went_in = text::from_u32(is.substr(*at, is.size() - *at - tail));
    if (went_in.empty() || !select_slice(rt, target, now, start, went_in)) return fail("paste_differs_unselected");
    if (auto ok = focus_guard::check_keystroke_target(rt, "inline deliver put back", true); !ok) return fail("paste_differs");
    std::function<IResult<void>()> verify;
    if (client) verify = focus_still_in(*client, target);
    auto s = rt.services();
    (void)keys::send(*s->input, keys::release_modifiers());
    auto snap = clip::paste_text(rt, slice, std::nullopt, 0, clip::FieldWatch::by_caller, verify);
    if (!snap) return fail("paste_differs");
    const bool back = field_changed(rt, target, now, &*snap) && without_cr(whole_text(target)) == without_cr(current);
    clip::restore_now(rt, *snap);
    if (!back) return fail("paste_differs_unrestored");
    ilog().info("inline deliver: the text that went in instead of the rewrite was taken out again");
    return result_on_clipboard(rt, req, paste, std::string(kPasteDiffersRestored), "paste_differs_restored");
}

IResult<std::string> keyboard_select_and_paste(Runtime& rt, pf::Element& e, const DeliverRequest& req,
                                               std::string_view current, std::size_t start, std::string_view slice,
                                               std::string_view paste_text) {
    constexpr std::string_view kGiveUp =
        "inline deliver: the text box did not take the paste and the text could not be selected with keys, so the "
        "result is on your clipboard, paste it where you want it";
    const auto give_up = [&](const char* detail) {
        return result_on_clipboard(rt, req, paste_text, std::string(kGiveUp), detail);
    };
    auto s = rt.services();
    const std::size_t n = req.cascade_backspaces + req.cascade_forward_deletes;
    const std::string selection = n == 0 ? std::string() : inline_text::first_chars(slice, n);
    const std::size_t count = text::char_count(without_cr(selection));
    const std::size_t caret_target = start + text::utf16_len(selection);
    const std::string expected = without_cr(selection);
    if (text::trim_ws(selection).empty()) return give_up("keyboard_select_empty");
    if (start != 0 && count > 2000) return give_up("keyboard_select_too_long");
    if (!select_slice(rt, e, current, caret_target, "")) return give_up("caret_unverified");
    if (auto ok = focus_guard::check_keystroke_target(rt, "inline deliver keyboard select", true); !ok)
        return std::unexpected(ok.error());
    const bool to_top = start == 0;
    const auto records = to_top ? keys::select_to_start() : keys::repeat_with_modifiers({pf::Key::shift}, pf::Key::left, count);
    (void)keys::send(*s->input, records);
    bool right = false;
    for (auto wait : {0ms, 40ms, 80ms, 160ms}) {
        if (wait.count()) rt.sleep(wait);
        if (without_cr(a11y::selection_text(e)) == expected) {
            right = true;
            break;
        }
    }
    if (!right) {
        (void)keys::send(*s->input, keys::tap(pf::Key::right));
        return give_up("keyboard_select_mismatch");
    }
    std::shared_ptr<pf::Automation> client;
    if (auto c = a11y::create_automation(*s->automation)) client = *c;
    std::function<IResult<void>()> verify;
    if (client) verify = focus_still_in(*client, e);
    auto snap = clip::paste_text(rt, paste_text, req.fallback_html, 0, clip::FieldWatch::by_caller, verify);
    if (!snap) {
        if (snap.error().kind == "focus_changed") return result_on_clipboard(rt, req, paste_text, std::string(kMovedOn), "focus_moved");
        return std::unexpected(snap.error());
    }
    // A field that ignores this paste too has not taken the result: it stays
    // on the clipboard, and the delivery is not reported as made.
    if (!field_changed(rt, e, current, &*snap)) {
        ilog().warn("inline deliver: the field ignored the keyboard-selected paste too; the result stays on the clipboard");
        return result_on_clipboard(rt, req, paste_text, std::string(kGiveUp), "keyboard_paste_unchanged");
    }
    clip::restore_now(rt, *snap);
    if (auto differs = paste_differs(rt, client.get(), e, req, current, start, slice, paste_text)) return *differs;
    return std::string(to_top ? "range_select_to_top_paste" : "range_keyboard_select_paste");
}

namespace {

std::vector<std::string_view> lines_in(std::string_view s) {
    std::vector<std::string_view> out;
    for (std::size_t a = 0;;) {
        const auto b = s.find('\n', a);
        out.push_back(s.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a));
        if (b == std::string_view::npos) return out;
        a = b + 1;
    }
}

// Chromium's editor pastes lines over a selection across its <div> lines
// inside the first of them, whatever form they come in: the draft's lines
// then sit one level deeper than the quoted reply and the lines below; and
// a list's lines pasted over list items land inside the first item. A new
// text of the same lines (the blank ones where they were) goes into a
// page's editor line by line instead, each line selected within its own
// block and read back before its paste. None where that does not apply.
std::optional<IResult<std::string>> paste_line_by_line(Runtime& rt, pf::Automation& client, pf::Element& target,
                                                       const DeliverRequest& req, const std::string& current,
                                                       std::size_t start, std::string_view slice,
                                                       std::string_view paste) {
    auto toolkit = pf::as_string(target.current(pf::ElementProperty::toolkit));
    if (!toolkit || !(text::iequals_ascii(*toolkit, "chromium") || text::iequals_ascii(*toolkit, "gecko")))
        return std::nullopt;
    if (slice.find('\n') == std::string_view::npos || slice.find('\r') != std::string_view::npos) return std::nullopt;
    const auto olds = lines_in(slice);
    auto news = lines_in(paste);
    // Blank lines the answer carries past the slice's last line (a pad a
    // mail composer's rule adds) would only add blank lines to the field.
    while (news.size() > olds.size() && text::trim_ws(news.back()).empty()) news.pop_back();
    if (olds.size() != news.size()) return std::nullopt;
    // A line the rewrite leaves as it is stays, with its bold and links.
    // Gecko's text pads each character outside the BMP with a U+FEFF the
    // page does not hold (and the rewrite does not carry): a line with an
    // emoji is the same line without it. Pasted over as plain text, it lost
    // its formatting and, its text the same as before, read as a paste the
    // field ignored.
    const auto same = [](std::string_view a, std::string_view b) {
        return a == b || text::strip_astral_padding(a) == text::strip_astral_padding(b);
    };
    std::size_t changed = 0;
    for (std::size_t i = 0; i < olds.size(); ++i) {
        if (text::trim_ws(olds[i]).empty() != text::trim_ws(news[i]).empty()) return std::nullopt;
        if (!same(olds[i], news[i])) ++changed;
    }
    if (changed == 0 || changed > 80) return std::nullopt;
    std::vector<std::size_t> at(olds.size());
    for (std::size_t i = 0, u = start; i < olds.size(); ++i) {
        at[i] = u;
        u += text::utf16_len(olds[i]) + 1;
    }
    auto s = rt.services();
    std::string before = current;
    // The first line went in elsewhere than planned (an editor that pasted
    // at a selection of its own): the field reads as neither what it was
    // nor what was planned, and its own undo takes that one paste out. The
    // field must then read as it did; only then is it handed on, untouched,
    // to the next way in.
    const auto undo_first_line = [&] {
        if (!focus_guard::check_keystroke_target(rt, "inline deliver line undo", true)) return false;
        (void)keys::send(*s->input, keys::ctrl_chord(pf::Key::z));
        for (auto wait : {40ms, 80ms, 160ms, 300ms, 500ms}) {
            rt.sleep(wait);
            if (text::strip_astral_padding(without_cr(whole_text(target))) ==
                text::strip_astral_padding(without_cr(current))) {
                ilog().info("inline deliver: the first line went in elsewhere than planned and was undone");
                return true;
            }
        }
        return false;
    };
    for (std::size_t k = olds.size(); k-- > 0;) {
        if (same(olds[k], news[k])) continue;
        if (auto c = inline_cancel::check(rt, "before deliver line"); !c) return std::unexpected(c.error());
        // A list item reads with its bullet, which is no text of the page:
        // the line after it is what is selected and pasted.
        std::string_view old_line = olds[k], new_line = news[k];
        std::size_t from = at[k];
        for (std::string_view bullet : {"\u2022 ", "\u25E6 ", "\u25AA "})
            if (old_line.starts_with(bullet) && new_line.starts_with(bullet)) {
                old_line.remove_prefix(bullet.size());
                new_line.remove_prefix(bullet.size());
                from += text::utf16_len(bullet);
            }
        // The field's last line, emptied by a paste over it whole, takes
        // the line break above it along (a blank line above it is lost):
        // its first character stays through the paste and goes after it.
        const auto keep = keep_first_char(before, from, old_line, new_line);
        const std::string_view selected_line = keep ? old_line.substr(keep->bytes) : old_line;
        if (!select_slice(rt, target, before, keep ? from + keep->units : from, selected_line)) {
            if (before == current) return std::nullopt;  // nothing written yet
            return result_on_clipboard(rt, req, paste, std::string(kPasteIgnored), "line_unselected");
        }
        if (auto ok = focus_guard::check_keystroke_target(rt, "inline deliver line", true); !ok)
            return std::unexpected(ok.error());
        (void)keys::send(*s->input, keys::release_modifiers());
        auto snap = clip::paste_text(rt, new_line, std::nullopt, 0, clip::FieldWatch::by_caller,
                                     focus_still_in(client, target));
        if (!snap) {
            if (snap.error().kind == "focus_changed")
                return result_on_clipboard(rt, req, paste, std::string(kMovedOn), "focus_moved");
            return std::unexpected(snap.error());
        }
        if (!field_changed(rt, target, before, &*snap))
            return result_on_clipboard(rt, req, paste, std::string(kPasteIgnored), "paste_unchanged");
        // What the field took must be the line, where it was planned: a
        // field that reads otherwise gets no further key (each next line's
        // selection would rest on a text nobody checked), and the result
        // waits on the clipboard.
        if (keep) {
            clip::restore_now(rt, *snap);
            auto removed = remove_kept_char(rt, target, before, from, old_line, new_line);
            if (!removed && removed.error().detail == "kept_char_paste_differs") {
                if (before == current && undo_first_line()) return std::nullopt;
                return result_on_clipboard(rt, req, paste, std::string(kPasteDiffers), "line_paste_differs");
            }
            if (!removed) return std::unexpected(removed.error());
        } else if (const auto planned = with_slice_replaced(before, from, old_line, new_line);
                   !planned || !field_reads_as(rt, target, *planned)) {
            ilog().warn("inline deliver: the field does not read as planned after line {} of {} was pasted; no more "
                        "lines go in",
                        k + 1, olds.size());
            clip::restore_now(rt, *snap);
            if (before == current && undo_first_line()) return std::nullopt;
            return result_on_clipboard(rt, req, paste, std::string(kPasteDiffers), "line_paste_differs");
        } else {
            clip::restore_now(rt, *snap);
        }
        before = whole_text(target);
    }
    ilog().info("inline deliver: pasted {} lines of the slice one by one", changed);
    return std::string("range_paste");
}

}  // namespace

constexpr std::string_view kTypingNotAllowed =
    "inline deliver: the text box did not take the rewrite through its accessibility interface, and on this desktop "
    "Tarnwick types into such a field only after your yes (turn on typing into browsers on the Inline rewrite page; "
    "the desktop then asks you once); the text box keeps its own text";

constexpr std::string_view kTypingLost =
    "inline deliver: the desktop took Tarnwick's typing but the text box showed none of it; the text box keeps its "
    "own text";

constexpr std::string_view kTypingEnded =
    "inline deliver: the desktop ended Tarnwick's typing before the rewrite went in; it asks again the next time; the "
    "text box keeps its own text";

namespace {

// Whether the field comes to read as `want` once typed keys went to the
// desktop. The field shows them as its program gets to each, which on a
// loaded machine can take seconds for a long rewrite: the wait goes on while
// the text keeps changing and ends when it has stood still for a while (or
// at a cap), so a slow field is not taken for one that lost the keys.
// `underway` tells a text on the way to `want` (the typing begun and not
// done), which the field shows while keys are still to come: a browser on a
// loaded machine went more than two seconds without showing the next key
// and then showed them all. Such a text is waited on up to the cap, not
// taken for keys that were lost.
bool typed_text_shows(Runtime& rt, pf::Element& target, const std::string& want,
                      const std::function<bool(const std::string&)>& underway = {}) {
    constexpr auto kStill = 2000ms;
    constexpr auto kCap = 60s;
    const auto wanted = without_cr(want);
    auto last = without_cr(whole_text(target));
    const auto start = rt.mono();
    auto changed_at = start;
    auto step = 20ms;
    while (last != wanted) {
        const auto now = rt.mono();
        if (now - start >= kCap) return false;
        if (now - changed_at >= kStill && !(underway && underway(last))) return false;
        rt.sleep(step);
        step = std::min<std::chrono::milliseconds>(step * 2, 200ms);
        auto seen = without_cr(whole_text(target));
        if (seen != last) {
            last = std::move(seen);
            changed_at = rt.mono();
        }
    }
    return true;
}

}  // namespace

// A field that takes no edit of its own (a browser's text area) on a
// session whose desktop types for the program: the desktop's permission
// first (its dialog, once), then the slice is selected through the tree,
// the field and the selection read back, and only then the text is typed
// over the selection; the field is read back after. Nothing is typed over
// a field whose text is not the text that was read.
IResult<DeliveryOutcome> type_over_slice(Runtime& rt, const DeliverRequest& req, pf::Automation& client,
                                         pf::Element& target, pf::Input& typing, const std::string& current,
                                         std::size_t start, const std::string& slice, const std::string& paste) {
    auto s = rt.services();
    const auto said = [&](std::string_view message, const char* detail) -> std::unexpected<InlineError> {
        if (s && s->clipboard) return result_on_clipboard(rt, req, paste, std::string(message), detail);
        return lost(std::string(message), detail);
    };
    if (auto ready = typing.ready(); !ready) {
        ilog().info("inline deliver: the desktop does not type for Tarnwick: {}", ready.error().message());
        if (ready.error().code() == pf::errc::session_ended) return said(kTypingEnded, "typing_ended");
        if (ready.error().code() == pf::errc::access_denied) return said(kTypingNotAllowed, "typing_not_allowed");
        return said(kNoWayIn, "typing_unavailable");
    }
    const auto want = with_slice_replaced(current, start, slice, paste);
    if (!want) return said(kNoWayIn, "ax_edit_unchanged");
    // The desktop's dialog of a first session held the keyboard: the
    // field's window takes it back as the dialog goes, and a selection made
    // before that is the window's to reset.
    for (auto wait : {0ms, 50ms, 100ms, 200ms, 400ms, 800ms, 1600ms}) {
        if (wait.count()) rt.sleep(wait);
        if (focus_still_in(client, target)()) break;
    }
    if (without_cr(whole_text(target)) != without_cr(current))
        return result_on_clipboard(rt, req, paste, std::string(kDraftChanged), "field_changed");
    // Typing replaces the selection: it must be the slice, read back now.
    if (!select_slice(rt, target, current, start, slice) ||
        (!slice.empty() && without_cr(a11y::selection_text(target)) != without_cr(slice))) {
        ilog().info("inline deliver: the slice could not be selected for typing; the field is left alone");
        return said(kNoWayIn, "range_unverified");
    }
    if (auto c = inline_cancel::check(rt, "before deliver typing"); !c) return std::unexpected(c.error());
    if (auto ok = focus_guard::check_keystroke_target(rt, "inline deliver typing", true); !ok)
        return std::unexpected(ok.error());
    if (auto still = focus_still_in(client, target)(); !still) return said(kMovedOn, "focus_moved");
    if (without_cr(whole_text(target)) != without_cr(current))
        return result_on_clipboard(rt, req, paste, std::string(kDraftChanged), "field_changed");
    const auto stopped = [&](const Error& e) -> std::unexpected<InlineError> {
        const bool untouched = without_cr(whole_text(target)) == without_cr(current);
        ilog().warn("inline deliver: typing through the desktop stopped: {} (field untouched: {})", e.message(),
                    untouched);
        if (untouched) return said(kTypingEnded, "typing_ended");
        return lost("inline deliver: the desktop stopped Tarnwick's typing midway, so the text box holds part of the "
                    "rewrite in place of the text it was to replace",
                    "typing_cut");
    };
    // The desktop may drop the first key of its typing (a seat that gains
    // its keyboard with that key passes it to no window): a Shift pressed
    // and let go, which types and selects nothing, goes first and takes that
    // loss. The first character then goes alone and must read back in place
    // of the selection before the rest follows. A field that still reads as
    // it did is a program yet to get to the key (a browser on a loaded
    // machine took seconds): it is waited for up to the typing's cap and
    // never typed again, as a key typed twice would land twice.
    if (auto woke = keys::send(typing, keys::tap(platform::Key::shift)); !woke) return stopped(woke.error());
    // The first character replaces the selection: the field, its selection
    // and the focus are read again now. A program busy with the Shift may
    // answer for a moment as if they were not: they are read until they
    // read as before, for a while.
    enum class Stands { yes, text, selection, focus } stands = Stands::yes;
    for (auto wait : {0ms, 50ms, 100ms, 200ms, 400ms, 800ms, 1600ms}) {
        if (wait.count()) rt.sleep(wait);
        if (without_cr(whole_text(target)) != without_cr(current)) stands = Stands::text;
        else if (!slice.empty() && without_cr(a11y::selection_text(target)) != without_cr(slice))
            stands = Stands::selection;
        else if (!focus_still_in(client, target)()) stands = Stands::focus;
        else stands = Stands::yes;
        if (stands == Stands::yes) break;
    }
    if (stands == Stands::text) return result_on_clipboard(rt, req, paste, std::string(kDraftChanged), "field_changed");
    if (stands == Stands::selection) {
        ilog().info("inline deliver: the slice is no longer selected for typing; the field is left alone");
        return said(kNoWayIn, "range_unverified");
    }
    if (stands == Stands::focus) return said(kMovedOn, "focus_moved");
    std::size_t first_end = 0;
    if (!paste.empty()) (void)text::next_code_point(paste, first_end);
    const std::string first = paste.substr(0, first_end);
    const auto after_first = with_slice_replaced(current, start, slice, first);
    if (!after_first) return said(kNoWayIn, "ax_edit_unchanged");
    if (auto typed = keys::send(typing, keys::type_text(first, keys::Newline::return_key)); !typed)
        return stopped(typed.error());
    const std::string as_read = without_cr(current);
    if (!typed_text_shows(rt, target, *after_first, [&](const std::string& seen) { return seen == as_read; })) {
        if (without_cr(whole_text(target)) == as_read) {
            ilog().warn("inline deliver: the field showed none of the desktop's keys; the field keeps its text");
            return said(kTypingLost, "typing_lost");
        }
        ilog().warn("inline deliver: the field does not read as the first typed character in place of the slice");
        return lost("inline deliver: the text typed into the text box does not read back as the rewrite; check the text "
                    "box",
                    "typed_unverified");
    }
    if (auto typed = keys::send(typing, keys::type_text(std::string_view(paste).substr(first_end),
                                                        keys::Newline::return_key));
        !typed)
        return stopped(typed.error());
    // Underway: the field's text before and after the slice as it was, and
    // between them the start of the rewrite as typed, from its first
    // character on and short of its end.
    const std::u32string cur = text::to_u32(current);
    const auto at = code_point_at(cur, start);
    const std::string before = at ? without_cr(text::from_u32(cur.substr(0, *at))) : std::string();
    const std::string after =
        at ? without_cr(text::from_u32(cur.substr(*at + text::to_u32(slice).size()))) : std::string();
    const std::string typed_text = without_cr(paste);
    const auto underway = [&](const std::string& seen) {
        if (!at || seen.size() < before.size() + after.size() + first_end) return false;
        if (!seen.starts_with(before) || !seen.ends_with(after)) return false;
        const std::string_view middle =
            std::string_view(seen).substr(before.size(), seen.size() - before.size() - after.size());
        return middle.size() >= first_end && middle.size() < typed_text.size() && typed_text.starts_with(middle);
    };
    if (!typed_text_shows(rt, target, *want, underway)) {
        ilog().warn("inline deliver: the field does not read as the rewrite after typing");
        return lost("inline deliver: the text typed into the text box does not read back as the rewrite; check the text "
                    "box",
                    "typed_unverified");
    }
    DeliveryOutcome out;
    out.method = "desktop_typing";
    read_back(rt, target, req, out);
    return out;
}

// Where no key and no paste can reach the field: the rewrite goes in
// through the field's own editing of its text, checked by reading the field
// back; a field that does not take it (a browser's text area answers every
// edit with success and changes nothing) keeps its text, and the user is
// told plainly that the result did not go in.
namespace {

IResult<DeliveryOutcome> deliver_without_keys(Runtime& rt, const DeliverRequest& req, pf::Automation& client,
                                              const pf::ElementPtr& target, const pf::ElementPtr& focused, bool inside,
                                              const std::string& current, std::size_t start, const std::string& slice,
                                              const std::string& paste) {
    if (!inside && user_moved_on(client, focused, target)) {
        ilog().info("inline deliver: the focus moved to another field or window; the field is left alone");
        return result_on_clipboard(rt, req, paste, std::string(kMovedOn), "focus_moved");
    }
    if (!inside) {
        // The field's own window still has the focus: the field gets it back
        // through the tree (no key is needed for that).
        (void)target->set_focus();
        bool back = false;
        for (auto wait : {20ms, 40ms, 80ms, 160ms, 300ms}) {
            rt.sleep(wait);
            if (auto f = client.focused_element(); f && *f && focus_within_target(client, **f, *target)) {
                back = true;
                break;
            }
        }
        if (!back) return lost("inline deliver: the text box would not take focus back", "refocus_refused");
    }
    if (req.skip_ax_write || !offers_editable_text(*target)) {
        // A field whose text the tree offers read-only (Kate's text view,
        // Chromium's text area) takes the rewrite as keys, where the desktop
        // types for the program: the same way in as a field that ignores
        // its own edits, not a desktop that lets nothing in.
        if (auto s = rt.services(); s && s->desktop_typing)
            return type_over_slice(rt, req, client, *target, *s->desktop_typing, current, start, slice, paste);
        return result_on_clipboard(rt, req, paste, std::string(kNoWayIn), "no_editable_text");
    }
    if (auto c = inline_cancel::check(rt, "before deliver"); !c) return std::unexpected(c.error());
    auto edit = edit_in_place(rt, *target, current, start, slice, paste);
    if (!edit) return std::unexpected(edit.error());
    if (*edit == EditOutcome::untouched) {
        // One more read: an edit the field showed only now stands.
        if (auto want = with_slice_replaced(current, start, slice, paste);
            want && without_cr(whole_text(*target)) == without_cr(*want)) {
            DeliveryOutcome out;
            out.method = "ax_silent_late";
            read_back(rt, *target, req, out);
            return out;
        }
        if (auto s = rt.services(); s && s->desktop_typing)
            return type_over_slice(rt, req, client, *target, *s->desktop_typing, current, start, slice, paste);
        ilog().warn("inline deliver: the field did not take the rewrite through its editable text, and this session "
                    "lets no program type or paste into it; the field keeps its text");
        return result_on_clipboard(rt, req, paste, std::string(kNoWayIn), "ax_edit_unchanged");
    }
    DeliveryOutcome out;
    out.method = *edit == EditOutcome::landed ? "ax_silent" : "ax_silent_late";
    read_back(rt, *target, req, out);
    return out;
}

}  // namespace

IResult<DeliveryOutcome> deliver_to_target(Runtime& rt, const DeliverRequest& asked) {
    // The user waits on this delivery, as on the read before it.
    const pf::UrgentReads urgent;
    DeliverRequest req = asked;
    auto entry = rt.take_target(req.target_id);
    if (!entry) return hand_back();
    if (!entry->deliverable) return hand_back();
    auto s = rt.services();
    if (!s || !s->automation) return hand_back();
    // A session that lets no program type or paste (Wayland) has one way
    // into the field: its own editing of its text, read back to be sure.
    const bool keyless = !s->input || !s->clipboard;
    inline_cancel::SyntheticInput bracket(rt);

    const std::string paste = !req.fallback_text.empty() ? req.fallback_text : req.text;
    if (auto ok = focus_guard::check_or_refocus(rt, req.expected_pid, req.frontmost_guard_pid); !ok) {
        // The user is working in another program now: the result waits on
        // the clipboard rather than being typed where they are.
        if (ok.error().kind == "focus_changed") {
            ilog().info("inline deliver: the focus is in another program ({}); the result goes on the clipboard",
                        ok.error().detail.value_or(""));
            return result_on_clipboard(rt, req, paste, std::string(kMovedOn), "focus_moved");
        }
        return std::unexpected(ok.error());
    }
    if (auto c = inline_cancel::check(rt, "before deliver"); !c) return std::unexpected(c.error());
    auto client_r = a11y::create_automation(*s->automation);
    if (!client_r) return platform_error(client_r.error());
    pf::Automation& client = **client_r;

    if (!entry->url.empty()) {
        const auto pages = list_pages_in_front(rt, client);
        if (inline_text::pages_differ(entry->url, pages)) {
            ilog().info("inline deliver: the page in front is not the page the rewrite was read from pages_in_front={}",
                        pages.size());
            return lost("inline deliver: another page is in front of the one the rewrite started in", "page_changed");
        }
    }
    pf::ElementPtr target = entry->element;
    bool refound = false;
    if (!target || !pf::as_int(target->current(pf::ElementProperty::role))) {
        target = refind_field(rt, client, *entry);
        if (!target)
            return lost("inline deliver: the text box is gone and no field with its name and text took its place",
                        "target_gone");
        ilog().info("inline deliver: retained element is gone; found the field again by name and text");
        refound = true;
    }
    // The lines the rewrite changed went in one by one: how, read back.
    const auto pasted_by_lines = [&](const IResult<std::string>& lines) -> IResult<DeliveryOutcome> {
        if (!lines) return std::unexpected(lines.error());
        DeliveryOutcome out;
        out.method = *lines;
        read_back(rt, *target, req, out);
        return out;
    };
    const std::string current = whole_text(*target);
    // Lines pasted as plain text into a page's editor come out as the
    // editor makes them: Firefox breaks them with <br> and adds blank lines
    // around them, Chromium nests them one block deeper than the lines
    // around them. Where the field keeps its lines as blocks they go in as
    // the <div> lines it keeps; a <br>-lined editor takes the plain text.
    if (!req.fallback_html) {
        const auto toolkit = pf::as_string(target->current(pf::ElementProperty::toolkit)).value_or("");
        const bool chromium = text::iequals_ascii(toolkit, "chromium");
        if ((chromium || text::iequals_ascii(toolkit, "gecko")) && paste.find('\n') != std::string::npos &&
            lines_are_blocks(client, *target))
            req.fallback_html = block_lines_html(paste, chromium);
    }
    const std::string slice = !req.full_slice.empty() ? req.full_slice : req.original_slice;
    const std::size_t hint = req.slice_start_utf16   ? *req.slice_start_utf16
                             : req.range_start_utf16 ? *req.range_start_utf16
                                                     : 0;
    auto start_r = inline_text::locate_slice(current, entry->text, hint, slice);
    if (!start_r) {
        // The user kept typing over the text that was read: their words
        // stay as they are, and the rewrite waits on the clipboard.
        ilog().info("inline deliver: the slice that was read is no longer in the field; the result goes on the clipboard");
        return result_on_clipboard(rt, req, paste, std::string(kDraftChanged), "slice_gone");
    }
    const std::size_t start = *start_r;
    // A field that takes so many characters and no more (a page's input
    // with a maxlength) would keep only the rewrite's start, and the rest of
    // it and the old text would be gone: nothing goes in, and the user is
    // told why. A rewrite that makes an overlong field no longer is let in.
    if (const auto limit = pf::as_int(target->current(pf::ElementProperty::max_length)); limit && *limit >= 0) {
        const std::size_t now_len = inline_text::utf16_len_without_cr(current);
        const std::size_t would = now_len - std::min(now_len, inline_text::utf16_len_without_cr(slice)) +
                                  inline_text::utf16_len_without_cr(paste);
        if (would > static_cast<std::size_t>(*limit) && would > now_len) {
            ilog().info("inline deliver: the field takes {} characters and the rewrite would make it {}; nothing goes in",
                        *limit, would);
            return result_on_clipboard(rt, req, paste,
                                       fmt::format("inline deliver: the text box takes no more than {} characters and "
                                                   "the rewrite would make it {}, so the result is on your clipboard, "
                                                   "paste it where you want it",
                                                   *limit, would),
                                       "over_length_limit");
        }
    }
    const bool unchanged = without_cr(current) == without_cr(entry->text);
    bool inside = false;
    pf::ElementPtr focused;
    if (auto f = client.focused_element(); f && *f) {
        focused = *f;
        inside = focus_within_target(client, *focused, *target);
    }
    const bool selected = !slice.empty() && without_cr(a11y::selection_text(*target)) == without_cr(slice);
    ilog().info("inline deliver: the field reads {} chars ({} as read), focus {}, slice at {} ({} chars){}",
                text::char_count(current), text::char_count(entry->text), inside ? "inside" : "elsewhere", start,
                text::char_count(slice), selected ? ", selected" : "");
    // After an edit the field did not show at once: whether it shows now.
    // A provider may answer from a cache for a while after the edit landed;
    // such a field holds the rewrite already and nothing may write it again.
    std::optional<std::string> edit_expected;
    const auto edit_showed_in = [&](const std::string& now) -> std::optional<DeliveryOutcome> {
        if (!edit_expected || without_cr(now) != without_cr(*edit_expected)) return std::nullopt;
        ilog().info("inline deliver: the field showed its own edit only when read again");
        DeliveryOutcome out;
        out.method = "ax_silent_late";
        read_back(rt, *target, req, out);
        return out;
    };
    const auto edit_showed_late = [&] { return edit_showed_in(whole_text(*target)); };
    if (keyless) return deliver_without_keys(rt, req, client, target, focused, inside, current, start, slice, paste);
    // A field that takes edits of its own gets the rewrite that way: no
    // select-all, no clipboard, no settle waits.
    if (inside && !req.skip_ax_write && takes_own_edits(*target)) {
        auto edit = edit_in_place(rt, *target, current, start, slice, paste);
        if (!edit) return std::unexpected(edit.error());
        if (*edit != EditOutcome::untouched) {
            DeliveryOutcome out;
            out.method = *edit == EditOutcome::landed ? "ax_silent" : "ax_silent_late";
            read_back(rt, *target, req, out);
            return out;
        }
        // The field is read once more before anything else writes to it:
        // an edit that showed late must not be written a second time, and
        // every other way in writes only into the text that was read.
        edit_expected = with_slice_replaced(current, start, slice, paste);
        const std::string now = whole_text(*target);
        if (auto late = edit_showed_in(now)) return *late;
        if (without_cr(now) != without_cr(current))
            return result_on_clipboard(rt, req, paste, std::string(kDraftChanged), "field_changed");
    }
    // A block of a page's editor is written here or not at all: a select-all
    // or a paste at the caret would reach the whole document, and the
    // document shows no text to check either by.
    const bool page_block = focused && block_of_focused_page(*focused, *target);
    if (!refound && inside && unchanged && !page_block) {
        if (req.fallback_mode == "select_all_paste" ||
            (req.fallback_mode != "cascade" && (slice.empty() || selected))) {
            if (auto late = edit_showed_late()) return *late;
            // A page's editor whose lines are blocks of their own (a bold
            // word, a link) loses every line's formatting to a paste of the
            // whole field as plain text: the lines the rewrite changed go in
            // one by one, and the others stay as they are.
            if (req.fallback_mode == "select_all_paste" && lines_are_blocks(client, *target))
                if (auto lines = paste_line_by_line(rt, client, *target, req, current, start, slice, paste))
                    return pasted_by_lines(*lines);
            return hand_back();
        }
    }
    if (!inside && user_moved_on(client, focused, target)) {
        ilog().info("inline deliver: the focus moved to another field or window; the result goes on the clipboard");
        return result_on_clipboard(rt, req, paste, std::string(kMovedOn), "focus_moved");
    }
    if (!inside) {
        (void)target->set_focus();
        bool back = false;
        for (auto wait : {20ms, 40ms, 80ms, 160ms, 300ms}) {
            rt.sleep(wait);
            if (auto f = client.focused_element(); f && *f && focus_within_target(client, **f, *target)) {
                back = true;
                break;
            }
        }
        if (back) {
            ilog().info("inline deliver: focus had moved; put it back on the field the rewrite started in");
        } else {
            if (auto f = client.focused_element(); f && *f) {
                const std::string name = inline_text::first_chars(a11y::element_name(**f), 40);
                ilog().info("inline deliver: refocus refused; focus is on {} {} (pid {}, target pid {}, foreground pid {})",
                            a11y::element_role(**f), nlohmann::json(name).dump(), element_pid(**f), entry->pid,
                            foreground_pid(*s->desktop));
            }
            return lost("inline deliver: the text box would not take focus back", "refocus_refused");
        }
    }
    const auto caret = a11y::caret_offset(*target, current, -1);
    // A page's editor that empties the last line of its field (the text
    // after a line break) takes the line break with it: a paste over the
    // whole last paragraph leaves one line break fewer above it. The first
    // character of the slice stays while the rest is pasted over, and goes
    // after, when the new text holds the line.
    const auto keep = keep_first_char(current, start, slice, paste);
    const std::string_view selected_slice = keep ? std::string_view(slice).substr(keep->bytes) : std::string_view(slice);
    const std::size_t selected_start = keep ? start + keep->units : start;
    if (inside && !keep) {
        if (auto lines = paste_line_by_line(rt, client, *target, req, current, start, slice, paste))
            return pasted_by_lines(*lines);
    }
    const bool still_selected = selected && !keep && without_cr(a11y::selection_text(*target)) == without_cr(slice);
    if (!still_selected && !select_slice(rt, *target, current, selected_start, selected_slice)) {
        if (auto late = edit_showed_late()) return *late;
        ilog().info("inline deliver: range selection did not verify (start={} slice_chars={})", start,
                    text::char_count(slice));
        const bool fits = slice.empty() || req.fallback_mode == "cascade" || req.fallback_mode == "select_all_paste";
        // A slice across the paragraphs of a page's editor (each its own
        // object) cannot be selected through the tree: it is selected with
        // keys from the caret and pasted over once the selection reads back
        // as the slice, rather than deleted a key at a time (a long draft
        // took a minute that way, and nothing checked the keys' work).
        // The user may have typed on after the slice: the slice was found
        // where it stands now, and the keys' selection is read back before
        // the paste, so their words are neither selected nor lost.
        if (inside && req.fallback_mode == "cascade" && !text::trim_ws(slice).empty() &&
            req.cascade_backspaces + req.cascade_forward_deletes > 0) {
            ilog().info("inline deliver: selecting the slice with keys instead");
            auto method = keyboard_select_and_paste(rt, *target, req, current, start, slice, paste);
            if (!method) return std::unexpected(method.error());
            DeliveryOutcome out;
            out.method = *method;
            out.fallback_reason = "range_unverified";
            read_back(rt, *target, req, out);
            return out;
        }
        if (inside && caret && unchanged && select_slice(rt, *target, current, *caret, "") && fits) return hand_back();
        if (!unchanged) return result_on_clipboard(rt, req, paste, std::string(kDraftChanged), "field_changed");
        return lost("inline deliver: could not select the original text in the field again", "range_unverified");
    }
    if (inside && !keep && ends_on_a_line_boundary(*target, current, start, slice)) {
        if (end_selection_inside_its_line(rt, *target, slice)) {
            // A selection that ends inside its last line's text takes the
            // new lines as <div> lines of their own, each where its old
            // line stood.
            if (req.fallback_html) req.fallback_html = block_lines_html(paste, false);
        } else {
            // The keys did not leave the selection where they should have:
            // it is set again through the tree, and checked, before the
            // paste.
            ilog().info("inline deliver: the selection's end did not move into the slice's last line");
            if (!select_slice(rt, *target, current, selected_start, selected_slice))
                return lost("inline deliver: could not select the original text in the field again", "range_unverified");
        }
    }
    if (auto c = inline_cancel::check(rt, "before deliver paste"); !c) return std::unexpected(c.error());
    if (auto ok = focus_guard::check_keystroke_target(rt, "inline deliver", true); !ok) return std::unexpected(ok.error());
    (void)keys::send(*s->input, keys::release_modifiers());
    auto snap = clip::paste_text(rt, paste, req.fallback_html, 0, clip::FieldWatch::by_caller,
                                 focus_still_in(client, *target));
    if (!snap) {
        if (snap.error().kind == "focus_changed") return result_on_clipboard(rt, req, paste, std::string(kMovedOn), "focus_moved");
        return std::unexpected(snap.error());
    }
    const auto t0 = rt.mono();
    const bool changed = field_changed(rt, *target, current, &*snap);
    DeliveryOutcome out;
    if (changed && keep) {
        // The paste showed: the user's clipboard is theirs again now, before
        // the kept character goes (a key, no clipboard).
        clip::restore_now(rt, *snap);
        auto removed = remove_kept_char(rt, *target, current, start, slice, paste);
        if (!removed && removed.error().detail == "kept_char_paste_differs")
            return result_on_clipboard(rt, req, paste, std::string(kPasteDiffers), "paste_differs");
        if (!removed) return std::unexpected(removed.error());
        ilog().info("inline deliver: range paste over the last line changed the field after {} ms",
                    ms_between(t0, rt.mono()));
        out.method = "range_paste";
    } else if (changed) {
        ilog().info("inline deliver: range paste changed the field after {} ms", ms_between(t0, rt.mono()));
        clip::restore_now(rt, *snap);
        if (auto differs = paste_differs(rt, &client, *target, req, current, start, slice, paste)) return *differs;
        out.method = "range_paste";
    } else {
        if (req.fallback_mode != "cascade") {
            // The result the field ignored stays on the clipboard for the
            // user to paste: the snapshot is dropped, not put back.
            ilog().warn("inline deliver: the field did not change in the {} ms after the paste; the result stays on the "
                        "clipboard",
                        ms_between(t0, rt.mono()));
            return result_on_clipboard(rt, req, paste, std::string(kPasteIgnored), "paste_unchanged");
        }
        // The keyboard fallback pastes once more and brings the user's
        // clipboard back after its own paste.
        clip::restore_now(rt, *snap);
        ilog().info("inline deliver: the field ignored the range paste for {} ms; selecting the slice with keys instead",
                    ms_between(t0, rt.mono()));
        auto method = keyboard_select_and_paste(rt, *target, req, current, start, slice, paste);
        if (!method) return std::unexpected(method.error());
        out.method = *method;
        out.fallback_reason = "paste_unchanged";
    }
    read_back(rt, *target, req, out);
    return out;
}

}  // namespace tarnwick::inline_windows
