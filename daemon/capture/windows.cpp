#include "daemon/capture/windows.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/unicode.h"
#include "core/privacy/private_window.h"
#include "core/privacy/redact.h"
#include "core/text/programs.h"
#include "daemon/a11y/a11y.h"
#include "daemon/capture/walk.h"
#include "platform/errors.h"

namespace tarnwick::capture {

namespace pf = tarnwick::platform;

namespace {

const log::Logger& windows_log() {
    static const log::Logger l = log::get("tarnwick_d::capture::foreground");
    return l;
}

// Without a record of warnings given, every warning is the first.
bool first_warning(WalkWarnings* warned, WalkWarnings::Kind kind, const std::string& app) {
    return !warned || warned->first(kind, app);
}

void warn_cached_walk_once(WalkWarnings* warned, const std::string& app, const Error& e) {
    if (!first_warning(warned, WalkWarnings::Kind::cached_walk, app)) return;
    // The application name only: never titles or captured text.
    windows_log().warn("cached AT-SPI walk failed for '{}' ({}); names-only walk", app, e.to_string());
}

void warn_tree_walk(WalkWarnings* warned, const std::string& app, const std::string& why) {
    if (first_warning(warned, WalkWarnings::Kind::tree_walk, app))
        windows_log().warn("AT-SPI tree walk failed for '{}': {}", app, why);
    else
        windows_log().debug("AT-SPI tree walk failed for '{}': {}", app, why);
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

// The lines of one element's subtree (the window's, or a page's): the
// cached walk, else the names of its elements.
std::string walk_element(pf::Automation& client, pf::Desktop& desktop, pf::WindowHandle w, pf::Element& top,
                         const std::string& app, const std::string& title, WalkWarnings* warned,
                         const redact::Redactor* redactor) {
    auto cached = client.build_updated_cache(top, walk_cache_request());
    if (cached && *cached) {
        WalkState st;
        st.redactor = redactor;
        walk_cached(**cached, st);
        return join_lines(st.lines);
    }
    auto name = window_app_name(desktop, w);
    warn_cached_walk_once(warned, name ? *name : std::string(), cached ? Error("null cache") : cached.error());
    auto names = walk_names_only(client, top);
    if (!names) {
        warn_tree_walk(warned, app, names.error().to_string());
        return title;
    }
    return join_lines(*names);
}

std::string read_content(pf::Automation& client, pf::Desktop& desktop, pf::WindowHandle w, const std::string& app,
                         const std::string& title, WalkWarnings* warned, const redact::Redactor* redactor) {
    auto root = client.element_from_window(w);
    if (!root || !*root) {
        warn_tree_walk(warned, app, root ? std::string("null element") : root.error().to_string());
        return title;
    }
    return walk_element(client, desktop, w, **root, app, title, warned, redactor);
}

// Documents on screen: a browser keeps the documents of its other tabs in
// the tree too, marked as not shown, and their addresses are not the page
// in front.
pf::Condition shown_documents() {
    return pf::Condition::both(pf::role_condition(pf::is_document_role),
                               pf::Condition::equals(pf::ElementProperty::is_offscreen, false));
}

std::optional<std::string> address_of(pf::Element& doc) {
    auto vp = doc.value_interface();
    if (!vp || !*vp) return std::nullopt;
    auto v = (*vp)->value();
    if (!v) return std::nullopt;
    std::string_view t = text::trim_ws(*v);
    if (!looks_like_url(t)) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> read_url(pf::Automation& client, pf::WindowHandle w) {
    auto root = client.element_from_window(w);
    if (!root || !*root) return std::nullopt;
    auto docs = client.find_all(**root, pf::TreeScope::subtree, shown_documents());
    if (!docs) return std::nullopt;
    for (auto& d : *docs)
        if (d)
            if (auto url = address_of(*d)) return url;
    return std::nullopt;
}

// What a browser window shows of its page: the text of the first document
// on screen (the page of the tab in front) and its address. The tab strip,
// toolbars and menus around it are the browser's, not the page's, and stay
// out; a window without a page (the tree not built yet, a settings dialog)
// gives no text.
struct Page {
    std::string content;
    std::optional<std::string> url;
};

Page read_page(pf::Automation& client, pf::Desktop& desktop, pf::WindowHandle w, const std::string& app,
               const std::string& title, WalkWarnings* warned, const redact::Redactor* redactor) {
    Page out;
    auto root = client.element_from_window(w);
    if (!root || !*root) {
        // Chromium and the browsers built on it join the accessibility bus
        // only when the session's accessibility is on at their start.
        warn_tree_walk(warned, app,
                       (root ? std::string("null element") : root.error().to_string()) +
                           "; a browser started before the session's accessibility was switched on is recorded by "
                           "its title until it is restarted once");
        out.content = title;
        return out;
    }
    auto doc = client.find_first(**root, pf::TreeScope::descendants, shown_documents());
    if (!doc || !*doc) return out;
    out.url = address_of(**doc);
    out.content = walk_element(client, desktop, w, **doc, app, title, warned, redactor);
    return out;
}

std::optional<FocusedElement> read_focused(pf::Automation& client) {
    auto fe = client.focused_element();
    if (!fe || !*fe) return std::nullopt;
    pf::Element& e = **fe;
    FocusedElement out;
    out.name = std::string(text::trim_ws(a11y::element_name(e)));
    // The element's role in AT-SPI's words ("push button", "password text").
    auto r = pf::as_int(e.current(pf::ElementProperty::role));
    std::string label = r ? std::string(pf::role_name(static_cast<pf::Role>(*r))) : std::string();
    if (out.name.empty() && label.empty()) return std::nullopt;

    if (auto walker = client.tree_walker(pf::TreeView::control); walker && *walker) {
        std::vector<std::string> names;
        pf::ElementPtr cur = *fe;
        for (int i = 0; i < 3; ++i) {
            auto p = (*walker)->parent(*cur);
            if (!p || !*p) break;
            auto n = pf::as_string((*p)->current(pf::ElementProperty::name));
            if (!n) break;
            std::string_view t = text::trim_ws(*n);
            if (!t.empty() && !is_ui_chrome_label(t)) names.emplace_back(t);
            cur = *p;
        }
        out.ancestor_path.assign(names.rbegin(), names.rend());
    }

    if (pf::as_bool(e.current(pf::ElementProperty::is_password)).value_or(false)) {
        out.role = label;
        return out;
    }
    auto passes = [](const std::string& r) {
        return (r.find("Text") != std::string::npos && r != "StaticText") || r == "ComboBox";
    };
    pf::ElementPtr text_el;
    std::string role = a11y::element_role(e);
    if (passes(role)) {
        text_el = *fe;
    } else if (auto anc = a11y::find_text_ancestor(client, e)) {
        std::string r = a11y::element_role(*anc);
        if (passes(r)) {
            text_el = anc;
            role = r;
        }
    }
    if (!text_el) {
        out.role = label;
        return out;
    }
    out.role = role;
    std::string t = a11y::read_element_text(*text_el, 16384);
    auto caret = a11y::focused_text_and_caret(*text_el, t, 16384);
    out.raw = FocusedElement::RawText{std::move(t), caret ? std::optional(*caret) : std::nullopt};
    return out;
}

}  // namespace

std::optional<std::string> process_image_path(pf::Desktop& desktop, pf::ProcessId pid) {
    if (pid == 0) return std::nullopt;
    auto p = desktop.process_image_path(pid);
    if (!p) return std::nullopt;
    return *p;
}

std::string file_stem(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "..") return std::string(last);
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(last);
    return std::string(last.substr(0, dot));
}

Result<std::string> window_app_name(pf::Desktop& desktop, pf::WindowHandle w) {
    auto pid = desktop.window_process_id(w);
    if (pid == 0) return fail("Could not get process ID");
    auto path = process_image_path(desktop, pid);
    if (!path) return fail("Could not read the image path of process " + std::to_string(pid));
    auto slash = path->find_last_of("/\\");
    if (slash != std::string::npos && slash + 1 == path->size()) return std::string("unknown");
    std::string stem = file_stem(*path);
    if (!text::is_valid_utf8(stem) || stem.find("\uFFFD") != std::string::npos) return std::string("unknown");
    return stem;
}

bool private_instance_window(pf::Desktop& desktop, pf::WindowHandle w, std::string_view app) {
    const auto pid = desktop.window_process_id(w);
    if (pid == 0) return false;
    auto args = desktop.process_arguments(pid);
    return args && private_window::is_private_instance(app, *args);
}

bool private_by_tree(pf::Automation& client, pf::WindowHandle w, std::string_view app, std::string_view title) {
    if (!is_browser_app(app)) return false;
    // A Chromium browser marks a private window only in the name of the
    // frame its tree gives the window. Until the tree shows that frame (a
    // new window's tree comes after the window, later on a busy machine),
    // or while the frame the tree offers is another window's (its active
    // frame can move to a new window before the window manager does), the
    // window cannot be told ordinary, so it is taken as private, as is a
    // window with no title yet to match a frame by.
    const bool marked_in_tree_only = text::browser_family(app) == text::BrowserFamily::chromium;
    auto root = client.element_from_window(w);
    if (!root || !*root) return marked_in_tree_only;
    auto name = pf::as_string((*root)->current(pf::ElementProperty::name));
    if (!name) return marked_in_tree_only;
    if (private_window::is_private_title(app, *name)) return true;
    // The frame's name is the window's title, or that title with what the
    // browser adds for a listener ("… - Audio playing").
    const std::string shown = text::strip_bidi_marks(title);
    return marked_in_tree_only && (shown.empty() || !text::strip_bidi_marks(*name).starts_with(shown));
}

bool private_window_shown(const pf::Services& s, pf::WindowHandle w, std::string_view app,
                          pf::Automation* client) {
    if (private_instance_window(*s.desktop, w, app)) return true;
    if (!is_browser_app(app)) return false;
    auto title = read_window_title(*s.desktop, w);
    const std::string shown = title ? *title : std::string();
    if (client) return private_by_tree(*client, w, app, shown);
    if (!s.automation) return text::browser_family(app) == text::BrowserFamily::chromium;
    auto made = a11y::create_automation(*s.automation);
    if (!made || !*made) return text::browser_family(app) == text::BrowserFamily::chromium;
    return private_by_tree(**made, w, app, shown);
}

std::string strip_unread_prefix(std::string_view title) {
    std::string_view t = text::trim_ws_start(title);
    if (t.starts_with("(")) {
        auto close = t.find(')');
        if (close != std::string_view::npos && close >= 2) {
            bool digits = true;
            for (size_t i = 1; i < close; ++i) digits = digits && t[i] >= '0' && t[i] <= '9';
            if (digits) return std::string(text::trim_ws_start(t.substr(close + 1)));
        }
    }
    return std::string(t);
}

namespace {

// The paragraph around the byte offsets [c, e) of `t`, marked and cut.
std::string text_near_bytes(std::string_view t, size_t c, size_t e) {
    size_t s = 0;
    if (auto p = t.substr(0, c).rfind("\n\n"); p != std::string_view::npos) s = std::min(p + 2, c);
    size_t p = t.size();
    if (auto q = t.substr(c).find("\n\n"); q != std::string_view::npos) p = std::min(std::max(c + q, e), t.size());
    std::string marked(t.substr(s, c - s));
    if (e > c) marked += "\u25B6" + std::string(t.substr(c, e - c)) + "\u25C0";
    else marked += "\u25B6\u25C0";
    if (p > e) marked += t.substr(e, p - e);
    std::string_view trimmed = text::trim_ws(marked);
    std::u32string chars = text::to_u32(trimmed);
    if (chars.size() <= 400) return std::string(trimmed);
    size_t k = chars.find(U'\u25B6');
    if (k == std::u32string::npos) k = 0;
    size_t start = k < 200 ? 0 : k - 200;
    size_t end = std::min(start + 400, chars.size());
    if (end - start < 400) start = end < 400 ? 0 : end - 400;
    std::string out;
    if (start > 0) out += "\u2026";
    out += text::from_u32(std::u32string_view(chars).substr(start, end - start));
    if (end < chars.size()) out += "\u2026";
    return out;
}

// Where byte `at` of `raw` lands in `masked` = redact(raw): the masked text
// agrees with the masked prefix up to there, so the longest common prefix
// of the two is the place (inside or at the end of a marker when the
// offset fell inside a secret). Kept on a character boundary.
size_t masked_offset(const redact::Redactor& r, std::string_view raw, std::string_view masked, size_t at) {
    std::string head = redact::redact_text(r, raw.substr(0, at));
    size_t n = 0;
    while (n < head.size() && n < masked.size() && head[n] == masked[n]) ++n;
    while (n > 0 && n < masked.size() && (static_cast<unsigned char>(masked[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

std::string text_near_cursor(std::string_view t, std::size_t caret_units, std::size_t selection_units) {
    size_t c = caret_units == 0 ? 0 : std::min(text::utf16_to_byte_offset(t, caret_units), t.size());
    size_t end_units = caret_units + selection_units < caret_units ? SIZE_MAX : caret_units + selection_units;
    size_t e = std::min(text::utf16_to_byte_offset(t, end_units), t.size());
    return text_near_bytes(t, c, e);
}

void cut_field_excerpts(FocusedElement& fe, const redact::Redactor* r) {
    if (!fe.raw) return;
    FocusedElement::RawText raw = std::move(*fe.raw);
    fe.raw.reset();
    const bool masking = r && r->enabled();
    std::string masked = masking ? redact::redact_text(*r, raw.text) : raw.text;
    fe.field_value = std::string(text::truncate_chars(text::trim_ws(masked), 4000));
    if (!raw.caret || text::trim_ws(masked).empty()) return;
    const auto [caret_units, selection_units] = *raw.caret;
    std::string_view t = raw.text;
    size_t c = caret_units == 0 ? 0 : std::min(text::utf16_to_byte_offset(t, caret_units), t.size());
    size_t end_units = caret_units + selection_units < caret_units ? SIZE_MAX : caret_units + selection_units;
    size_t e = std::min(text::utf16_to_byte_offset(t, end_units), t.size());
    if (masking && masked != raw.text) {
        c = masked_offset(*r, t, masked, c);
        e = std::max(c, masked_offset(*r, t, masked, e));
    }
    fe.text_near_cursor = text_near_bytes(masked, c, e);
}

Result<std::string> read_window_title(pf::Desktop& desktop, pf::WindowHandle w) {
    // The length may grow between the two calls; a title that outgrew the
    // buffer is read once more with room for it.
    std::size_t units = std::max<std::size_t>(desktop.window_title_length(w), 511) + 1;
    for (int attempt = 0;; ++attempt) {
        units = std::min(units, kMaxTitleUnits);
        auto t = desktop.window_title(w, units);
        if (!t || attempt == 1 || units == kMaxTitleUnits) return t;
        std::size_t now = desktop.window_title_length(w);
        if (now < units) return t;
        units = now + 1;
    }
}

std::optional<CaptureFrame> FrameMemo::find(const Key& key, std::chrono::steady_clock::time_point now) const {
    MutexLock g(mu_);
    if (!key_ || !(*key_ == key) || now < read_at_ || now - read_at_ >= kKeepAtMost) return std::nullopt;
    return frame_;
}

std::optional<CaptureFrame> FrameMemo::find_held(const Key& key, std::chrono::steady_clock::time_point now,
                                                 std::optional<std::uint64_t> beyond_typing) const {
    MutexLock g(mu_);
    if (!key_ || key_->window != key.window || key_->app != key.app || key_->title != key.title) return std::nullopt;
    if (now < read_at_) return std::nullopt;
    const bool typed_only = beyond_typing && beyond_typing_ && *beyond_typing == *beyond_typing_ && !typing_rest_ended_;
    if (now - read_at_ >= (typed_only ? std::max<std::chrono::steady_clock::duration>(hold_, kWhileTypingAtMost) : hold_))
        return std::nullopt;
    return frame_;
}

bool FrameMemo::input_since_reading(std::chrono::steady_clock::time_point input_at) const {
    MutexLock g(mu_);
    return key_ && input_at >= read_at_;
}

bool FrameMemo::end_rest_for(const Key& key, std::chrono::steady_clock::time_point input_at) {
    MutexLock g(mu_);
    if (!key_ || key_->window != key.window || key_->app != key.app) return false;
    // A new title is a change too: a page whose first slow reading began
    // before its title came (or a tab the user went to) is otherwise never
    // read again while the user rests, and what was typed into it is lost.
    if ((key.stamp == key_->stamp && key.title == key_->title) || input_at < read_at_) return false;
    hold_ = {};
    typing_rest_ended_ = true;
    return true;
}

void FrameMemo::keep(const Key& key, const CaptureFrame& frame, std::chrono::steady_clock::time_point read_at,
                     std::chrono::steady_clock::duration cost, std::optional<std::uint64_t> beyond_typing) {
    MutexLock g(mu_);
    beyond_typing_ = beyond_typing;
    typing_rest_ended_ = false;
    key_ = key;
    frame_ = frame;
    read_at_ = read_at;
    hold_ = cost < kCostlyRead ? std::chrono::steady_clock::duration{}
                               : std::min<std::chrono::steady_clock::duration>(cost * kHoldFactor, kHoldAtMost);
    focus_stamp_ = key.stamp;
    focus_at_ = read_at;
}

std::optional<FocusedElement> FrameMemo::focused_while_held(
    const Key& key, std::chrono::steady_clock::time_point now,
    const std::function<std::optional<FocusedElement>()>& read) {
    {
        MutexLock g(mu_);
        if (key_ && (focus_stamp_ == key.stamp || (now >= focus_at_ && now - focus_at_ < kFocusEvery)))
            return frame_.focused;
    }
    auto fresh = read();
    MutexLock g(mu_);
    frame_.focused = fresh;
    focus_stamp_ = key.stamp;
    focus_at_ = now;
    return fresh;
}

bool WalkWarnings::first(Kind kind, const std::string& app) {
    MutexLock g(mu_);
    auto& named = kind == Kind::cached_walk ? cached_walk_ : tree_walk_;
    if (named.size() >= kMaxPrograms || std::find(named.begin(), named.end(), app) != named.end()) return false;
    named.push_back(app);
    return true;
}

namespace {

// The window a reading is about: the one in front (its owner for a tool
// window), its title and program, and the window whose elements are read.
struct FrontWindow {
    pf::WindowHandle window = pf::no_window;
    std::string title, app;
    pf::WindowHandle elements = pf::no_window;
    bool private_instance = false;
};

std::optional<FrontWindow> front_window(pf::Desktop& desktop) {
    auto fg = desktop.foreground_window();
    if (!fg || *fg == pf::no_window) return std::nullopt;
    FrontWindow out;
    out.window = *fg;
    // A floating tool window (a palette, a torn-off toolbar) is read as the
    // window it belongs to: its title and program are that window's.
    if (desktop.is_tool_window(out.window)) {
        if (auto owner = desktop.ancestor(out.window, pf::AncestorKind::root_owner); owner != pf::no_window)
            out.window = owner;
    }
    auto app = window_app_name(desktop, out.window);
    out.app = text::strip_bidi_marks(app ? *app : std::string("unknown"));
    if (private_instance_window(desktop, out.window, out.app)) {
        // Not even its title is taken.
        out.private_instance = true;
        return out;
    }
    auto title = read_window_title(desktop, out.window);
    out.title = title ? text::strip_bidi_marks(*title) : std::string();
    out.elements = out.window;
    return out;
}

Result<std::shared_ptr<pf::Automation>> automation_client(const pf::Services& s) {
    if (!s.automation) return fail("no automation service", "unavailable");
    return a11y::create_automation(*s.automation);
}

}  // namespace

Result<CaptureFrame> read_frame(const pf::Services& s, FrameMemo* memo, WalkWarnings* warnings,
                                const redact::Redactor* redactor) {
    auto& desktop = *s.desktop;
    auto front = front_window(desktop);
    if (!front) return fail("No foreground window");
    CaptureFrame f;
    f.title = std::move(front->title);
    f.app = std::move(front->app);
    if (front->private_instance) {
        f.private_window = true;
        f.captured_at = std::chrono::system_clock::now();
        return f;
    }
    auto client = automation_client(s);
    const pf::WindowHandle auto_w = front->elements;
    // Chromium and the browsers built on it show no private mark in a
    // private window's title on this desktop, only in the name of the frame
    // their tree gives the window ("<page> - Chromium (Incognito)"): asked
    // before anything of the window is read or remembered, and not even its
    // title is kept.
    if (client && *client && private_by_tree(**client, front->window, f.app, f.title)) {
        f.title.clear();
        f.private_window = true;
        f.captured_at = std::chrono::system_clock::now();
        return f;
    }
    if (!client) {
        windows_log().warn("AT-SPI accessibility bus unavailable: {}", client.error().to_string());
        f.content = f.title;
    } else {
        // The stamp is taken before the reading: a change reported while it
        // runs gives the next cycle another stamp, so it is read again.
        const auto read_at = std::chrono::steady_clock::now();
        std::optional<FrameMemo::Key> key;
        if (memo)
            if (auto stamp = (*client)->change_stamp(auto_w)) key = FrameMemo::Key{auto_w, f.app, f.title, *stamp};
        const std::optional<std::uint64_t> beyond_typing =
            key ? (*client)->change_stamp_beyond_typing(auto_w) : std::nullopt;
        std::optional<CaptureFrame> kept = key ? memo->find(*key, read_at) : std::nullopt;
        bool held = false;
        if (!kept && key) {
            kept = memo->find_held(*key, read_at, beyond_typing);
            held = kept.has_value();
        }
        if (kept) {
            f.content = std::move(kept->content);
            f.url = std::move(kept->url);
            // While a changed window rests, the field the user types in is
            // still read: it is small, and what the field observations work
            // from.
            f.focused = held ? memo->focused_while_held(*key, read_at, [&] { return read_focused(**client); })
                             : std::move(kept->focused);
        } else {
            if (is_browser_app(f.app)) {
                auto page = read_page(**client, desktop, auto_w, f.app, f.title, warnings, redactor);
                f.content = std::move(page.content);
                f.url = std::move(page.url);
            } else {
                f.content = read_content(**client, desktop, auto_w, f.app, f.title, warnings, redactor);
                f.url = read_url(**client, auto_w);
            }
            f.focused = read_focused(**client);
            if (key) memo->keep(*key, f, read_at, std::chrono::steady_clock::now() - read_at, beyond_typing);
        }
    }
    windows_log().debug("Captured frame content_len={} has_url={} has_focus={}", f.content.size(), f.url.has_value(),
                   f.focused.has_value());
    f.captured_at = std::chrono::system_clock::now();
    return f;
}

bool PlatformSource::end_rest(double idle_seconds) {
    const auto input_at = std::chrono::steady_clock::now() -
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::max(idle_seconds, 0.0)));
    if (!memo_.input_since_reading(input_at)) return false;
    auto front = front_window(*s_.desktop);
    if (!front || front->private_instance) return false;
    auto client = automation_client(s_);
    if (!client) return false;
    auto stamp = (*client)->change_stamp(front->elements);
    return stamp && memo_.end_rest_for({front->elements, front->app, front->title, *stamp}, input_at);
}

bool PlatformSource::wait_for_input(std::chrono::milliseconds at_most, std::stop_token stop) {
    return !s_.input || s_.input->wait_for_key_activity(at_most, std::move(stop));
}

std::optional<std::int64_t> PlatformSource::foreground_window() {
    auto fg = s_.desktop->foreground_window();
    if (!fg && fg.error().code() == pf::errc::session_ended) session_ended_.store(true);
    if (!fg || *fg == pf::no_window) return std::nullopt;
    return static_cast<std::int64_t>(*fg);
}

std::optional<double> PlatformSource::idle_seconds() {
    if (!s_.input || s_.idle) {
        // A session without key state may still tell the idle time; one
        // that tells it (Wayland) tells it better than keys it only sends.
        if (!s_.idle) return std::nullopt;
        auto idle = s_.idle->idle();
        if (!idle) return std::nullopt;
        return static_cast<double>(idle->count()) / 1000.0;
    }
    auto last = s_.input->last_input_tick();
    if (!last) return std::nullopt;
    return static_cast<double>(pf::ticks_since(*last, s_.input->tick_count())) / 1000.0;
}

}  // namespace tarnwick::capture
