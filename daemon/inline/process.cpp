#include "daemon/inline/process.h"

#include <algorithm>

#include "base/unicode.h"
#include "core/text/programs.h"
#include "daemon/inline/inline_text.h"
#include "daemon/inline/runtime.h"
#include "daemon/a11y/a11y.h"

namespace tarnwick::inline_windows {

namespace pf = tarnwick::platform;

namespace {

std::string norm(std::string_view name) { return text::to_lower_ascii(text::trim_ws(name)); }
std::string norm_stem(std::string_view name) {
    std::string n = norm(name);
    if (n.size() >= 4 && n.ends_with(".exe")) n.resize(n.size() - 4);
    return n;
}

std::string last_component(std::string_view path) {
    const std::size_t cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::optional<std::uint64_t> start_time(pf::Desktop& d, std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    auto t = d.process_start_time(static_cast<pf::ProcessId>(pid));
    if (!t) return std::nullopt;
    return *t;
}

}  // namespace

bool is_webview_child_name(std::string_view name) {
    const std::string n = norm(name);
    return n == "webkitwebprocess" || n == "webkit2webprocess" || n == "qtwebengineprocess";
}

bool is_webview_link_name(std::string_view name) { return is_webview_child_name(name) || norm(name) == "bwrap"; }

bool is_generic_host_name(std::string_view name) {
    static constexpr std::string_view hosts[] = {"java",  "python", "python3",       "electron", "node",
                                                 "gjs",   "perl",   "ruby",          "mono",     "bwrap",
                                                 "wine",  "wine64", "flatpak-spawn", "webkitwebprocess",
                                                 "qtwebengineprocess"};
    const std::string n = norm(name);
    if (std::find(std::begin(hosts), std::end(hosts), n) != std::end(hosts)) return true;
    // A versioned interpreter: python3.11, ruby3.1.
    const std::size_t digits = n.find_first_of("0123456789");
    return digits != std::string::npos && digits > 0 &&
           (n.substr(0, digits) == "python" || n.substr(0, digits) == "ruby") &&
           n.find_first_not_of("0123456789.", digits) == std::string::npos;
}

bool is_own_program_name(std::string_view name) {
    const std::string n = norm_stem(name);
    return n == "tarnwick" || n == "tarnwick_d" || n == "tarnwick-mcp";
}

ProcessInfo process_info(pf::Desktop& d, std::int32_t pid) {
    ProcessInfo p;
    p.pid = pid;
    if (pid > 0) {
        if (auto path = d.process_image_path(static_cast<pf::ProcessId>(pid))) p.path = *path;
    }
    if (!p.path.empty()) {
        std::string last = last_component(p.path);
        if (!last.empty() && text::is_valid_utf8(last)) p.name = last;
    }
    return p;
}

ProcessChain process_chain(pf::Desktop& d, std::int32_t pid) {
    ProcessChain chain;
    if (pid <= 0) return chain;
    chain.push_back(process_info(d, pid));
    while (chain.size() < 5 && is_webview_link_name(chain.back().name)) {
        const std::int32_t child = chain.back().pid;
        auto parent = d.parent_process_id(static_cast<pf::ProcessId>(child));
        if (!parent) break;
        const auto ppid = static_cast<std::int32_t>(*parent);
        if (ppid <= 0) break;
        if (std::any_of(chain.begin(), chain.end(), [&](const ProcessInfo& p) { return p.pid == ppid; })) break;
        // A parent younger than the child is a reused id, not the host.
        auto ct = start_time(d, child), pt = start_time(d, ppid);
        if (!ct || !pt || *pt > *ct) break;
        chain.push_back(process_info(d, ppid));
    }
    return chain;
}

bool chains_same_application(const ProcessChain& a, const ProcessChain& b) {
    if (a.empty() || b.empty()) return false;
    auto rep = [](const ProcessChain& c) {
        for (std::size_t i = 0; i < c.size(); ++i)
            if (!is_webview_link_name(c[i].name)) return i;
        return std::size_t{0};
    };
    auto prefix_end = [](const ProcessChain& c) {
        for (std::size_t i = 0; i < c.size(); ++i)
            if (!is_webview_link_name(c[i].name)) return i + 1;
        return c.size();
    };
    const ProcessInfo& ra = a[rep(a)];
    const ProcessInfo& rb = b[rep(b)];
    if (ra.pid > 0 && ra.pid == rb.pid) return true;
    for (std::size_t i = 0; i < prefix_end(a); ++i)
        for (std::size_t j = 0; j < prefix_end(b); ++j)
            if (a[i].pid > 0 && a[i].pid == b[j].pid) return true;
    const std::string pa = text::to_lower_ascii(text::trim_ws(ra.path)), pb = text::to_lower_ascii(text::trim_ws(rb.path));
    return !pa.empty() && pa == pb && !is_generic_host_name(ra.name) && !is_generic_host_name(rb.name);
}

bool same_application(pf::Desktop& d, std::int32_t a, std::int32_t b) {
    if (a <= 0 || b <= 0) return false;
    if (a == b) return true;
    return chains_same_application(process_chain(d, a), process_chain(d, b));
}

std::string describe(const ProcessChain& chain, std::int32_t pid) {
    std::string name = chain.empty() ? std::string() : std::string(text::trim_ws(chain.front().name));
    const std::int32_t id = chain.empty() ? pid : chain.front().pid;
    if (name.empty()) return "pid " + std::to_string(id);
    return name + " (pid " + std::to_string(id) + ")";
}

std::string app_name_for_pid(pf::Desktop& d, std::int32_t pid) {
    if (pid < 0) return "unknown";
    auto path = d.process_image_path(static_cast<pf::ProcessId>(pid));
    if (!path) return "unknown";
    std::string last = last_component(*path);
    if (last.empty()) return "unknown";
    const std::size_t dot = last.rfind('.');
    std::string stem = (dot == std::string::npos || dot == 0) ? last : last.substr(0, dot);
    if (!text::is_valid_utf8(stem)) return "unknown";
    return stem;
}

// The terminal emulators of the program table: their window is a screen of
// a command line, where typed text runs as commands.
bool is_terminal_emulator_app(std::string_view app) { return text::is_terminal(app); }

bool is_terminal_app(std::string_view app) { return is_terminal_emulator_app(app); }

// A cell of an office suite's sheet holds the focus. LibreOffice Calc shows
// its sheet to assistive tools as a table (below its "document
// spreadsheet") whose cells are "table cell" elements named by their
// address, and gives the focus to the cell itself; while a cell is edited
// the focus is on the editor's text, which is read as a field. Gnumeric
// draws its grid on a canvas with no element per cell, so none of its cells
// is ever found.
bool is_excel_grid(pf::Element& e, std::string_view app) {
    return is_office_app(app) && a11y::role_of(e) == pf::Role::table_cell;
}

// The office suites of the program table (LibreOffice, ONLYOFFICE, WPS,
// AbiWord, ...): their documents are not typed into like a field.
bool is_office_app(std::string_view app) { return text::is_office_program(app); }
bool is_libreoffice_app(std::string_view app) {
    return app.starts_with("soffice") || app.starts_with("libreoffice");
}

std::int32_t element_pid(pf::Element& e) {
    auto v = pf::as_int(e.current(pf::ElementProperty::process_id));
    return v ? *v : 0;
}

std::int32_t foreground_pid(pf::Desktop& d) {
    auto fg = d.foreground_window();
    if (!fg || *fg == pf::no_window) return 0;
    return static_cast<std::int32_t>(d.window_process_id(*fg));
}

bool drawn_by_chromium(pf::Element& e) {
    auto toolkit = pf::as_string(e.current(pf::ElementProperty::toolkit));
    return toolkit && (text::iequals_ascii(*toolkit, "chromium") || text::iequals_ascii(*toolkit, "chrome"));
}

bool element_in_foreground(const pf::Services& s, pf::Element& e, std::int32_t pid) {
    auto fg = s.desktop->foreground_window();
    if (!fg || *fg == pf::no_window) return false;
    if (static_cast<std::int32_t>(s.desktop->window_process_id(*fg)) == pid) return true;
    auto h = pf::as_int(e.current(pf::ElementProperty::x11_window));
    if (!h || *h == 0) return false;
    return s.desktop->ancestor(static_cast<pf::WindowHandle>(static_cast<std::uint32_t>(*h)), pf::AncestorKind::root) == *fg;
}

namespace {

bool matches_list(std::string_view name, std::initializer_list<std::string_view> words) {
    const std::string n = text::to_lower(text::trim_ws(name));
    for (std::string_view w : words) {
        if (n == w) return true;
        if (n.size() > w.size() && n.starts_with(w) && (n[w.size()] == ' ' || n[w.size()] == ':')) return true;
    }
    return false;
}

bool recipient_label(std::string_view n) { return matches_list(n, {"to", "recipient", "till", "an", "à", "para", "destinatario"}); }
bool subject_label(std::string_view n) {
    return matches_list(n, {"subject", "ämne", "betreff", "objet", "asunto", "oggetto", "onderwerp", "emne"});
}
bool send_label(std::string_view n) {
    return matches_list(n, {"send", "skicka", "senden", "envoyer", "enviar", "invia", "verzenden", "send message"});
}
bool message_label(std::string_view n) {
    return matches_list(n, {"message", "type a message", "write a message", "new message", "meddelande",
                            "skriv ett meddelande", "nachricht", "nachricht schreiben", "mensaje",
                            "escribe un mensaje", "message à écrire"});
}

}  // namespace

std::optional<KeyboardComposer> keyboard_only_composer(const pf::Services& s, pf::Automation& client,
                                                       pf::Element& focused, std::int32_t pid) {
    // Only a bare box that holds the focus qualifies: a field, a button or
    // a document is what it is.
    if (!pf::is_container_role(a11y::role_of(focused)) || pid <= 0 || !element_in_foreground(s, focused, pid))
        return std::nullopt;
    auto fg = s.desktop->foreground_window();
    const pf::WindowHandle fgw = fg ? *fg : pf::no_window;
    // Rule 1: a chat host whose web content holds the focus unseen.
    if (auto r = pf::as_rect(focused.current(pf::ElementProperty::bounding_rectangle));
        r && r->w > 0 && r->h > 0 && r->w >= 180 && r->h >= 24) {
        std::string title;
        if (fgw != pf::no_window)
            if (auto t = s.desktop->window_title(fgw, 512)) title = *t;
        if (inline_text::is_chat_app_title(title) && fgw != pf::no_window) {
            if (drawn_by_chromium(focused)) {
                ilog().info("inline read: focus-dead Chromium chat host — promoting the focused box to keyboard-only composer");
                return KeyboardComposer{"Message", {}};
            }
        }
    }
    // Rule 2: a labelled composer.
    auto flag = [&](pf::ElementProperty id) {
        auto v = pf::as_bool(focused.current(id));
        return v && *v;
    };
    if (!flag(pf::ElementProperty::has_keyboard_focus) || !flag(pf::ElementProperty::is_keyboard_focusable)) return std::nullopt;
    if (auto en = pf::as_bool(focused.current(pf::ElementProperty::is_enabled)); en && !*en) return std::nullopt;
    auto r = pf::as_rect(focused.current(pf::ElementProperty::bounding_rectangle));
    if (!r || r->w <= 0 || r->h <= 0 || r->w < 180 || r->h < 24) return std::nullopt;
    if (fgw == pf::no_window) return std::nullopt;
    auto root = client.element_from_window(fgw);
    if (!root || !*root) return std::nullopt;
    auto all = client.find_all(**root, pf::TreeScope::subtree, pf::Condition::true_condition());
    if (!all) return std::nullopt;
    bool recipient = false, subject = false, send = false;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t i = 0; i < all->size() && i < 768; ++i) {
        pf::ElementPtr el = (*all)[i];
        if (!el) continue;
        const pf::Role role = a11y::role_of(*el);
        // The header's fields are of one line: a form's labelled values.
        const bool field = role == pf::Role::combo_box ||
                           (role == pf::Role::text ? a11y::is_one_line_field(*el) : pf::is_text_field_role(role));
        if (!field && !pf::is_button_role(role)) continue;
        const std::string name = a11y::element_name(*el);
        if (field) {
            recipient = recipient || recipient_label(name);
            subject = subject || subject_label(name);
            std::string value = a11y::read_element_text(*el, -1);
            if (!text::trim_ws(name).empty() && !text::trim_ws(value).empty() && pairs.size() < 8)
                pairs.emplace_back(name, std::move(value));
        } else {
            send = send || send_label(name);
        }
    }
    const std::string focused_name = a11y::element_name(focused);
    auto r2 = pf::as_rect(focused.current(pf::ElementProperty::bounding_rectangle));
    const bool has_height = r2 && r2->w > 0 && r2->h > 0;
    const double height = has_height ? r2->h : 0.0;
    if (recipient && subject && send) return KeyboardComposer{"Message body", std::move(pairs)};
    std::string title;
    if (auto t = s.desktop->window_title(fgw, 512)) title = *t;
    if (send && (message_label(focused_name) || inline_text::is_chat_app_title(title)) && has_height && height >= 24 &&
        height <= 220)
        return KeyboardComposer{"Message", std::move(pairs)};
    return std::nullopt;
}

}  // namespace tarnwick::inline_windows
