#include "daemon/inline/read.h"

#include <unistd.h>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/blocking.h"
#include "base/debug_text.h"
#include "base/unicode.h"
#include "core/text/programs.h"
#include "daemon/inline/cancel.h"
#include "daemon/inline/clipboard_ops.h"
#include "daemon/inline/deliver.h"
#include "daemon/inline/inline_text.h"
#include "daemon/inline/keys.h"
#include "daemon/inline/overlay_partner.h"
#include "daemon/inline/process.h"
#include "daemon/a11y/a11y.h"
#include "platform/errors.h"

namespace tarnwick::inline_windows {

namespace pf = tarnwick::platform;
using namespace std::chrono_literals;
using inline_text::is_text_input_role;

namespace {

constexpr std::string_view kReadPasswordMessage =
    "focused element is a password field — Tarnwick never reads or rewrites password fields";
constexpr std::string_view kDocsTarget = "docs-texteventtarget-descendant";
// What the user is told when a field read only through keys and the
// clipboard could not be read for sure: nothing of it is rewritten.
constexpr std::string_view kKeyboardReadUnsure =
    "Tarnwick couldn't read the text at your cursor. Click into the editor text and try again.";
// What the user is told when the selection in an office document runs over
// more than one paragraph: each paragraph is its own text on the
// accessibility bus, so only the part in the focused one could be read and
// written, and the rest of the selection would be left as it was.
constexpr std::string_view kAcrossParagraphs =
    "Tarnwick rewrites one paragraph at a time in this document, so your selection was left as it was. Select text "
    "within one paragraph and try again.";
// What the user is told when the read's keys selected text and its copy
// never came: whether the selection still stands could not be read back,
// so no key went to collapse it.
constexpr std::string_view kKeyboardReadSelectionLeft =
    "Tarnwick couldn't read the text at your cursor, and the text it selected to read may still be selected. Click "
    "into the editor text before you type, then try again.";
// What the user is told when a keyboard read moved the caret and it could
// not be brought back: the farthest a failed read moves it back by keys.
constexpr std::size_t kKeyboardRestoreSteps = 4000;
constexpr std::string_view kKeyboardReadCaretMoved =
    "Tarnwick couldn't read the text at your cursor, and your cursor moved while it tried. Click where you were "
    "typing, then try again.";
constexpr std::string_view kKeyboardReadTooLong =
    "the draft is too large to clear safely: the text before the caret is longer than a keyboard read takes";

std::size_t ms_since(Runtime& rt, std::chrono::steady_clock::time_point t) {
    return static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(rt.mono() - t).count());
}

// Where a read's time goes, step by step, for the read's log line: only
// durations, nothing of the field.
// A step's wait for the accessibility connection's lock (held by other
// threads' calls) and its calls are told beside its time where it waited.
struct StepTimes {
    Runtime& rt;
    std::chrono::steady_clock::time_point at = rt.mono();
    pf::CallLockWaits waits = pf::this_thread_call_lock_waits();
    std::string line;
    void mark(std::string_view step) {
        const auto now = rt.mono();
        line += fmt::format(" {}_ms={}", step, std::chrono::duration_cast<std::chrono::milliseconds>(now - at).count());
        const pf::CallLockWaits w = pf::this_thread_call_lock_waits();
        if (const auto waited_ms = (w.waited_ns - waits.waited_ns) / 1000000; waited_ms > 0)
            line += fmt::format(" {}_lock_ms={} {}_calls={}", step, waited_ms, step, w.calls - waits.calls);
        waits = w;
        at = now;
    }
};

// Out of line: inlined into the long read, the compiler took the optional's
// value for read before it was set.
[[gnu::noinline]] std::string opt_debug(const std::optional<std::size_t>& v) { return debug_text(v); }

std::optional<pf::Rect> first_rect(pf::TextRange& r) {
    auto rects = r.bounding_rectangles();
    if (!rects || rects->empty()) return std::nullopt;
    return rects->front();
}

std::optional<pf::Rect> positive_rect(pf::Element& e) {
    auto r = pf::as_rect(e.current(pf::ElementProperty::bounding_rectangle));
    if (!r || r->w < 1 || r->h < 1) return std::nullopt;
    return *r;
}

// An element kind (`a11y::element_role`) of a box, a window or a document:
// what holds the content rather than being a field.
bool generic_role(std::string_view r) {
    const auto role = pf::role_of_name(r);
    return role && a11y::is_generic_role(*role);
}

// The window whose accessible object holds a Chromium renderer's tree: on
// X11 Chromium draws its pages into the top-level window and gives no child
// window per renderer, so it is the foreground window itself when the
// focused element is drawn by Chromium.
pf::WindowHandle render_widget_host(pf::WindowHandle fg, pf::Element& focused) {
    return drawn_by_chromium(focused) ? fg : pf::no_window;
}

void poke_chromium(Runtime& rt, const pf::Services& s, pf::Element& focused, std::string_view app,
                   std::string_view role) {
    auto fg = s.desktop->foreground_window();
    if (!fg || *fg == pf::no_window) return;
    const pf::WindowHandle widget = render_widget_host(*fg, focused);
    if (widget == pf::no_window) return;
    const auto pid = static_cast<std::int32_t>(s.desktop->window_process_id(*fg));
    if (!rt.take_poke(pid)) return;
    if (s.desktop->accessible_child_count(widget))
        ilog().info("inline read: unresolved focus in Chromium host (app={}, role={}) — poked renderer a11y, will poll "
                    "for the built tree",
                    app, role);
}

// WhatsApp's desktop host draws its composer in another top-level window.
pf::WindowHandle visual_host_window(pf::Desktop& d, std::string_view app, std::string_view title) {
    if (app.size() != 13 || !text::iequals_ascii(app, "whatsapp.root") || title.empty()) return pf::no_window;
    for (pf::WindowHandle w : d.top_level_windows()) {
        auto t = d.window_title(w, 512);
        if (t && *t == title) return w;
    }
    return pf::no_window;
}

}  // namespace

std::string rect_debug(const std::optional<pf::Rect>& r) {
    if (!r) return "none";
    return debug_rect(r->x, r->y, r->w, r->h);
}

api::FocusedFieldReply field_reply(const FocusedField& f) {
    const auto rect = [](const std::optional<pf::Rect>& r) -> std::optional<api::RectReply> {
        if (!r) return std::nullopt;
        return api::RectReply{.h = r->h, .w = r->w, .x = r->x, .y = r->y};
    };
    std::optional<std::vector<std::vector<std::string>>> header;
    if (!f.compose_header.empty()) {
        header.emplace();
        for (const auto& [label, value] : f.compose_header) header->push_back({label, value});
    }
    return {.app = f.app,
            .aria_label = f.aria_label,
            .axidentifier = f.axidentifier,
            .browser_class = f.browser_class,
            .bundle_id = f.bundle_id.empty() ? std::nullopt : std::optional<std::string>(f.bundle_id),
            .caret_above_body = f.caret_above_body,
            .caret_rect = rect(f.caret_rect),
            .compose_header = std::move(header),
            .context = f.context,
            .elem_rect = rect(f.elem_rect),
            .field_label = f.field_label,
            .frontmost_pid = f.frontmost_pid,
            .keyboard_only = f.keyboard_only,
            .lines_are_blocks = f.lines_are_blocks ? std::optional<bool>(true) : std::nullopt,
            .local_context = f.local_context,
            .pid = f.pid,
            .role = f.role,
            .selected_text = f.selected_text,
            .selection_length = f.selection_length,
            .selection_offset = f.selection_offset,
            .target_id = f.target_id,
            .url = f.url,
            .value = f.value,
            .window_title = f.window_title};
}

std::string automation_id(pf::Element& e) {
    auto v = pf::as_string(e.current(pf::ElementProperty::accessible_id));
    return v ? *v : std::string();
}

std::optional<std::string> document_url(pf::Element& e) {
    auto vp = e.value_interface();
    if (!vp || !*vp) return std::nullopt;
    auto v = (*vp)->value();
    if (!v) return std::nullopt;
    std::string t(text::trim_ws(*v));
    if (t.starts_with("http://") || t.starts_with("https://")) return t;
    return std::nullopt;
}

std::optional<pf::Rect> caret_rect(pf::Element& e) {
    auto tp = e.text_interface();
    if (!tp || !*tp) return std::nullopt;
    auto sel = (*tp)->selection();
    if (!sel || sel->empty() || !(*sel)[0]) return std::nullopt;
    pf::TextRange& range = *(*sel)[0];
    // A selection is placed by its first character: the extents of a whole
    // long selection cost some programs one measure per character (tens of
    // seconds for a selected 50 KB line), and only where it starts is used.
    if (auto head = range.clone(); head && *head) {
        auto t = (*head)->text(1);
        if (t && !t->empty() && (*head)->move_endpoint_by_range(pf::Endpoint::end, range, pf::Endpoint::start) &&
            (*head)->move_endpoint_by_unit(pf::Endpoint::end, pf::TextUnit::character, 1).value_or(0) == 1)
            if (auto r = first_rect(**head); r && (r->w > 0.5 || r->h > 0.5)) return r;
    }
    if (auto r = first_rect(range); r && (r->w > 0.5 || r->h > 0.5)) return r;
    // A degenerate caret: the right edge of the character before it ...
    if (auto c = range.clone(); c && *c) {
        auto moved = (*c)->move_endpoint_by_unit(pf::Endpoint::start, pf::TextUnit::character, -1);
        if (moved && *moved != 0) {
            auto t = (*c)->text(2);
            const bool after_break = t && !t->empty() && ((*t)[0] == '\n' || (*t)[0] == '\r');
            if (!after_break)
                if (auto r = first_rect(**c); r && r->h > 0.5) return pf::Rect{r->x + r->w, r->y, 0, r->h};
        }
    }
    // ... else the left edge of the character after it.
    if (auto c = range.clone(); c && *c) {
        auto moved = (*c)->move_endpoint_by_unit(pf::Endpoint::end, pf::TextUnit::character, 1);
        if (moved && *moved != 0)
            if (auto r = first_rect(**c); r && r->h > 0.5) return pf::Rect{r->x, r->y, 0, r->h};
    }
    return std::nullopt;
}

std::optional<std::size_t> terminal_caret_offset(pf::Element& e) {
    auto prefix = a11y::text_before_selection(e);
    if (!prefix) return std::nullopt;
    return inline_text::utf16_len_without_cr(*prefix);
}

std::optional<std::size_t> office_caret_offset(pf::Element& e, std::string& value) {
    auto prefix = a11y::text_before_selection(e);
    if (!prefix) return std::nullopt;
    if (value.starts_with(*prefix)) return text::utf16_len(*prefix);
    auto tp = e.text_interface();
    if (!tp || !*tp) return std::nullopt;
    auto doc = (*tp)->document_range();
    if (!doc || !*doc) return std::nullopt;
    auto whole = (*doc)->text(-1);
    if (!whole || whole->empty() || !whole->starts_with(*prefix)) return std::nullopt;
    value = *whole;
    return text::utf16_len(*prefix);
}

namespace {

// Whether the focused field's text reads as empty through accessibility
// (not merely unread): no text, so no selection the read's keys made.
bool focused_field_reads_empty(const pf::Services& s) {
    auto client = a11y::create_automation(*s.automation);
    if (!client) return false;
    auto f = (*client)->focused_element();
    if (!f || !*f) return false;
    auto tp = (*f)->text_interface();
    if (!tp || !*tp) return false;
    auto doc = (*tp)->document_range();
    if (!doc || !*doc) return false;
    auto t = (*doc)->text(-1);
    return t && t->empty();
}

KeyboardRead keyboard_read_with(Runtime& rt, const ClipboardSave& saved, clip::CopyLedger& ledger) {
    KeyboardRead out;
    auto s = rt.services();
    // Keys of the read selected something whose copy never came: whether a
    // selection stands in the field is not known.
    bool selection_unknown = false;
    if (auto sel = clip::copy_selection_via_clipboard(rt, saved, 250ms, &ledger); sel && !sel->empty()) {
        out.selected = *sel;
        return out;
    }
    const auto same = [](const std::optional<std::string>& a, const std::string& b) {
        return a && inline_text::without_cr(*a) == inline_text::without_cr(b);
    };
    // The text on one side of the caret is selected from the caret with
    // keys and copied; the selection is then collapsed back to the caret.
    // Programs collapse differently (LibreOffice Writer's Right moves on
    // from the selection's moving end, away from the caret), so the collapse
    // is checked: selected and copied again, the same text must come back.
    // The second collapse is the one the first showed to be right.
    const auto side = [&](const keys::Records& select, pf::Key collapse) -> std::optional<std::string> {
        (void)keys::send(*s->input, select);
        rt.sleep(30ms);
        auto copied = clip::copy_selection_any_length(rt, saved, 800ms, &ledger);
        if (!copied) selection_unknown = true;
        if (!copied || copied->empty()) return std::nullopt;
        (void)keys::send(*s->input, keys::tap(collapse));
        if (text::char_count(*copied) > 16000) {
            out.failed = std::string(kKeyboardReadTooLong);
            return std::nullopt;
        }
        std::optional<std::string> again;
        // A program that has just given up the clipboard may let a copy
        // go unanswered once: the check is copied a second time then.
        for (auto settle : {30ms, 120ms}) {
            (void)keys::send(*s->input, select);
            rt.sleep(settle);
            if ((again = clip::copy_selection_any_length(rt, saved, 800ms, &ledger))) break;
        }
        // The check's copy never came: the selection it made may stand, and
        // where a collapse would take the caret is not known. No key goes,
        // and the user is told.
        if (!again) {
            ilog().warn("inline read: the keyboard read's check copy was not answered; the selection is left as it "
                        "stands and the read fails");
            out.failed = std::string(kKeyboardReadSelectionLeft);
            return std::nullopt;
        }
        // A selection stands (its copy came): it goes, so that the user's
        // next key does not replace it.
        (void)keys::send(*s->input, keys::tap(collapse));
        selection_unknown = false;
        if (!same(again, *copied)) {
            ilog().warn("inline read: the keyboard read's caret did not come back where it was after the selection "
                        "was collapsed (copied {} chars, then {}); the read fails",
                        text::char_count(*copied), again ? std::to_string(text::char_count(*again)) : "nothing");
            // The collapse moved the caret on from the selection's far end
            // (the program's Right moves from where the selection's moving
            // end stood): the check's copy shows where it stands now, a
            // part of the text before the user's caret. The caret goes back
            // to where the user left it by as many plain Rights, which
            // neither select nor delete.
            const std::string had = inline_text::without_cr(*copied), now = inline_text::without_cr(*again);
            const bool before_caret = collapse == pf::Key::right;
            if (before_caret ? !had.starts_with(now) : !had.ends_with(now)) {
                out.failed = std::string(kKeyboardReadUnsure);
                return std::nullopt;
            }
            const std::size_t back = text::grapheme_count(
                before_caret ? std::string_view(had).substr(now.size())
                             : std::string_view(had).substr(0, had.size() - now.size()));
            if (back > 0 && back <= kKeyboardRestoreSteps)
                (void)keys::send(*s->input, keys::repeat_with_modifiers({}, collapse, back));
            ilog().info("inline read: the caret was moved back {} characters to where the user left it", back);
            out.failed = std::string(back <= kKeyboardRestoreSteps ? kKeyboardReadUnsure : kKeyboardReadCaretMoved);
            return std::nullopt;
        }
        return copied;
    };
    if (auto before = side(keys::select_to_start(), pf::Key::right)) {
        out.value = *before;
        out.caret = text::utf16_len(*before);
        out.selection_length = 0;
        return out;
    }
    if (out.failed) return out;
    // Nothing before the caret: the text after it is the field's.
    if (auto after = side(keys::ctrl_shift_end(), pf::Key::left)) {
        out.value = *after;
        out.caret = 0;
        out.selection_length = 0;
        return out;
    }
    if (out.failed) return out;
    // Nothing came from either side: an empty field, when the field says
    // so itself. Else it may be a program too slow to answer, with the
    // keys' selection standing: that is no empty field.
    if (selection_unknown && !focused_field_reads_empty(*s)) {
        ilog().warn("inline read: neither side's copy came and the field does not read as empty; the read fails");
        out.failed = std::string(kKeyboardReadSelectionLeft);
        return out;
    }
    // Nothing on either side: an empty field.
    out.caret = 0;
    out.selection_length = 0;
    return out;
}

}  // namespace

KeyboardRead keyboard_read(Runtime& rt) {
    auto s = rt.services();
    if (!s || !s->clipboard || !s->input) return {};
    (void)rt.check_late_copies();
    const ClipboardSave saved = clip::save(*s->clipboard);
    if (!saved.readable) return {};  // a clipboard that cannot be saved is not used
    std::int32_t pid = 0;
    if (auto fg = s->desktop->foreground_window(); fg && *fg != pf::no_window)
        pid = static_cast<std::int32_t>(s->desktop->window_process_id(*fg));
    clip::CopyLedger ledger;
    KeyboardRead out = keyboard_read_with(rt, saved, ledger);
    // A copy that was given up on may still be answered, after the user's
    // content is back, even when no copy came at all: the field's program
    // taking the clipboard with no press of the user's to ask it is that
    // answer, and it is taken off the clipboard again when it comes.
    if (ledger.asked > ledger.answers.size()) {
        LateCopyGuard g;
        g.user = saved;
        g.pid = pid;
        g.outstanding = static_cast<std::uint32_t>(ledger.asked - ledger.answers.size());
        for (const std::string* t : {&out.value, &out.selected})
            if (!t->empty()) g.texts.push_back(inline_text::without_cr(*t));
        for (auto& a : ledger.answers)
            if (!a.empty()) g.texts.push_back(std::move(a));
        g.sequence = s->clipboard->sequence_number();
        g.until = ledger.unanswered_at.value_or(rt.mono()) + clip::late_copy_watch;
        ilog().info("inline read: {} of the read's {} copies went unanswered; the clipboard is watched for a late "
                    "answer",
                    g.outstanding, ledger.asked);
        rt.guard_late_copies(std::move(g));
    }
    return out;
}

namespace {

void notion_selection(Runtime& rt, const FocusedField& f, std::string& selected) {
    if (!inline_text::is_notion(f.app, f.window_title)) return;
    auto s = rt.services();
    if (!s || !s->clipboard || !s->input) return;
    const ClipboardSave saved = clip::save(*s->clipboard);
    if (!saved.readable) return;
    (void)keys::send(*s->input, keys::ctrl_chord(pf::Key::c));
    rt.sleep(120ms);
    std::optional<std::string> copy = clip::read_text(*s->clipboard);
    clip::put_back(*s->clipboard, saved);
    std::string cand = copy.value_or("");
    if (text::char_count(cand) >= 16001 || (saved.text && cand == *saved.text)) cand.clear();
    auto lines = [](std::string_view t) {
        std::size_t n = 0, pos = 0;
        while (pos <= t.size()) {
            std::size_t nl = t.find('\n', pos);
            std::string_view l = t.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            if (!text::trim_ws(l).empty()) ++n;
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
        return n;
    };
    const std::size_t cl = lines(cand), sl = lines(selected);
    if (cl > 1 && cl >= sl && text::char_count(cand) >= text::char_count(selected)) {
        ilog().info("inline read: Notion selection using clipboard structure lines={} chars={}", cl, text::char_count(cand));
        selected = std::move(cand);
    }
}

}  // namespace

FieldPage field_page(pf::Automation& client, pf::Element& field) {
    FieldPage page;
    auto walker = client.tree_walker(pf::TreeView::raw);
    if (!walker || !*walker) return page;
    pf::ElementPtr hold;
    pf::Element* cur = &field;
    for (int i = 0; i < 40; ++i) {
        if (auto r = pf::as_int(cur->current(pf::ElementProperty::role)); r && pf::is_document_role(static_cast<pf::Role>(*r))) {
            page.in_document = true;
            if (auto u = document_url(*cur)) page.url = *u;
        }
        auto p = (*walker)->parent(*cur);
        if (!p || !*p) break;
        hold = *p;
        cur = hold.get();
        // A page is inside its window; what stands above the windows (the
        // program, the desktop) holds no page of this field.
        if (client.above_windows(*cur)) break;
    }
    return page;
}

namespace {

std::string page_url(pf::Automation& client, pf::Element& field) { return field_page(client, field).url; }

std::string whole_window_context(Runtime& rt, const FocusedField& f, std::size_t count) {
    const ContextSources src = rt.context_sources();
    bool forced = false;
    if (src.recent_frame) {
        if (auto frame = src.recent_frame(20s); frame && text::iequals_ascii(frame->app, f.app)) {
            if (frame_matches_page(*frame, f.app, f.url)) return frame->content;
            forced = true;
            if (count <= 799)
                ilog().info("inline read: cached frame is a different page than the focused document — forcing a live "
                            "context walk (frame_url={} url={})",
                            frame->url.value_or(""), f.url);
        }
    }
    if (count > 799) {
        ilog().info("inline read: rich local context ({} content chars) — skipping whole-window context walk", count);
        return {};
    }
    if (!src.capture_frame_now || !src.pool) return {};
    // The live capture runs on the blocking pool; the read waits no longer
    // than its budget, and a late capture only refreshes the capture's
    // cache. A pool closed for shut-down runs no capture (nothing is set
    // then), and the read goes on as when the capture is over budget.
    auto promise = std::make_shared<std::promise<std::optional<Result<FrameView>>>>();
    auto fut = promise->get_future();
    src.pool->post(
        [promise, capture = src.capture_frame_now] {
            try {
                promise->set_value(capture());
            } catch (...) {
                promise->set_value(Result<FrameView>(fail("the context capture failed")));
            }
        },
        [promise] { promise->set_value(std::nullopt); });
    if (fut.wait_for(forced ? 8s : 2500ms) == std::future_status::ready)
        if (auto frame = fut.get()) {
            if (*frame) return (*frame)->content;
            ilog().trace("inline read: context capture failed: {}", frame->error().message());
            return {};
        }
    if (src.recent_frame)
        if (auto stale = src.recent_frame(86400s); stale && frame_matches_page(*stale, f.app, f.url)) {
            ilog().info("inline read: live context walk over budget — using stale cached frame");
            return stale->content;
        }
    ilog().warn("inline read: live context walk over budget and no usable cached frame (url={}) — grounding context omitted",
                f.url);
    return {};
}

struct SheetContext {
    std::string text;
    std::size_t chars = 0;
};

// The sheet around a spreadsheet cell being edited: the grid's rows with
// the marker in the top-left selected cell, headed by that cell's reference
// and its column header (the cell of the grid's first row above it). The
// grid is the table of the window's "document spreadsheet" (LibreOffice
// Calc's sheet).
std::optional<SheetContext> sheet_context(Runtime& rt, pf::Automation& client) {
    const auto src = rt.context_sources();
    const auto s = rt.services();
    if (!src.read_sheet_cells || !src.sheet_rows || !s || !s->desktop) return std::nullopt;
    auto fg = s->desktop->foreground_window();
    if (!fg || *fg == pf::no_window) return std::nullopt;
    auto root = client.element_from_window(*fg);
    if (!root || !*root) return std::nullopt;
    pf::CacheRequest req;
    req.properties = {pf::ElementProperty::role, pf::ElementProperty::name, pf::ElementProperty::value,
                      pf::ElementProperty::selection_item_is_selected};
    req.capabilities = {pf::Capability::value, pf::Capability::selection_item};
    req.scope = pf::TreeScope::subtree;
    auto role_is = [](pf::Role r) { return pf::Condition::equals(pf::ElementProperty::role, static_cast<std::int32_t>(r)); };
    auto sheet_doc = client.find_first(**root, pf::TreeScope::descendants, role_is(pf::Role::document_spreadsheet));
    if (!sheet_doc || !*sheet_doc) return std::nullopt;
    auto grid = client.find_first_build_cache(**sheet_doc, pf::TreeScope::descendants, role_is(pf::Role::table), req);
    if (!grid || !*grid) return std::nullopt;
    // The cells come with the grid's subtree, cached in one bulk read.
    auto cached = client.build_updated_cache(**grid, req);
    if (!cached || !*cached) return std::nullopt;
    const SheetCells sheet = src.read_sheet_cells(**cached);
    const auto cell = inline_text::top_left_cell(sheet.selected);
    if (!cell) return std::nullopt;
    const auto [column, row] = *cell;
    const auto rows = src.sheet_rows(sheet, column, row, inline_text::FOCUSED_FIELD_MARKER);
    if (rows.empty()) return std::nullopt;
    std::string header;
    if (!sheet.cells.empty() && sheet.cells.begin()->first < row)
        if (auto it = sheet.cells.begin()->second.find(column); it != sheet.cells.begin()->second.end())
            header = std::string(text::trim_ws(it->second));
    const std::string ref = inline_text::a1_cell_reference(column, row);
    std::string t = header.empty()
                        ? fmt::format("Spreadsheet (LibreOffice Calc). The cell being edited is {}.", ref)
                        : fmt::format("Spreadsheet (LibreOffice Calc). The cell being edited is {}; its column header is \"{}\".",
                                      ref, header);
    for (const auto& line : rows) t += "\n" + line;
    std::string unmarked = t;
    if (auto at = unmarked.find(inline_text::FOCUSED_FIELD_MARKER); at != std::string::npos)
        unmarked.erase(at, inline_text::FOCUSED_FIELD_MARKER.size());
    return SheetContext{inline_text::marked_context(t, 128000), text::char_count(text::trim_ws(unmarked))};
}

void context_stage(Runtime& rt, pf::Automation& client, pf::Element& field, pf::Element& focused, FocusedField& f,
                   bool header_from_composer, StepTimes& steps, const std::function<bool()>& given_up) {
    f.url = page_url(client, field);
    steps.mark("url");
    const auto t0 = rt.mono();
    const std::string name_low = text::to_lower(f.aria_label);
    const bool rich = name_low.find("message body") != std::string::npos ||
                      (text::iequals_ascii(f.app, "outlook") &&
                       (text::iequals_ascii(f.axidentifier, "body") || !text::iequals_ascii(f.role, "TextField")));
    std::optional<std::int64_t> caret;
    if (f.selection_offset) caret = static_cast<std::int64_t>(*f.selection_offset);
    std::string window;
    if (rich && !text::trim_ws(f.value).empty()) {
        window = inline_text::cursor_window(f.value, caret, 120000, true);
        if (window.empty())
            window = inline_text::marked_context(
                std::string(inline_text::FOCUSED_FIELD_MARKER) + "\n" + std::string(text::trim_ws(f.value)), 120000);
    } else {
        window = inline_text::cursor_window(f.value, caret, 4000, false);
    }
    std::string surroundings;
    std::size_t count = 0;
    std::optional<SheetContext> sheet;
    if (rich && !window.empty()) {
        count = text::char_count(f.value);
    } else if (is_excel_grid(focused, f.app) && (sheet = sheet_context(rt, client))) {
        surroundings = std::move(sheet->text);
        count = sheet->chars;
    } else {
        AncestorContext a = ancestor_context(rt, client, focused, inline_text::normalize_field_controls(f.value));
        surroundings = std::move(a.text);
        count = a.chars;
    }
    steps.mark("ancestors");
    const bool w = !text::trim_ws(window).empty(), s = !text::trim_ws(surroundings).empty();
    if (w && s)
        f.local_context = std::string(text::trim_ws_end(window)) + "\n\nSURROUNDING PAGE / APP CONTEXT:\n" +
                          std::string(text::trim_ws_start(surroundings));
    else if (w) f.local_context = window;
    else if (s) f.local_context = surroundings;
    ilog().info("inline read: local context walk content_chars={} took_ms={}", count, ms_since(rt, t0));
    if (given_up()) return;
    if (!header_from_composer && !f.keyboard_only && is_text_input_role(f.role))
        f.compose_header = read_compose_header(rt, client, field, f.aria_label, f.url, f.local_context);
    steps.mark("header");
    if (given_up()) return;
    f.context = inline_text::cut_bytes(whole_window_context(rt, f, count), 64000);
    steps.mark("window");
}

}  // namespace

bool frame_matches_page(const FrameView& fr, std::string_view app, std::string_view url) {
    if (!text::iequals_ascii(fr.app, app)) return false;
    auto norm = [](std::string_view u) {
        u = text::trim_ws(u);
        while (!u.empty() && u.back() == '/') u.remove_suffix(1);
        return std::string(u);
    };
    const std::string a = norm(fr.url.value_or("")), b = norm(url);
    return a.empty() || b.empty() || a == b;
}

AncestorContext ancestor_context(Runtime& rt, pf::Automation& client, pf::Element& focused, std::string_view field_text) {
    AncestorContext out;
    auto walker = client.tree_walker(pf::TreeView::raw);
    if (!walker || !*walker) return out;
    const std::string f_name(text::trim_ws(a11y::element_name(focused)));
    const auto start = rt.mono();
    std::optional<std::pair<std::string, std::size_t>> best;
    std::optional<std::string> previous;
    bool grown = false;
    int accepted = 0;
    pf::ElementPtr current;
    pf::Element* cur = &focused;
    auto marker_free_count = [](const std::string& j) {
        std::string t = j;
        for (std::size_t p; (p = t.find(inline_text::FOCUSED_FIELD_MARKER)) != std::string::npos;)
            t.erase(p, inline_text::FOCUSED_FIELD_MARKER.size());
        return text::char_count(text::trim_ws(t));
    };
    for (int level = 1; level <= 40; ++level) {
        if (rt.mono() - start > 2500ms) break;
        auto p = (*walker)->parent(*cur);
        if (!p || !*p) break;
        current = *p;
        cur = current.get();
        // The context is the window's: a program or the desktop holds other
        // windows (and other programs), which say nothing of this field.
        if (client.above_windows(*cur)) break;
        const auto level_start = rt.mono();
        auto all = client.subtree_names(*cur, 3000);
        if (!all || all->names.empty() || !all->complete) break;
        std::vector<std::string> lines;
        for (const std::string& nm : all->names) {
            const std::string n(text::trim_ws(nm));
            if (n.empty() || a11y::is_chrome_label(n)) continue;
            if (n == f_name) lines.emplace_back(inline_text::FOCUSED_FIELD_MARKER);
            else if (field_text.size() >= 8 && n.size() >= 3 && field_text.find(n) != std::string_view::npos) continue;
            else lines.push_back(n);
        }
        lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
        if (std::count(lines.begin(), lines.end(), std::string(inline_text::FOCUSED_FIELD_MARKER)) >= 2)
            std::erase(lines, std::string(inline_text::FOCUSED_FIELD_MARKER));
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) joined.push_back('\n');
            joined += lines[i];
        }
        const std::size_t count = marker_free_count(joined);
        const bool slow = rt.mono() - level_start > 1200ms;
        if (count == 0 || (previous && *previous == joined)) {
            previous = joined;
            if (slow) break;
            continue;
        }
        previous = joined;
        std::string region;
        if (auto r = pf::as_string(cur->current(pf::ElementProperty::aria_role)); r && !r->empty()) region = *r;
        else if (auto lc = pf::as_string(cur->current(pf::ElementProperty::localized_role))) region = *lc;
        if (text::iequals_ascii(text::trim_ws(region), "region")) {
            best = {joined, count};
            break;
        }
        if (grown && best && count > best->second + best->second / 2) break;
        best = {joined, count};
        ++accepted;
        if (count > 239) {
            if (grown) break;
            grown = true;
        }
        if (accepted > 9 || slow) break;
    }
    if (!best) return out;
    out.text = inline_text::marked_context(best->first, 128000);
    out.chars = best->second;
    return out;
}

ComposeHeader read_compose_header(Runtime& rt, pf::Automation& client, pf::Element& focused, std::string_view field_name,
                                  std::string_view url, std::string_view context) {
    ComposeHeader out;
    const std::string u = text::to_lower_ascii(url);
    for (std::string_view docs : {"docs.google.com/document/", "docs.google.com/spreadsheets/", "docs.google.com/presentation/"})
        if (u.find(docs) != std::string::npos) return out;
    const bool linkedin = u.find("linkedin.com") != std::string::npos;
    if (!linkedin) {
        const std::string n = text::to_lower_ascii(field_name);
        bool messaging = false;
        for (std::string_view w : {"message", "reply", "comment", "kommentar", "compose", "meddelande"})
            messaging = messaging || n.find(w) != std::string::npos;
        if (!messaging) return out;
    }
    auto walker = client.tree_walker(pf::TreeView::raw);
    if (!walker || !*walker) return out;
    const auto cond = a11y::field_condition();
    const auto start = rt.mono();
    pf::ElementPtr hold;
    pf::Element* cur = &focused;
    for (int level = 0; level < 6 && out.size() <= 5; ++level) {
        if (rt.mono() - start > 250ms) break;
        if (pf::is_document_role(a11y::role_of(*cur))) break;
        auto p = (*walker)->parent(*cur);
        if (!p || !*p) break;
        hold = *p;
        cur = hold.get();
        auto found = client.find_all(*cur, pf::TreeScope::descendants, cond);
        if (!found || found->empty()) break;
        std::size_t added = 0;
        for (std::size_t i = 0; i < found->size() && i < 24 && out.size() <= 5; ++i) {
            pf::ElementPtr el = (*found)[i];
            if (!el) continue;
            if (auto same = client.compare_elements(*el, focused); same && *same) continue;
            std::string label(text::trim_ws(a11y::element_name(*el)));
            std::string value(text::trim_ws(a11y::read_element_text(*el, -1)));
            if (label.empty() || value.empty() || value.find('\n') != std::string::npos || text::char_count(value) > 300)
                continue;
            if (std::find(out.begin(), out.end(), std::make_pair(label, value)) != out.end()) continue;
            out.emplace_back(std::move(label), std::move(value));
            ++added;
        }
        if (added > 0) break;
    }
    if (linkedin) {
        std::erase_if(out, [](const auto& p) {
            const std::string l = text::to_lower(p.first);
            return l.find("search") != std::string::npos || l.find("sök") != std::string::npos;
        });
        if (auto who = overlay::partner(context)) {
            std::erase_if(out, [](const auto& p) { return p.first.size() == 2 && text::iequals_ascii(p.first, "to"); });
            out.insert(out.begin(), {"To", *who});
        }
    }
    if (!out.empty()) ilog().info("inline read: compose header with {} fields", out.size());
    return out;
}

namespace {

// Whether the document's selection reaches the paragraph before or after
// the focused one: a selection within one paragraph shows only there, and
// one across paragraphs always holds a part of a neighbour (the focused
// paragraph may show none of it, its caret at its start or end).
bool selection_runs_past_paragraph(pf::Automation& client, pf::Element& para) {
    auto walker = client.tree_walker(pf::TreeView::raw);
    if (!walker || !*walker) return false;
    for (auto near : {(*walker)->previous_sibling(para), (*walker)->next_sibling(para)})
        if (near && *near && !a11y::selection_text(**near).empty()) return true;
    return false;
}

// The block of a page process's editor (WebKitGTK's mail composers) that
// holds the caret or the selection: each block of the document is a text of
// its own on the accessibility bus, and only the one with the caret (or the
// blocks the selection runs over) reports one. The blocks are asked the last
// first, where a user mostly writes, and the walk ends at the innermost block
// that holds the caret: a long draft is not walked whole. None when no block
// holds it, or when the selection runs on into a neighbouring block (then
// `across` is set).
pf::ElementPtr caret_block(pf::Automation& client, pf::Element& doc, bool& across) {
    across = false;
    std::size_t visited = 0;
    const auto holds_caret = [](pf::Element& e) {
        auto tp = e.text_interface();
        if (!tp || !*tp) return false;
        auto sel = (*tp)->selection();
        return sel && !sel->empty();
    };
    const auto children = [&](pf::Element& e) {
        auto kids = client.find_all(e, pf::TreeScope::children, pf::Condition::true_condition());
        return kids ? std::move(*kids) : std::vector<pf::ElementPtr>{};
    };
    // A block's text that holds the caret is looked into for an inner block
    // holding it; a box without a text of its own is looked into as well.
    const auto find = [&](auto& self, pf::Element& parent, int depth) -> pf::ElementPtr {
        auto kids = children(parent);
        for (std::size_t k = kids.size(); k-- > 0 && visited < 3000;) {
            ++visited;
            pf::Element& c = *kids[k];
            const auto cap = c.has_capability(pf::Capability::text);
            const bool text = cap && *cap;
            const bool here = text && holds_caret(c);
            if ((here || !text) && depth < 12) {
                auto inner = self(self, c, depth + 1);
                if (inner || across) return inner;
            }
            if (!here) continue;
            // A selection shows in every block it covers: one that runs on
            // into the block before or after this one covers more than it.
            if (!a11y::selection_text(c).empty()) {
                for (std::size_t n : {k - 1, k + 1})
                    if (n < kids.size() && !a11y::selection_text(*kids[n]).empty()) across = true;
            }
            return across ? nullptr : kids[k];
        }
        return nullptr;
    };
    return find(find, doc, 0);
}

}  // namespace

std::string unreadable_program_message(std::string_view app, bool started_after_us) {
    const bool named = !app.empty() && app != "unknown";
    const std::string who = named ? std::string(app) : std::string("this program");
    if (named && is_terminal_app(app))
        return fmt::format("Tarnwick doesn't write into {}: text written into a terminal runs as commands, so nothing "
                           "was changed.",
                           who);
    if (started_after_us)
        return fmt::format("Tarnwick can't see the text in {} yet, so it didn't write anything. {} is still switching "
                           "on its accessibility, so wait a few seconds and try again.",
                           who, named ? who : std::string("It"));
    return fmt::format("Tarnwick can't see the text in {}, so it didn't write anything. If {} was already open when "
                       "Tarnwick started, restart it once and try again.",
                       who, who);
}

std::string web_editor_message(std::string_view app) {
    std::string who = !app.empty() && app != "unknown" ? std::string(app) : std::string("This program");
    if (who[0] >= 'a' && who[0] <= 'z') who[0] = static_cast<char>(who[0] - 'a' + 'A');
    return who + "'s editor lets Tarnwick read its text but not change it, so nothing was changed.";
}

IResult<FocusedField> read_focused_field(Runtime& rt, bool with_context, bool with_rects, bool hold_target) {
    hold_target = hold_target || with_context;
    // A whole read the program gave up on stops once it asks again without
    // the context walk: on a busy Evolution the two reads shared one slow
    // program and one connection, each waiting seconds for the other's
    // calls, and the second one ran out of time as well.
    if (hold_target && !with_context) rt.begin_read_again();
    const std::uint64_t again_at = rt.reads_again();
    const auto given_up = [&] { return with_context && rt.reads_again() != again_at; };
    const auto stopped = [] {
        return plain_error("inline read: the field was read again without its context meanwhile; this read stopped");
    };
    // The user waits on this read: the background walks of windows let
    // its calls go first.
    const pf::UrgentReads urgent;
    auto s = rt.services();
    if (!s || !s->automation || !s->desktop) return state_error("inline field access is off: no desktop services");
    StepTimes steps{rt};
    // 1-2. Client and focused element, three attempts.
    auto client_r = a11y::create_automation(*s->automation);
    if (!client_r) return platform_error(client_r.error());
    pf::Automation& client = **client_r;
    pf::ElementPtr focused;
    std::string last_error;
    bool window_unreadable = false;
    for (auto wait : {0ms, 150ms, 400ms}) {
        if (wait.count()) rt.sleep(wait);
        auto f = client.focused_element();
        if (f && *f) {
            focused = *f;
            break;
        }
        last_error = f ? std::string() : f.error().message();
        window_unreadable = !f && f.error().is(pf::errc::element_gone);
    }
    if (!focused) {
        // A window in front whose program shows no accessibility tree (a
        // terminal like xterm, a program started before accessibility was
        // switched on): the user is told in words, not by window number.
        const std::int32_t fg_pid = foreground_pid(*s->desktop);
        if (window_unreadable && fg_pid > 0) {
            const std::string app = app_name_for_pid(*s->desktop, fg_pid);
            ilog().info("inline read: the program in front ({}) shows no accessibility tree: {}", app, last_error);
            const auto theirs = s->desktop->process_start_time(static_cast<pf::ProcessId>(fg_pid));
            const auto ours = s->desktop->process_start_time(static_cast<pf::ProcessId>(::getpid()));
            const bool after_us = theirs && ours && *theirs > *ours;
            return state_error(unreadable_program_message(app, after_us));
        }
        return state_error("no focused element: " + last_error);
    }
    // 3. Password fields are refused before anything of them is read.
    if (auto pw = pf::as_bool(focused->current(pf::ElementProperty::is_password)); pw && *pw) {
        ilog().info("inline read: focused field is a password field — refusing before any read");
        return typed_error("password_field", std::string(kReadPasswordMessage));
    }
    steps.mark("focus");
    // A terminal emulator of this desktop shows a command line, where the
    // rewrite's typed or pasted text would run as commands: it is refused
    // before anything of it is read.
    if (const auto pid = element_pid(*focused); pid > 0) {
        if (const auto app = app_name_for_pid(*s->desktop, pid); is_terminal_emulator_app(app)) {
            ilog().info("inline read: the focus is in a terminal ({}) — refusing", app);
            return state_error(unreadable_program_message(app));
        }
    }
    // A program that shows its editor as a web page in a page process of
    // its own (WebKitGTK's mail composers: Evolution's body) gives the
    // page's document the focus, and neither it nor its blocks take edits
    // of their text. Each block is a text with its caret and selection,
    // though: the block that holds the caret is the field, read through its
    // text, and written by selecting the slice through that text (read back
    // before anything is pasted over it) and pasting. Where no one block
    // holds the caret nothing could be checked, and the press is refused in
    // words before anything of it is read. A browser's page is no editor;
    // its fields are read as fields.
    pf::ElementPtr page_block;
    if (const auto r = pf::as_int(focused->current(pf::ElementProperty::role));
        r && static_cast<pf::Role>(*r) == pf::Role::document_web) {
        const std::int32_t fg_pid = foreground_pid(*s->desktop);
        const std::int32_t pid = element_pid(*focused);
        auto edits = focused->has_capability(pf::Capability::editable_text);
        if (fg_pid > 0 && pid > 0 && pid != fg_pid && !(edits && *edits)) {
            const std::string app = app_name_for_pid(*s->desktop, fg_pid);
            if (!text::is_browser(app)) {
                bool across = false;
                page_block = caret_block(client, *focused, across);
                if (across) {
                    ilog().info("inline read: the selection in {}'s editor runs over several blocks — refusing, nothing "
                                "touched",
                                app);
                    return state_error(std::string(kAcrossParagraphs));
                }
                if (!page_block) {
                    ilog().info("inline read: no one block of the web document in {}'s page process holds the caret — "
                                "refusing, nothing touched",
                                app);
                    return state_error(web_editor_message(app));
                }
                ilog().info("inline read: the focus is on a web document in {}'s page process; the block with the "
                            "caret is the field",
                            app);
            }
        }
    }
    // 4. Classify.
    std::string role = a11y::element_role(*focused);
    const std::string initial_role = role;
    const std::string focused_aid = automation_id(*focused);
    const bool docs_target = focused_aid == kDocsTarget;
    auto fg_r = s->desktop->foreground_window();
    const pf::WindowHandle fg = fg_r ? *fg_r : pf::no_window;
    // 5. Resolve the field element.
    pf::ElementPtr field = focused;
    if (page_block) {
        field = page_block;
        role = "TextArea";
    }
    // An office document's paragraph that takes edits of its text
    // (LibreOffice Writer's paragraphs give AT-SPI Text and EditableText):
    // the paragraph is the field, read and written through accessibility
    // rather than through keys on the document around it.
    bool office_paragraph = false;
    if (role == "StaticText" && !docs_target && is_office_app(app_name_for_pid(*s->desktop, element_pid(*focused)))) {
        const auto r = pf::as_int(focused->current(pf::ElementProperty::role));
        auto edits = focused->has_capability(pf::Capability::editable_text);
        auto tp = focused->text_interface();
        if (r && static_cast<pf::Role>(*r) == pf::Role::paragraph && edits && *edits && tp && *tp) {
            office_paragraph = true;
            role = "TextArea";
            ilog().info("inline read: the focus is an office document's paragraph that takes edits of its text — it "
                        "is the field");
            if (hold_target && selection_runs_past_paragraph(client, *focused)) {
                ilog().info("inline read: the selection runs past the focused paragraph — refusing, nothing touched");
                return state_error(std::string(kAcrossParagraphs));
            }
        }
    }
    if (!is_text_input_role(role)) {
        pf::ElementPtr found = a11y::find_text_ancestor(client, *focused);
        if (!found && docs_target && fg != pf::no_window) {
            if (auto root = client.element_from_window(fg); root && *root) {
                auto edits = client.find_all(**root, pf::TreeScope::subtree, pf::role_condition(pf::is_text_field_role));
                const auto by_id = pf::Condition::equals(pf::ElementProperty::accessible_id, std::string(kDocsTarget));
                for (std::size_t i = 0; edits && i < edits->size() && i < 16 && !found; ++i) {
                    auto d = client.find_first(*(*edits)[i], pf::TreeScope::descendants, by_id);
                    if (d && *d && automation_id(**d) == kDocsTarget) {
                        found = (*edits)[i];
                        ilog().info("inline read: resolved Google Docs input host for the focused {} div via window Edit search",
                                    kDocsTarget);
                    }
                }
            }
        }
        if (found) {
            field = found;
            role = a11y::element_role(*found);
            if (!is_text_input_role(role)) role = "TextArea";
        } else if (docs_target) {
            ilog().info("inline read: Google Docs focus is the bare {} div and no editable host resolved (initial_role={}) — "
                        "leaving role {} for prompt recovery",
                        kDocsTarget, initial_role, role);
        }
    }
    // 6. Read the field.
    FocusedField f;
    f.value = a11y::read_element_text(*field, -1);
    f.aria_label = a11y::element_name(*field);
    f.axidentifier = automation_id(*field);
    f.selected_text = a11y::selection_text(*field);
    const std::int32_t elem_pid = element_pid(*field);
    f.frontmost_pid = fg != pf::no_window ? static_cast<std::int32_t>(s->desktop->window_process_id(fg)) : 0;
    f.pid = elem_pid;
    const std::int32_t proc = elem_pid >= 1 ? elem_pid : f.frontmost_pid;
    // A page process answers for its blocks through a bus proxy of its
    // own: the program is the one whose window is in front.
    f.app = app_name_for_pid(*s->desktop, page_block && f.frontmost_pid > 0 ? f.frontmost_pid : proc);
    f.browser_class = text::is_browser(f.app);
    if (fg != pf::no_window)
        if (auto t = s->desktop->window_title(fg, 512)) f.window_title = *t;
    steps.mark("field");
    if (given_up()) return stopped();
    // 7. Keyboard-only composers.
    bool promoted = false, header_from_composer = false;
    if (auto comp = keyboard_only_composer(*s, client, *focused, elem_pid)) {
        f.field_label = comp->label;
        f.compose_header = comp->fields;
        header_from_composer = !comp->fields.empty();
        if (!is_text_input_role(role)) {
            role = "TextArea";
            promoted = true;
        }
        if (!is_text_input_role(initial_role))
            ilog().info("inline read: promoted the opaque focused {} to keyboard-only compose editor", initial_role);
        const std::string fg_app = fg != pf::no_window
                                       ? app_name_for_pid(*s->desktop, static_cast<std::int32_t>(s->desktop->window_process_id(fg)))
                                       : std::string();
        if (pf::WindowHandle host = visual_host_window(*s->desktop, fg_app, f.window_title); host != pf::no_window) {
            if (auto root = client.element_from_window(host); root && *root) {
                auto edits = client.find_all(**root, pf::TreeScope::subtree, pf::role_condition(pf::is_text_field_role));
                pf::ElementPtr winner;
                double bottom = 0;
                for (std::size_t i = 0; edits && i < edits->size() && i < 16; ++i) {
                    pf::Element& e = *(*edits)[i];
                    if (!a11y::element_is_editable(e)) continue;
                    auto r = pf::as_rect(e.current(pf::ElementProperty::bounding_rectangle));
                    if (!r || r->w <= 0 || r->h <= 0) continue;
                    if (!winner || r->y + r->h > bottom) {
                        winner = (*edits)[i];
                        bottom = r->y + r->h;
                    }
                }
                if (winner) {
                    f.value = a11y::read_element_text(*winner, -1);
                    f.selected_text = a11y::selection_text(*winner);
                    f.aria_label = a11y::element_name(*winner);
                    field = winner;
                    promoted = false;
                    ilog().info("inline read: resolved visual-host content composer value_chars={} selected_chars={} label={}",
                                text::char_count(f.value), text::char_count(f.selected_text), f.aria_label);
                }
            }
        }
    }
    // 8. Terminal consoles.
    bool terminal_caret_taken = false;
    std::optional<std::size_t> terminal_caret, office_caret, a11y_caret;
    std::optional<std::size_t> confirmed_len;
    if ((role == "StaticText" || !is_text_input_role(role)) && is_terminal_app(f.app)) {
        role = "TextArea";
        f.value = inline_text::without_cr(f.value);
        if (f.selected_text.empty()) {
            terminal_caret = terminal_caret_offset(*field);
            terminal_caret_taken = terminal_caret.has_value();
        }
    }
    // 9. Office document canvas.
    // LibreOffice shows each paragraph of its document as a text of its
    // own: a focus that resolved to none of them (its document not yet on
    // the accessibility bus) is refused before any key is sent. Its Right
    // does not collapse a selection back to the caret, so the keyboard
    // read would leave the user's caret moved.
    if (!is_text_input_role(role) && !promoted && is_libreoffice_app(f.app) && (role.empty() || generic_role(role))) {
        ilog().info("inline read: the focus in {} resolved to no paragraph of its document (role {}) — refusing "
                    "before any key",
                    f.app, initial_role);
        return state_error(std::string(kKeyboardReadUnsure));
    }
    if (!is_text_input_role(role) && !promoted && is_office_app(f.app) &&
        (role.empty() || generic_role(role))) {
        role = "TextArea";
        promoted = true;
        ilog().info("inline read: promoted unresolved {} document canvas to keyboard-only editor (slow accessibility provider)", f.app);
    }
    // 10. Spreadsheet cell editor.
    if (!is_text_input_role(role) && !promoted && is_excel_grid(*focused, f.app)) {
        role = "TextArea";
        promoted = true;
        ilog().info("inline read: promoted the focused spreadsheet cell to keyboard-only editor");
    }
    // 11. Office caret.
    if (!f.value.empty() && !promoted && !office_paragraph && is_text_input_role(role) && is_office_app(f.app)) {
        if (f.selected_text.empty()) {
            office_caret = office_caret_offset(*field, f.value);
            if (office_caret)
                ilog().info("inline read: {} caret at utf16 offset {} of {} — cursor-anchored slice", f.app, *office_caret,
                            text::utf16_len(f.value));
            else
                ilog().info("inline read: {} body exposes no caret — whole-field slice stays", f.app);
        }
        f.value = inline_text::normalize_field_controls(f.value);
        f.selected_text = inline_text::normalize_field_controls(f.selected_text);
    }
    f.keyboard_only = promoted;
    // 13. The accessibility caret.
    if (hold_target && !f.value.empty() && !promoted && is_text_input_role(role) && !terminal_caret && !office_caret &&
        (!is_office_app(f.app) || office_paragraph)) {
        a11y_caret = a11y::caret_offset(*field, f.value, -1);
        if (!f.selected_text.empty()) {
            std::optional<std::size_t> len;
            if (a11y_caret) len = a11y::selection_length_at(f.value, *a11y_caret, f.selected_text);
            if (len) confirmed_len = len;
            else a11y_caret.reset();
        }
        const std::string caret_debug = opt_debug(a11y_caret);
        ilog().info("inline read: {} caret utf16 offset {} of {}", f.app, caret_debug, text::utf16_len(f.value));
    }
    steps.mark("caret");
    if (given_up()) return stopped();
    // 14. Wake a Chromium renderer whose tree is not built.
    if (!is_text_input_role(role) && !promoted) poke_chromium(rt, *s, *focused, f.app, role);
    f.role = role;
    // 15. Keyboard read, Notion selection, page and context.
    std::optional<KeyboardRead> kb;
    if (with_context) {
        // An empty paragraph read through accessibility is empty: no keys.
        if (f.value.empty() && f.selected_text.empty() && (is_text_input_role(role) || f.keyboard_only) && !docs_target &&
            !office_paragraph && !page_block) {
            kb = keyboard_read(rt);
            // A field that could not be read for sure is refused at once,
            // not taken as empty (and its context is not gathered).
            if (kb->failed) return state_error(*kb->failed);
            if (!kb->selected.empty()) f.selected_text = kb->selected;
            else if (!kb->value.empty()) f.value = kb->value;
            f.keyboard_only = true;
        }
        notion_selection(rt, f, f.selected_text);
        f.selection_offset = kb && kb->caret ? kb->caret
                             : terminal_caret ? std::optional<std::uint64_t>(*terminal_caret)
                             : office_caret   ? std::optional<std::uint64_t>(*office_caret)
                             : a11y_caret      ? std::optional<std::uint64_t>(*a11y_caret)
                                              : std::nullopt;
        steps.mark("keys");
        if (given_up()) return stopped();
        context_stage(rt, client, *field, *focused, f, header_from_composer, steps, given_up);
        if (given_up()) return stopped();
    } else {
        f.selection_offset = terminal_caret ? std::optional<std::uint64_t>(*terminal_caret)
                             : office_caret ? std::optional<std::uint64_t>(*office_caret)
                             : a11y_caret   ? std::optional<std::uint64_t>(*a11y_caret)
                                            : std::nullopt;
    }
    // A page's editor keeps each paragraph as a block one line break from
    // the next; the rewrite takes the caret's block for its paragraph.
    if (f.browser_class && !f.keyboard_only && is_text_input_role(f.role) && f.value.find('\n') != std::string::npos)
        f.lines_are_blocks = lines_are_blocks(client, *field);
    // 16. Rectangles.
    if (with_rects) {
        f.elem_rect = positive_rect(*field);
        f.caret_rect = caret_rect(*field);
        steps.mark("rects");
    }
    // 17. Retained target and the hand-offs.
    if (hold_target) {
        inline_cancel::set_target_field(rt, proc, focused.get(), field.get());
        rt.remember_original_field(focused, proc);
        if (elem_pid >= 1) {
            RetainedTarget t;
            // A field that reads empty is only known to be empty after the
            // keyboard read that the context read makes of it.
            const bool unchecked_empty = !with_context && f.value.empty() && f.selected_text.empty();
            t.deliverable = !(f.keyboard_only || !is_text_input_role(f.role) || terminal_caret_taken ||
                              is_terminal_app(f.app) || docs_target || (is_office_app(f.app) && !office_paragraph) ||
                              unchecked_empty);
            t.name = f.aria_label;
            t.text = f.value;
            t.url = f.url;
            t.element = field;
            t.pid = elem_pid;
            f.target_id = rt.register_target(std::move(t));
        }
    }
    // 18. Selection length.
    if (kb && kb->selection_length) f.selection_length = kb->selection_length;
    else if (f.selected_text.empty()) f.selection_length = 0;
    else f.selection_length = confirmed_len;
    ilog().info("inline read: steps{}", steps.line);
    return f;
}

FocusedField wake_and_reread(Runtime& rt, FocusedField first) {
    if (is_text_input_role(first.role) || first.keyboard_only || !generic_role(first.role)) return first;
    auto s = rt.services();
    if (!s) return first;
    bool waited = false;
    for (int attempt = 0; attempt < 6; ++attempt) {
        auto client = a11y::create_automation(*s->automation);
        if (!client) break;
        auto fg = s->desktop->foreground_window();
        if (!fg || *fg == pf::no_window) break;
        auto f = (*client)->focused_element();
        if (!f || !*f) break;
        if (render_widget_host(*fg, **f) == pf::no_window) break;
        if (is_text_input_role(a11y::element_role(**f))) break;
        auto walker = (*client)->tree_walker(pf::TreeView::raw);
        if (!walker || !*walker) break;
        if (auto child = (*walker)->first_child(**f); child && *child) break;
        waited = true;
        rt.sleep(250ms);
    }
    if (!waited) return first;
    auto second = read_focused_field(rt, true, true);
    if (!second) {
        ilog().trace("inline read: post-wake re-read failed: {}", second.error().message);
        return first;
    }
    ilog().info("inline read: re-read after Chromium a11y wake — role {} -> {}", first.role, second->role);
    // The first read's target is not the field any more.
    if (first.target_id) rt.release_target(*first.target_id);
    return std::move(*second);
}

}  // namespace tarnwick::inline_windows
