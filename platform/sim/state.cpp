#include "platform/sim/state.h"

#include <algorithm>
#include <array>

#include "platform/errors.h"
#include "platform/sim/utf16.h"

namespace tarnwick::platform::sim {

using nlohmann::json;

Error sim_error(std::string message, std::string_view code) { return Error(std::move(message), std::string(code)); }

namespace {

constexpr std::array<std::string_view, 12> error_codes = {
    errc::no_foreground, errc::element_gone, errc::access_denied, errc::timeout,   errc::password,
    errc::not_supported, errc::not_cached,   errc::busy,          errc::not_found, errc::invalid_argument,
    errc::unavailable,   errc::session_ended};

Error scene_error(const std::string& where, const std::string& what) {
    return Error((where.empty() ? std::string("scene") : where) + ": " + what, "invalid_scene");
}

Result<void> only_keys(const json& j, const std::string& where, std::initializer_list<std::string_view> allowed) {
    if (!j.is_object()) return fail(scene_error(where, "expected an object"));
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end())
            return fail(scene_error(where, "unknown key \"" + it.key() + "\""));
    }
    return {};
}

std::string at(const std::string& where, std::string_view key) {
    return where.empty() ? std::string(key) : where + "." + std::string(key);
}

Result<void> get(const json& j, std::string_view key, const std::string& where, std::string& out) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (!it->is_string()) return fail(scene_error(at(where, key), "expected a text"));
    out = it->get<std::string>();
    return {};
}

Result<void> get(const json& j, std::string_view key, const std::string& where, bool& out) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (!it->is_boolean()) return fail(scene_error(at(where, key), "expected true or false"));
    out = it->get<bool>();
    return {};
}

template <class Int>
Result<void> get_int(const json& j, std::string_view key, const std::string& where, Int& out) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (!it->is_number_integer()) return fail(scene_error(at(where, key), "expected a whole number"));
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            return fail(scene_error(at(where, key), "number out of range"));
        out = static_cast<Int>(v);
    } else {
        auto v = it->get<std::int64_t>();
        if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
            (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
            return fail(scene_error(at(where, key), "number out of range"));
        out = static_cast<Int>(v);
    }
    return {};
}

Result<void> get_rect(const json& j, std::string_view key, const std::string& where, Rect& out) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (!it->is_array() || it->size() != 4 || !std::all_of(it->begin(), it->end(), [](const json& v) { return v.is_number(); }))
        return fail(scene_error(at(where, key), "expected [x, y, width, height]"));
    out = Rect{(*it)[0].get<double>(), (*it)[1].get<double>(), (*it)[2].get<double>(), (*it)[3].get<double>()};
    return {};
}

Result<std::string> error_code(const json& v, const std::string& where) {
    if (!v.is_string()) return fail(scene_error(where, "expected an error code"));
    auto code = v.get<std::string>();
    if (std::find(error_codes.begin(), error_codes.end(), code) == error_codes.end())
        return fail(scene_error(where, "\"" + code + "\" is not an error code"));
    return code;
}

}  // namespace

State::State() {
    Node root;
    root.id = desktop_root;
    root.role = Role::desktop_frame;
    root.name = "Desktop 1";
    root.rect = Rect{0, 0, 1920, 1080};
    nodes.emplace(desktop_root, std::move(root));
}

Node* State::node(NodeId id) {
    auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : &it->second;
}
const Node* State::node(NodeId id) const {
    auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : &it->second;
}

Result<NodeId> State::node_by_key(std::string_view key) const {
    auto it = keys.find(key);
    if (it == keys.end()) return fail("no element with id \"" + std::string(key) + "\"", std::string(errc::not_found));
    const Node* n = node(it->second);
    if (!n || !n->alive) return fail("element \"" + std::string(key) + "\" is gone", std::string(errc::element_gone));
    return it->second;
}

Window* State::window(WindowHandle w) {
    auto it = windows.find(w);
    return it == windows.end() ? nullptr : &it->second;
}

WindowHandle State::top_level_of(WindowHandle w) const {
    for (int guard = 0; guard < 64; ++guard) {
        auto it = windows.find(w);
        if (it == windows.end()) return no_window;
        if (it->second.parent == no_window) return w;
        w = it->second.parent;
    }
    return no_window;
}

ProcessId State::node_pid(const Node& n) const {
    if (n.pid) return *n.pid;
    auto it = windows.find(n.window);
    return it == windows.end() ? 0 : it->second.pid;
}

void State::activate(WindowHandle w) {
    const WindowHandle top = top_level_of(w);
    if (top == no_window) return;
    foreground = top;
    std::erase(z_order, top);
    z_order.insert(z_order.begin(), top);
    auto& roots = node(desktop_root)->children;
    const NodeId root = windows.at(top).root;
    std::erase(roots, root);
    roots.insert(roots.begin(), root);
}

bool State::hidden(const Node& n) const {
    auto it = windows.find(n.window);
    if (it == windows.end() || it->second.root == n.id || !it->second.a11y_asleep) return false;
    return !(it->second.wake_at && now() >= *it->second.wake_at);
}

std::optional<std::string> State::injected_failure(std::string_view op) {
    if (auto it = fail_always.find(op); it != fail_always.end()) return it->second;
    if (auto it = fail_next.find(op); it != fail_next.end() && !it->second.empty()) {
        std::string code = it->second.front();
        it->second.pop_front();
        return code;
    }
    return std::nullopt;
}

std::optional<Error> State::element_call(NodeId id, std::string_view op, std::uint32_t timeout_ms) {
    // The tree shows what the slow programs have taken by now.
    land_late_copy();
    Node* n = node(id);
    if (!n || !n->alive) return sim_error("the element is no longer available", errc::element_gone);
    // "a:b" also meets failures set for the family "a".
    const std::string exact(op);
    const std::string family = exact.substr(0, exact.find(':'));
    std::optional<std::string> code;
    for (const std::string& key : {exact, family, std::string("*")}) {
        if (auto it = n->fail.find(key); it != n->fail.end()) {
            code = it->second;
            break;
        }
    }
    if (!code) code = injected_failure(exact);
    if (!code && family != exact) code = injected_failure(family);
    if (code) {
        if (*code == errc::timeout) pass(timeout_ms);
        return sim_error(std::string(op) + " failed: " + *code, *code);
    }
    if (n->cost_ms > timeout_ms) {
        pass(timeout_ms);
        return sim_error(std::string(op) + " failed: the application did not answer in time", errc::timeout);
    }
    pass(n->cost_ms);
    return std::nullopt;
}

NodeId State::new_node(NodeId parent, WindowHandle w) {
    Node n;
    n.id = next_node++;
    n.parent = parent;
    n.window = w;
    if (Node* p = node(parent)) p->children.push_back(n.id);
    NodeId id = n.id;
    nodes.emplace(id, std::move(n));
    return id;
}

void State::kill_subtree(NodeId id) {
    Node* n = node(id);
    if (!n) return;
    n->alive = false;
    if (focused == id) focused = no_node;
    for (NodeId c : n->children) kill_subtree(c);
}

void State::preorder(NodeId root, bool include_root, std::vector<NodeId>& out) const {
    const Node* n = node(root);
    if (!n || !n->alive || hidden(*n)) return;
    if (include_root) out.push_back(root);
    for (NodeId c : n->children) preorder(c, true, out);
}

Result<NodeId> State::build_element(const json& spec, NodeId parent, WindowHandle w, const std::string& where) {
    TW_TRY(only_keys(spec, where,
                     {"id", "role", "name", "accessible_id", "description", "aria_role",
                      "localized_role", "pid", "rect", "offscreen", "enabled", "focusable", "password",
                      "control_view", "value", "read_only", "multi_line", "text", "strip_cr", "crlf_one_unit", "visible_ranges",
                      "text_edit", "framework", "no_selection", "ignore_paste", "ignore_pastes", "copy_lag_ms", "copy_lags_ms", "key_ms", "stops_after_keys", "pastes_instead", "ignore_edits", "last_line_takes_break", "paste_caret_late", "arrows_from_active_end", "copies_blocks_apart", "max_length", "max_length_hidden", "copies_line_unselected", "focused_state", "stale_reads", "stale_midway", "stale_unanswered", "editable", "expand_state", "actions", "selected", "caret", "selection", "newline",
                      "cost_ms", "fail", "children"}));
    Node n;
    n.window = w;
    n.parent = parent;
    TW_TRY(get(spec, "id", where, n.key));
    if (!n.key.empty() && keys.contains(n.key)) return fail(scene_error(at(where, "id"), "\"" + n.key + "\" is used twice"));
    if (auto it = spec.find("role"); it != spec.end()) {
        if (!it->is_string()) return fail(scene_error(at(where, "role"), "expected an AT-SPI role name"));
        auto name = it->get<std::string>();
        auto r = role_of_name(name);
        if (!r) return fail(scene_error(at(where, "role"), "\"" + name + "\" is not an AT-SPI role"));
        n.role = *r;
    }
    TW_TRY(get(spec, "name", where, n.name));
    TW_TRY(get(spec, "accessible_id", where, n.accessible_id));
    TW_TRY(get(spec, "description", where, n.description));
    TW_TRY(get(spec, "aria_role", where, n.aria_role));
    TW_TRY(get(spec, "localized_role", where, n.localized_role));
    if (spec.contains("pid")) {
        ProcessId pid = 0;
        TW_TRY(get_int(spec, "pid", where, pid));
        n.pid = pid;
    }
    TW_TRY(get_rect(spec, "rect", where, n.rect));
    TW_TRY(get(spec, "offscreen", where, n.offscreen));
    TW_TRY(get(spec, "enabled", where, n.enabled));
    TW_TRY(get(spec, "focusable", where, n.focusable));
    TW_TRY(get(spec, "password", where, n.password));
    TW_TRY(get(spec, "control_view", where, n.control_view));
    if (spec.contains("value")) {
        std::string v;
        TW_TRY(get(spec, "value", where, v));
        n.has_value = true;
        n.value = to_utf16(v);
        n.focusable = spec.contains("focusable") ? n.focusable : true;
    }
    TW_TRY(get(spec, "read_only", where, n.read_only));
    TW_TRY(get(spec, "multi_line", where, n.multi_line));
    if (auto it = spec.find("text"); it != spec.end()) {
        if (it->is_boolean()) {
            n.has_text = it->get<bool>();
        } else if (it->is_string()) {
            n.has_text = true;
            n.text_override = to_utf16(it->get<std::string>());
        } else {
            return fail(scene_error(at(where, "text"), "expected true, false or the document text"));
        }
    }
    TW_TRY(get(spec, "strip_cr", where, n.strip_cr));
    TW_TRY(get(spec, "crlf_one_unit", where, n.crlf_one_unit));
    if (auto it = spec.find("visible_ranges"); it != spec.end()) {
        bool ok = it->is_array();
        if (ok) {
            for (const auto& r : *it) {
                if (!r.is_array() || r.size() != 2 || !natural(r[0]) || !natural(r[1]) ||
                    r[0].get<std::size_t>() > r[1].get<std::size_t>()) {
                    ok = false;
                    break;
                }
                n.visible_units.emplace_back(r[0].get<std::size_t>(), r[1].get<std::size_t>());
            }
        }
        if (!ok) return fail(scene_error(at(where, "visible_ranges"), "expected a list of [start, end] unit pairs"));
    }
    TW_TRY(get(spec, "text_edit", where, n.has_text_edit));
    TW_TRY(get(spec, "framework", where, n.framework));
    TW_TRY(get(spec, "no_selection", where, n.no_selection));
    TW_TRY(get(spec, "ignore_paste", where, n.ignore_paste));
    if (spec.contains("pastes_instead")) {
        if (!spec["pastes_instead"].is_string())
            return fail(scene_error(at(where, "pastes_instead"), "expected the text a paste takes instead"));
        n.pastes_instead = to_utf16(spec["pastes_instead"].get<std::string>());
    }
    TW_TRY(get(spec, "ignore_edits", where, n.ignore_edits));
    TW_TRY(get_int(spec, "ignore_pastes", where, n.ignore_pastes));
    TW_TRY(get_int(spec, "copy_lag_ms", where, n.copy_lag_ms));
    if (spec.contains("copy_lags_ms")) {
        const json& l = spec["copy_lags_ms"];
        bool ok = l.is_array();
        for (const auto& v : ok ? l : json::array()) {
            ok = ok && v.is_number_integer() && v.get<std::int64_t>() >= 0;
            if (ok) n.copy_lags_ms.push_back(static_cast<std::uint64_t>(v.get<std::int64_t>()));
        }
        if (!ok) return fail(scene_error(at(where, "copy_lags_ms"), "expected a list of milliseconds"));
    }
    TW_TRY(get_int(spec, "key_ms", where, n.key_ms));
    if (spec.contains("stops_after_keys")) {
        std::uint64_t keys_taken = 0;
        TW_TRY(get_int(spec, "stops_after_keys", where, keys_taken));
        n.stops_after_keys = keys_taken;
    }
    TW_TRY(get(spec, "last_line_takes_break", where, n.last_line_takes_break));
    TW_TRY(get_int(spec, "paste_caret_late", where, n.paste_caret_late));
    TW_TRY(get(spec, "arrows_from_active_end", where, n.arrows_from_active_end));
    TW_TRY(get(spec, "copies_blocks_apart", where, n.copies_blocks_apart));
    if (spec.contains("max_length")) {
        std::int64_t m = 0;
        TW_TRY(get_int(spec, "max_length", where, m));
        n.max_length = static_cast<std::int32_t>(m);
    }
    TW_TRY(get(spec, "max_length_hidden", where, n.max_length_hidden));
    TW_TRY(get(spec, "copies_line_unselected", where, n.copies_line_unselected));
    TW_TRY(get(spec, "focused_state", where, n.focused_state));
    TW_TRY(get_int(spec, "stale_reads", where, n.stale_reads));
    TW_TRY(get(spec, "stale_midway", where, n.stale_midway));
    TW_TRY(get(spec, "stale_unanswered", where, n.stale_unanswered));
    if (spec.contains("editable")) {
        bool e = false;
        TW_TRY(get(spec, "editable", where, e));
        n.editable = e;
    }
    if (spec.contains("expand_state")) {
        std::int32_t s = 0;
        TW_TRY(get_int(spec, "expand_state", where, s));
        n.expand_state = s;
    }
    if (auto it = spec.find("actions"); it != spec.end()) {
        bool ok = it->is_array();
        for (const auto& a : ok ? *it : json::array()) {
            if (!a.is_string() || a.get<std::string>().empty()) {
                ok = false;
                break;
            }
            n.actions.push_back(a.get<std::string>());
        }
        if (!ok) return fail(scene_error(at(where, "actions"), "expected a list of action names"));
    }
    if (spec.contains("selected")) {
        bool s = false;
        TW_TRY(get(spec, "selected", where, s));
        n.selected = s;
    }
    if (auto it = spec.find("newline"); it != spec.end()) {
        std::string nl;
        TW_TRY(get(spec, "newline", where, nl));
        n.newline = to_utf16(nl);
    }
    TW_TRY(get_int(spec, "cost_ms", where, n.cost_ms));
    if (auto it = spec.find("fail"); it != spec.end()) {
        if (!it->is_object()) return fail(scene_error(at(where, "fail"), "expected {operation: error code}"));
        for (auto f = it->begin(); f != it->end(); ++f) n.fail[f.key()] = TW_TRY(error_code(f.value(), at(at(where, "fail"), f.key())));
    }
    const std::u16string basis = n.has_value ? n.value : n.text_override.value_or(u"");
    std::size_t caret = basis.size(), sel = 0;
    TW_TRY(get_int(spec, "caret", where, caret));
    if (auto it = spec.find("selection"); it != spec.end()) {
        if (!it->is_array() || it->size() != 2 || !natural((*it)[0]) || !natural((*it)[1]))
            return fail(scene_error(at(where, "selection"), "expected [start, length]"));
        caret = (*it)[0].get<std::size_t>();
        sel = (*it)[1].get<std::size_t>();
    }
    if (caret > basis.size() || sel > basis.size() - caret)
        return fail(scene_error(at(where, "caret"), "outside the element's text"));
    n.anchor = caret;
    n.caret = caret + sel;

    n.id = next_node++;
    const NodeId id = n.id;
    if (!n.key.empty()) keys[n.key] = id;
    auto children = spec.find("children");
    nodes.emplace(id, std::move(n));
    if (Node* p = node(parent)) p->children.push_back(id);
    if (children != spec.end()) {
        if (!children->is_array()) return fail(scene_error(at(where, "children"), "expected a list"));
        for (std::size_t i = 0; i < children->size(); ++i)
            TW_TRY(build_element((*children)[i], id, w, at(where, "children") + "[" + std::to_string(i) + "]"));
    }
    return id;
}

Result<WindowHandle> State::build_window(const json& spec, WindowHandle parent, const std::string& where) {
    TW_TRY(only_keys(spec, where,
                     {"window", "pid", "thread", "title", "wm_class", "tool", "visible", "owner", "rect", "dpi", "children", "element",
                      "a11y_asleep", "wake_ms"}));
    Window w;
    w.parent = parent;
    TW_TRY(get_int(spec, "window", where, w.id));
    if (w.id == no_window) w.id = next_window;
    if (windows.contains(w.id)) return fail(scene_error(at(where, "window"), "window " + std::to_string(w.id) + " exists twice"));
    next_window = std::max(next_window, w.id + 1);
    TW_TRY(get_int(spec, "pid", where, w.pid));
    w.tid = w.pid == 0 ? 0 : w.pid + 1;
    TW_TRY(get_int(spec, "thread", where, w.tid));
    TW_TRY(get(spec, "title", where, w.title));
    if (auto it = spec.find("wm_class"); it != spec.end()) {
        // X11's WM_CLASS: the instance name, then the class name. The
        // desktop answers for the window with the class, as X11's does.
        if (!it->is_array() || it->size() != 2 || !(*it)[0].is_string() || !(*it)[1].is_string())
            return fail(scene_error(at(where, "wm_class"), "expected [instance, class], as in [\"chromium\", \"Chromium\"]"));
        w.class_name = (*it)[1].get<std::string>();
    }
    TW_TRY(get(spec, "visible", where, w.visible));
    TW_TRY(get_int(spec, "owner", where, w.owner));
    TW_TRY(get(spec, "tool", where, w.tool));
    TW_TRY(get_rect(spec, "rect", where, w.rect));
    TW_TRY(get_int(spec, "dpi", where, w.dpi));
    TW_TRY(get(spec, "a11y_asleep", where, w.a11y_asleep));
    TW_TRY(get_int(spec, "wake_ms", where, w.wake_ms));
    const WindowHandle handle = w.id;
    // A child window's elements hang below its parent window's element.
    const NodeId root_parent = parent == no_window ? desktop_root : windows[parent].root;
    auto element = spec.find("element");
    windows.emplace(handle, std::move(w));
    NodeId root = no_node;
    if (element != spec.end()) {
        root = TW_TRY(build_element(*element, no_node, handle, at(where, "element")));
    } else {
        root = new_node(no_node, handle);
        Node& r = *node(root);
        r.role = parent == no_window ? Role::frame : Role::panel;
        r.name = windows[handle].title;
        r.rect = windows[handle].rect;
    }
    node(root)->parent = root_parent;
    // Top-level roots are put in z-order by the caller.
    if (root_parent != desktop_root) node(root_parent)->children.push_back(root);
    windows[handle].root = root;
    if (auto it = spec.find("children"); it != spec.end()) {
        if (!it->is_array()) return fail(scene_error(at(where, "children"), "expected a list"));
        for (std::size_t i = 0; i < it->size(); ++i) {
            WindowHandle c = TW_TRY(build_window((*it)[i], handle, at(where, "children") + "[" + std::to_string(i) + "]"));
            windows[handle].children.push_back(c);
        }
    }
    return handle;
}

Result<void> State::build_process(const json& spec, const std::string& where) {
    TW_TRY(only_keys(spec, where, {"pid", "image", "arguments", "parent", "start_time", "access"}));
    Process p;
    TW_TRY(get_int(spec, "pid", where, p.pid));
    if (p.pid == 0) return fail(scene_error(at(where, "pid"), "a process needs a pid above 0"));
    if (processes.contains(p.pid)) return fail(scene_error(at(where, "pid"), "process " + std::to_string(p.pid) + " exists twice"));
    TW_TRY(get(spec, "image", where, p.image));
    if (auto it = spec.find("arguments"); it != spec.end()) {
        if (!it->is_array()) return fail(scene_error(at(where, "arguments"), "expected a list of texts"));
        for (std::size_t i = 0; i < it->size(); ++i) {
            if (!(*it)[i].is_string())
                return fail(scene_error(at(where, "arguments") + "[" + std::to_string(i) + "]", "expected a text"));
            p.arguments.push_back((*it)[i].get<std::string>());
        }
    } else if (!p.image.empty()) {
        p.arguments.push_back(p.image);
    }
    TW_TRY(get_int(spec, "parent", where, p.parent));
    TW_TRY(get_int(spec, "start_time", where, p.start_time));
    if (auto it = spec.find("access"); it != spec.end()) p.access = TW_TRY(error_code(*it, at(where, "access")));
    processes.emplace(p.pid, std::move(p));
    return {};
}

std::u16string State::caret_basis(const Node& n) const {
    if (n.has_value) return n.value;
    return doc_text(n);
}

std::u16string State::doc_text(const Node& n) const {
    if (n.text_override) return *n.text_override;
    if (!n.strip_cr) return n.value;
    std::u16string out;
    for (char16_t c : n.value)
        if (c != u'\r') out.push_back(c);
    return out;
}

std::vector<std::size_t> State::unit_bounds(const Node& n) const {
    const std::u16string s = doc_text(n);
    std::vector<std::size_t> b{0};
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t step = 1;
        if (n.crlf_one_unit && s[i] == u'\r' && i + 1 < s.size() && s[i + 1] == u'\n') step = 2;
        if (is_high_surrogate(s[i]) && i + 1 < s.size() && is_low_surrogate(s[i + 1])) step = 2;
        i += step;
        b.push_back(i);
    }
    return b;
}

std::size_t State::basis_to_doc(const Node& n, std::size_t offset) const {
    if (!n.has_value || n.text_override || !n.strip_cr) return std::min(offset, doc_text(n).size());
    std::size_t doc = 0;
    for (std::size_t i = 0; i < offset && i < n.value.size(); ++i)
        if (n.value[i] != u'\r') ++doc;
    return doc;
}

std::size_t State::doc_to_basis(const Node& n, std::size_t offset) const {
    if (!n.has_value || n.text_override || !n.strip_cr) return std::min(offset, caret_basis(n).size());
    std::size_t doc = 0, i = 0;
    while (i < n.value.size() && doc < offset) {
        if (n.value[i] != u'\r') ++doc;
        ++i;
    }
    return i;
}

ClipboardFormat State::register_format(std::string_view name) {
    if (auto it = formats.find(name); it != formats.end()) return it->second;
    ClipboardFormat f = next_format++;
    formats.emplace(std::string(name), f);
    return f;
}

void State::land_late_copy() {
    take_due_keys();
    std::stable_sort(late_copies.begin(), late_copies.end(),
                     [](const LateCopy& a, const LateCopy& b) { return a.due < b.due; });
    while (!late_copies.empty() && now() >= late_copies.front().due) {
        LateCopy c = std::move(late_copies.front());
        late_copies.erase(late_copies.begin());
        set_clip_text(std::move(c.text), c.pid);
    }
}

void State::set_clip_text(std::u16string text, ProcessId owner) {
    clip.clear();
    clip_owner = owner;
    bump_clip_seq();
    text.push_back(u'\0');
    std::string bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    clip[unicode_text_format] = std::move(bytes);
    bump_clip_seq();
    note_clip_change(static_cast<std::int32_t>(owner));
}

namespace {

bool any_down(const std::set<Key>& keys, std::initializer_list<Key> vks) {
    return std::any_of(vks.begin(), vks.end(), [&](Key v) { return keys.contains(v); });
}

std::size_t prev_step(const std::u16string& s, std::size_t i) {
    if (i == 0) return 0;
    if (i >= 2 && ((is_low_surrogate(s[i - 1]) && is_high_surrogate(s[i - 2])) || (s[i - 1] == u'\n' && s[i - 2] == u'\r')))
        return 2;
    return 1;
}

std::size_t next_step(const std::u16string& s, std::size_t i) {
    if (i >= s.size()) return 0;
    if (i + 1 < s.size() && ((is_high_surrogate(s[i]) && is_low_surrogate(s[i + 1])) || (s[i] == u'\r' && s[i + 1] == u'\n')))
        return 2;
    return 1;
}

std::u16string clip_text_of(const std::map<ClipboardFormat, std::string>& clip) {
    auto it = clip.find(unicode_text_format);
    if (it == clip.end()) return {};
    std::u16string out;
    for (std::size_t i = 0; i + 1 < it->second.size(); i += 2) {
        char16_t c = static_cast<char16_t>(static_cast<std::uint8_t>(it->second[i]) |
                                           (static_cast<std::uint8_t>(it->second[i + 1]) << 8));
        if (c == u'\0') break;
        out.push_back(c);
    }
    return out;
}

}  // namespace

void State::tell_key_listeners(std::optional<std::chrono::steady_clock::time_point> stamp) {
    // The poller that reads the feed keeps the real steady time, whatever
    // clock the scene follows.
    const auto at = stamp.value_or(std::chrono::steady_clock::now());
    bool told = false;
    std::erase_if(key_listeners, [](const std::weak_ptr<KeyListener>& l) { return l.expired(); });
    for (const auto& weak : key_listeners) {
        const auto l = weak.lock();
        if (!l) continue;
        for (std::size_t i = 0; i < l->keys.size(); ++i) {
            const bool down = keys_down.contains(l->keys[i]);
            if (down == l->down[i]) continue;
            l->down[i] = down;
            l->queue.push_back({l->keys[i], down, at});
            told = true;
        }
    }
    if (told) key_cv.notify_all();
}

void State::take_due_keys() {
    if (taking_keys) return;
    taking_keys = true;
    for (auto it = slow_nodes.begin(); it != slow_nodes.end();) {
        Node* n = node(*it);
        while (n && n->alive && !n->queued_keys.empty() && n->queued_keys.front().due <= now() &&
               !(n->stops_after_keys && n->keys_taken >= *n->stops_after_keys)) {
            const Node::QueuedKey k = n->queued_keys.front();
            n->queued_keys.pop_front();
            if (!k.record.up) ++n->keys_taken;
            take_key(*n, k.record, k.ctrl, k.shift, k.due);
        }
        if (!n || !n->alive || n->queued_keys.empty()) it = slow_nodes.erase(it);
        else ++it;
    }
    taking_keys = false;
}

void State::apply_key(const KeyRecord& r, bool from_injection, std::optional<std::chrono::steady_clock::time_point> at) {
    if (from_injection) {
        injected.push_back(r);
        if (focus_after_injected) {
            if (focus_after_injected->first == 0) {
                const NodeId to = focus_after_injected->second;
                focus_after_injected.reset();
                if (Node* n = node(to); n && n->alive) {
                    focused = to;
                    activate(n->window);
                }
            } else {
                --focus_after_injected->first;
            }
        }
    }
    last_input_ms = now();
    // A copy the program answers late is on the clipboard before it takes
    // a key that comes after the answer's time.
    land_late_copy();
    if (r.key != Key::none) {
        // The X server's key state moves at once, whatever the program.
        if (r.up) {
            keys_down.erase(r.key);
            tell_key_listeners(at);
            return;
        }
        keys_down.insert(r.key);
        pressed_since.insert(r.key);
        tell_key_listeners(at);
    } else if (r.up) {
        return;
    }
    Node* target = nullptr;
    if (Node* f = node(focused); f && f->alive && foreground != no_window && top_level_of(f->window) == foreground)
        target = f;
    if (!target || !target->has_value) return;
    const bool ctrl = any_down(keys_down, {Key::control, Key::left_control, Key::right_control});
    const bool shift = any_down(keys_down, {Key::shift, Key::left_shift, Key::right_shift});
    if (target->key_ms > 0 || !target->queued_keys.empty()) {
        Node& n = *target;
        // A modifier's press costs the program nothing of its own; it
        // still waits its turn.
        const bool modifier = r.key == Key::shift || r.key == Key::left_shift || r.key == Key::right_shift ||
                              r.key == Key::control || r.key == Key::left_control || r.key == Key::right_control ||
                              r.key == Key::alt || r.key == Key::left_alt || r.key == Key::right_alt;
        n.last_key_due = std::max(n.last_key_due, now()) + (modifier ? 0 : n.key_ms);
        n.queued_keys.push_back({r, ctrl, shift, n.last_key_due});
        slow_nodes.insert(n.id);
        take_due_keys();
        return;
    }
    take_key(*target, r, ctrl, shift, now());
}

void State::take_key(Node& n, const KeyRecord& r, bool ctrl, bool shift, std::uint64_t at_ms) {
    std::u16string insert;
    bool have_insert = false, pasted = false;
    if (r.key == Key::none) {
        std::string one;
        text::append_utf8(one, r.text);
        insert = to_utf16(one);
        have_insert = true;
    } else {
        const Key key = r.key;
        std::u16string& s = n.value;
        const std::size_t lo = std::min(n.anchor, n.caret), hi = std::max(n.anchor, n.caret);
        const bool editable = !n.read_only && n.enabled;
        auto move_to = [&](std::size_t pos) {
            n.caret = pos;
            if (!shift) n.anchor = pos;
        };
        auto erase = [&](std::size_t from, std::size_t to) {
            if (!editable) return;
            s.erase(from, to - from);
            n.caret = n.anchor = from;
        };
        switch (key) {
            case Key::backspace:
                if (lo != hi) erase(lo, hi);
                else if (lo > 0) erase(lo - prev_step(s, lo), lo);
                return;
            case Key::delete_:
                if (lo != hi) erase(lo, hi);
                else if (lo < s.size()) erase(lo, lo + next_step(s, lo));
                return;
            case Key::left:
                if (lo != hi && !shift && !n.arrows_from_active_end) move_to(lo);
                else move_to(n.caret - prev_step(s, n.caret));
                return;
            case Key::right:
                if (lo != hi && !shift && !n.arrows_from_active_end) move_to(hi);
                else move_to(n.caret + next_step(s, n.caret));
                return;
            case Key::home: {
                if (ctrl) return move_to(0);
                auto nl = n.caret == 0 ? std::u16string::npos : s.rfind(u'\n', n.caret - 1);
                return move_to(nl == std::u16string::npos ? 0 : nl + 1);
            }
            case Key::end: {
                if (ctrl) return move_to(s.size());
                auto nl = s.find(u'\n', n.caret);
                if (nl == std::u16string::npos) return move_to(s.size());
                return move_to(nl > 0 && s[nl - 1] == u'\r' && nl - 1 >= n.caret ? nl - 1 : nl);
            }
            case Key::enter:
                if (n.newline.empty()) return;
                insert = n.newline;
                have_insert = true;
                break;
            default:
                break;
        }
        if (!have_insert && ctrl) {
            if (key == Key::a) {
                n.anchor = 0;
                n.caret = s.size();
            } else if (key == Key::c && lo != hi && !n.password &&
                       (n.copy_lags_ms.empty() ? n.copy_lag_ms : n.copy_lags_ms.front()) > 0) {
                late_copies.push_back(
                    {s.substr(lo, hi - lo), at_ms + (n.copy_lags_ms.empty() ? n.copy_lag_ms : n.copy_lags_ms.front()),
                     node_pid(n)});
                if (!n.copy_lags_ms.empty()) n.copy_lags_ms.erase(n.copy_lags_ms.begin());
            } else if (key == Key::c && lo == hi && n.copies_line_unselected && !n.password) {
                const auto a = s.rfind(u'\n', lo == 0 ? std::u16string::npos : lo - 1);
                const std::size_t from = (lo == 0 || a == std::u16string::npos) ? 0 : a + 1;
                const auto b = s.find(u'\n', lo);
                set_clip_text(s.substr(from, b == std::u16string::npos ? std::u16string::npos : b - from) + u"\n",
                              node_pid(n));
            } else if ((key == Key::c || key == Key::x) && lo != hi && !n.password) {
                if (key == Key::c && !n.copy_lags_ms.empty()) n.copy_lags_ms.erase(n.copy_lags_ms.begin());
                std::u16string copied = s.substr(lo, hi - lo);
                if (n.copies_blocks_apart)
                    for (std::size_t at = copied.find(u'\n'); at != std::u16string::npos; at = copied.find(u'\n', at + 2))
                        copied.insert(at, 1, u'\n');
                set_clip_text(copied, node_pid(n));
                if (key == Key::x) erase(lo, hi);
            } else if (key == Key::v && n.ignore_pastes > 0) {
                --n.ignore_pastes;
            } else if (key == Key::v && !n.ignore_paste && n.pastes_instead) {
                insert = std::move(*n.pastes_instead);
                n.pastes_instead.reset();
                have_insert = pasted = !insert.empty();
            } else if (key == Key::v && !n.ignore_paste) {
                insert = clip_text_of(clip);
                have_insert = pasted = !insert.empty();
            }
            if (!have_insert) return;
        }
        if (!have_insert) {
            const int k = static_cast<int>(key);
            if (key == Key::space) {
                insert.push_back(u' ');
            } else if (key >= Key::digit_0 && key <= Key::digit_9) {
                insert.push_back(static_cast<char16_t>(u'0' + (k - static_cast<int>(Key::digit_0))));
            } else if (key >= Key::a && key <= Key::z) {
                insert.push_back(static_cast<char16_t>((shift ? u'A' : u'a') + (k - static_cast<int>(Key::a))));
            } else {
                return;
            }
        }
    }
    if (n.read_only || !n.enabled) return;
    std::size_t lo = std::min(n.anchor, n.caret);
    const std::size_t hi = std::max(n.anchor, n.caret);
    if (n.last_line_takes_break && lo < hi && lo > 0 && hi == n.value.size() && n.value[lo - 1] == u'\n' &&
        n.value.find(u'\n', lo) == std::u16string::npos)
        --lo;
    // A field that takes so many characters and no more keeps the start of
    // what goes in, as a browser's input with a maxlength does.
    if (n.max_length && *n.max_length >= 0) {
        const std::size_t room = static_cast<std::size_t>(*n.max_length);
        const std::size_t left = n.value.size() - (hi - lo);
        insert.resize(std::min(insert.size(), room > left ? room - left : 0));
    }
    n.value.replace(lo, hi - lo, insert);
    n.caret = n.anchor = lo + insert.size();
    if (pasted) {
        n.late_carets_left = n.paste_caret_late;
        n.paste_end = n.caret;
    }
}

}  // namespace tarnwick::platform::sim
