#include "platform/sim/sim_desktop.h"

#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/sim/services.h"
#include "platform/sim/state.h"
#include "platform/sim/utf16.h"
#include "base/fs.h"

namespace tarnwick::platform::sim {

using nlohmann::json;

namespace {

Error invalid_scene(const std::string& where, const std::string& what) {
    return Error(where + ": " + what, "invalid_scene");
}

Result<std::string> bytes_of(const json& v, const std::string& where) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_array()) {
        std::string out;
        for (const auto& b : v) {
            if (!natural(b) || b.get<std::uint64_t>() > 255)
                return fail(invalid_scene(where, "expected a text or a list of byte values"));
            out.push_back(static_cast<char>(b.get<std::uint8_t>()));
        }
        return out;
    }
    return fail(invalid_scene(where, "expected a text or a list of byte values"));
}

// A new top-level window joins the z-order on top.
void place_on_top(State& s, WindowHandle w) REQUIRES(s.mu) {
    s.z_order.insert(s.z_order.begin(), w);
    auto& top = s.node(desktop_root)->children;
    const NodeId root = s.windows[w].root;
    std::erase(top, root);
    top.insert(top.begin(), root);
}

Result<void> load_into(State& s, const json& scene) REQUIRES(s.mu) {
    if (!scene.is_object()) return fail(invalid_scene("scene", "expected an object"));
    static const std::set<std::string> allowed = {"tick",      "idle_ms",     "processes", "windows", "foreground",
                                                  "focus",     "clipboard",   "credentials", "failures", "clicks"};
    for (auto it = scene.begin(); it != scene.end(); ++it)
        if (!allowed.contains(it.key())) return fail(invalid_scene("scene", "unknown key \"" + it.key() + "\""));

    if (auto it = scene.find("tick"); it != scene.end()) {
        if (!natural(*it)) return fail(invalid_scene("tick", "expected a whole number of milliseconds"));
        s.own_ms = it->get<std::uint64_t>();
    }
    s.last_input_ms = s.now();
    if (auto it = scene.find("idle_ms"); it != scene.end()) {
        if (!natural(*it) || it->get<std::uint64_t>() > s.now())
            return fail(invalid_scene("idle_ms", "expected a whole number of milliseconds no larger than tick"));
        s.last_input_ms = s.now() - it->get<std::uint64_t>();
    }
    auto list = [&](std::string_view key) REQUIRES(s.mu) -> Result<const json*> {
        auto it = scene.find(key);
        if (it == scene.end()) return nullptr;
        if (!it->is_array()) return fail(invalid_scene(std::string(key), "expected a list"));
        return &*it;
    };
    if (const json* procs = TW_TRY(list("processes"))) {
        for (std::size_t i = 0; i < procs->size(); ++i)
            TW_TRY(s.build_process((*procs)[i], "processes[" + std::to_string(i) + "]"));
    }
    if (const json* wins = TW_TRY(list("windows"))) {
        std::vector<WindowHandle> made;
        for (std::size_t i = 0; i < wins->size(); ++i)
            made.push_back(TW_TRY(s.build_window((*wins)[i], no_window, "windows[" + std::to_string(i) + "]")));
        for (auto it = made.rbegin(); it != made.rend(); ++it) place_on_top(s, *it);
    }
    if (auto it = scene.find("foreground"); it != scene.end()) {
        if (!natural(*it)) return fail(invalid_scene("foreground", "expected a window handle"));
        const auto w = it->get<WindowHandle>();
        if (w != no_window && !s.window(w))
            return fail(invalid_scene("foreground", "window " + std::to_string(w) + " is not in the scene"));
        s.foreground = w;
    }
    if (auto it = scene.find("focus"); it != scene.end()) {
        if (!it->is_string()) return fail(invalid_scene("focus", "expected an element id"));
        auto id = s.node_by_key(it->get<std::string>());
        if (!id) return fail(invalid_scene("focus", "no element with id \"" + it->get<std::string>() + "\""));
        s.focused = *id;
    }
    if (auto it = scene.find("clipboard"); it != scene.end()) {
        if (!it->is_object()) return fail(invalid_scene("clipboard", "expected an object"));
        for (auto c = it->begin(); c != it->end(); ++c) {
            if (c.key() == "text") {
                if (!c->is_string()) return fail(invalid_scene("clipboard.text", "expected a text"));
                s.set_clip_text(to_utf16(c->get<std::string>()));
            } else if (c.key() != "formats") {
                return fail(invalid_scene("clipboard", "unknown key \"" + c.key() + "\""));
            }
        }
        if (auto f = it->find("formats"); f != it->end()) {
            if (!f->is_object()) return fail(invalid_scene("clipboard.formats", "expected {format name: bytes}"));
            for (auto e = f->begin(); e != f->end(); ++e)
                s.clip[s.register_format(e.key())] = TW_TRY(bytes_of(e.value(), "clipboard.formats." + e.key()));
        }
    }
    if (const json* creds = TW_TRY(list("credentials"))) {
        for (std::size_t i = 0; i < creds->size(); ++i) {
            const json& c = (*creds)[i];
            const std::string where = "credentials[" + std::to_string(i) + "]";
            if (!c.is_object() || !c.contains("target") || !c["target"].is_string())
                return fail(invalid_scene(where, "expected an object with a target name"));
            Credential cred;
            cred.target = c["target"].get<std::string>();
            for (auto e = c.begin(); e != c.end(); ++e) {
                if (e.key() == "target") continue;
                if (!e->is_string()) return fail(invalid_scene(where + "." + e.key(), "expected a text"));
                if (e.key() == "user") cred.user_name = e->get<std::string>();
                else if (e.key() == "secret") cred.secret = e->get<std::string>();
                else if (e.key() == "comment") cred.comment = e->get<std::string>();
                else return fail(invalid_scene(where, "unknown key \"" + e.key() + "\""));
            }
            s.credentials[cred.target] = std::move(cred);
        }
    }
    if (const json* clicks = TW_TRY(list("clicks"))) {
        static const std::map<std::string, std::uint8_t, std::less<>> buttons = {
            {"left", pointer_button::left}, {"right", pointer_button::right}, {"middle", pointer_button::middle}};
        for (std::size_t i = 0; i < clicks->size(); ++i) {
            const json& c = (*clicks)[i];
            const std::string where = "clicks[" + std::to_string(i) + "]";
            if (!c.is_object()) return fail(invalid_scene(where, "expected {\"button\", \"x\", \"y\"}"));
            std::string button = "left";
            std::int32_t x = 0, y = 0;
            for (auto e = c.begin(); e != c.end(); ++e) {
                if (e.key() == "button") {
                    if (!e->is_string() || !buttons.contains(e->get<std::string>()))
                        return fail(invalid_scene(where + ".button", "expected \"left\", \"right\" or \"middle\""));
                    button = e->get<std::string>();
                } else if (e.key() == "x" || e.key() == "y") {
                    if (!e->is_number_integer() || e->get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
                        e->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max())
                        return fail(invalid_scene(where + "." + e.key(), "expected a screen coordinate"));
                    (e.key() == "x" ? x : y) = static_cast<std::int32_t>(e->get<std::int64_t>());
                } else {
                    return fail(invalid_scene(where, "unknown key \"" + e.key() + "\""));
                }
            }
            const std::uint8_t b = buttons.find(button)->second;
            s.scripted_clicks.push_back(PointerEvent::pressed(b, x, y));
            s.scripted_clicks.push_back(PointerEvent::released(b, x, y));
        }
    }
    if (const json* fails = TW_TRY(list("failures"))) {
        for (std::size_t i = 0; i < fails->size(); ++i) {
            const json& f = (*fails)[i];
            const std::string where = "failures[" + std::to_string(i) + "]";
            if (!f.is_object() || !f.contains("op") || !f["op"].is_string() || !f.contains("code") || !f["code"].is_string())
                return fail(invalid_scene(where, "expected {\"op\", \"code\", \"times\"}"));
            int times = 1;
            if (auto t = f.find("times"); t != f.end()) {
                if (!t->is_number_integer()) return fail(invalid_scene(where + ".times", "expected a whole number"));
                times = t->get<int>();
            }
            const auto op = f["op"].get<std::string>(), code = f["code"].get<std::string>();
            static const std::set<std::string_view> codes = {
                errc::no_foreground, errc::element_gone, errc::access_denied, errc::timeout,   errc::password,
                errc::not_supported, errc::not_cached,   errc::busy,          errc::not_found, errc::invalid_argument,
                errc::unavailable,   errc::session_ended};
            if (!codes.contains(code)) return fail(invalid_scene(where + ".code", "\"" + code + "\" is not an error code"));
            if (times <= 0) s.fail_always[op] = code;
            else
                for (int k = 0; k < times; ++k) s.fail_next[op].push_back(code);
        }
    }
    return {};
}

}  // namespace

SimDesktop::SimDesktop() : state_(std::make_shared<State>()) {}
SimDesktop::~SimDesktop() = default;

Result<std::shared_ptr<SimDesktop>> SimDesktop::load_json(const json& scene) {
    auto sim = std::make_shared<SimDesktop>();
    MutexLock lock(sim->state_->mu);
    TW_TRY(load_into(*sim->state_, scene));
    return sim;
}

Result<std::shared_ptr<SimDesktop>> SimDesktop::load_text(std::string_view text) {
    json scene = json::parse(text, nullptr, false);
    if (scene.is_discarded()) return fail("scene: not valid JSON", "invalid_scene");
    return load_json(scene);
}

Result<std::shared_ptr<SimDesktop>> SimDesktop::load_file(const std::filesystem::path& path) {
    auto text = try_read_file(path);
    if (!text) return fail("cannot read scene file " + path.string(), std::string(errc::not_found));
    return with_context(load_text(*text), "loading scene " + path.string());
}

Result<void> SimDesktop::replace_scene(const json& scene) {
    if (scene.is_object() && scene.contains("tick"))
        return fail(invalid_scene("tick", "the clock goes on when a scene replaces another"));
    MutexLock lock(state_->mu);
    State& s = *state_;
    s.mu.assert_held();  // the same mutex, by another name
    {
        // Loaded apart first, on the same clock, so that a scene that is
        // refused leaves the running one as it was.
        State trial;
        MutexLock trial_lock(trial.mu);  // no other thread knows it: held for the analysis
        trial.own_ms = s.now();
        TW_TRY(load_into(trial, scene));
    }
    for (const auto& [handle, win] : s.windows) s.kill_subtree(win.root);
    s.node(desktop_root)->children.clear();
    // The old scene's elements answer "gone" whether they are kept dead or
    // not kept at all; kept, a desktop whose scene is replaced all day
    // would only grow.
    std::erase_if(s.nodes, [](const auto& entry) { return entry.first != desktop_root && !entry.second.alive; });
    s.windows.clear();
    s.z_order.clear();
    s.keys.clear();
    s.processes.clear();
    s.foreground = no_window;
    s.focused = no_node;
    return load_into(s, scene);
}

Services SimDesktop::services() { return services(SessionProfile::x11); }

Services SimDesktop::services(SessionProfile kind) {
    if (kind == SessionProfile::wayland)
        return Services{make_desktop(state_, false), make_automation_factory(state_), nullptr, nullptr,
                        make_credentials(state_)};
    return Services{make_desktop(state_), make_automation_factory(state_), make_clipboard(state_), make_input(state_),
                    make_credentials(state_)};
}

namespace {

// The parts of the model a scripted addition changes, restored when the
// addition is refused so that nothing half-built stays behind.
struct Saved {
    std::map<NodeId, Node> nodes;
    NodeId next_node;
    std::map<std::string, NodeId, std::less<>> keys;
    std::map<WindowHandle, Window> windows;
    WindowHandle next_window;
    std::vector<WindowHandle> z_order;

    explicit Saved(const State& s)
        : nodes(s.nodes), next_node(s.next_node), keys(s.keys), windows(s.windows), next_window(s.next_window),
          z_order(s.z_order) {}
    void restore(State& s) REQUIRES(s.mu) {
        s.nodes = std::move(nodes);
        s.next_node = next_node;
        s.keys = std::move(keys);
        s.windows = std::move(windows);
        s.next_window = next_window;
        s.z_order = std::move(z_order);
    }
};

}  // namespace

Result<void> SimDesktop::add_process(const json& spec) {
    MutexLock lock(state_->mu);
    return state_->build_process(spec, "process");
}

Result<WindowHandle> SimDesktop::add_window(const json& spec) {
    MutexLock lock(state_->mu);
    Saved saved(*state_);
    auto w = state_->build_window(spec, no_window, "window");
    if (!w) {
        saved.restore(*state_);
        return w;
    }
    place_on_top(*state_, *w);
    return w;
}

Result<void> SimDesktop::close_window(WindowHandle w) {
    MutexLock lock(state_->mu);
    State& s = *state_;
    s.mu.assert_held();  // the same mutex, by another name
    Window* win = s.window(w);
    if (!win) return fail("no such window", std::string(errc::element_gone));
    std::vector<WindowHandle> gone{w};
    for (std::size_t i = 0; i < gone.size(); ++i) {
        const Window& g = s.windows.at(gone[i]);
        gone.insert(gone.end(), g.children.begin(), g.children.end());
    }
    for (WindowHandle g : gone) {
        s.kill_subtree(s.windows.at(g).root);
        std::erase(s.node(desktop_root)->children, s.windows.at(g).root);
        std::erase(s.z_order, g);
        if (s.foreground == g) s.foreground = no_window;
    }
    if (Window* parent = s.window(win->parent)) std::erase(parent->children, w);
    for (WindowHandle g : gone) s.windows.erase(g);
    return {};
}

Result<void> SimDesktop::set_foreground(WindowHandle w) {
    MutexLock lock(state_->mu);
    if (w != no_window && !state_->window(w)) return fail("no such window", std::string(errc::element_gone));
    if (w == no_window) state_->foreground = no_window;
    else state_->activate(w);
    return {};
}

Result<void> SimDesktop::set_title(WindowHandle w, std::string title) {
    MutexLock lock(state_->mu);
    Window* win = state_->window(w);
    if (!win) return fail("no such window", std::string(errc::element_gone));
    // The window's own element carries the title as its name.
    if (Node* root = state_->node(win->root); root && root->name == win->title) root->name = title;
    win->title = std::move(title);
    return {};
}

Result<void> SimDesktop::add_element(std::string_view parent_id, const json& spec) {
    MutexLock lock(state_->mu);
    NodeId parent = TW_TRY(state_->node_by_key(parent_id));
    Saved saved(*state_);
    auto added = state_->build_element(spec, parent, state_->node(parent)->window, "element");
    if (!added) {
        saved.restore(*state_);
        return fail(std::move(added).error());
    }
    return {};
}

Result<void> SimDesktop::remove_element(std::string_view id) {
    MutexLock lock(state_->mu);
    NodeId n = TW_TRY(state_->node_by_key(id));
    state_->kill_subtree(n);
    if (Node* p = state_->node(state_->node(n)->parent)) std::erase(p->children, n);
    return {};
}

Result<void> SimDesktop::focus(std::string_view id) {
    MutexLock lock(state_->mu);
    state_->focused = TW_TRY(state_->node_by_key(id));
    return {};
}

Result<void> SimDesktop::set_name(std::string_view id, std::string name) {
    MutexLock lock(state_->mu);
    state_->node(TW_TRY(state_->node_by_key(id)))->name = std::move(name);
    return {};
}

Result<void> SimDesktop::set_value(std::string_view id, std::string value) {
    MutexLock lock(state_->mu);
    Node& n = *state_->node(TW_TRY(state_->node_by_key(id)));
    n.has_value = true;
    n.value = to_utf16(value);
    n.caret = n.anchor = n.value.size();
    return {};
}

Result<void> SimDesktop::set_caret(std::string_view id, std::size_t caret, std::size_t selection_length) {
    MutexLock lock(state_->mu);
    Node& n = *state_->node(TW_TRY(state_->node_by_key(id)));
    const std::size_t size = state_->caret_basis(n).size();
    if (caret > size || selection_length > size - caret)
        return fail("caret outside the element's text", std::string(errc::invalid_argument));
    n.anchor = caret;
    n.caret = caret + selection_length;
    return {};
}

Result<std::string> SimDesktop::value_of(std::string_view id) const {
    MutexLock lock(state_->mu);
    state_->land_late_copy();
    return to_utf8(state_->node(TW_TRY(state_->node_by_key(id)))->value);
}

Result<std::pair<std::size_t, std::size_t>> SimDesktop::caret_of(std::string_view id) const {
    MutexLock lock(state_->mu);
    state_->land_late_copy();
    const Node& n = *state_->node(TW_TRY(state_->node_by_key(id)));
    return std::pair{n.caret, n.caret > n.anchor ? n.caret - n.anchor : n.anchor - n.caret};
}

std::optional<std::string> SimDesktop::focused_id() const {
    MutexLock lock(state_->mu);
    const Node* n = state_->node(state_->focused);
    if (!n || !n->alive) return std::nullopt;
    return n->key;
}

Result<int> SimDesktop::action_count(std::string_view id) const {
    MutexLock lock(state_->mu);
    return state_->node(TW_TRY(state_->node_by_key(id)))->action_count;
}

void SimDesktop::set_clipboard_text(std::string_view text) {
    MutexLock lock(state_->mu);
    state_->set_clip_text(to_utf16(text));
}

void SimDesktop::set_clipboard_format(std::string_view name, std::string bytes) {
    MutexLock lock(state_->mu);
    state_->clip[state_->register_format(name)] = std::move(bytes);
    state_->bump_clip_seq();
    state_->note_clip_change(static_cast<std::int32_t>(state_->clip_owner));
}

void SimDesktop::clear_clipboard() {
    MutexLock lock(state_->mu);
    state_->clip.clear();
    state_->clip_owner = 0;
    state_->bump_clip_seq();
    state_->note_clip_change(std::nullopt);
}

void SimDesktop::hold_clipboard(bool held) {
    MutexLock lock(state_->mu);
    state_->clip_held = held;
}

std::optional<std::string> SimDesktop::clipboard_text() const {
    MutexLock lock(state_->mu);
    state_->land_late_copy();
    auto it = state_->clip.find(unicode_text_format);
    if (it == state_->clip.end()) return std::nullopt;
    std::u16string u;
    for (std::size_t i = 0; i + 1 < it->second.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(static_cast<std::uint8_t>(it->second[i]) |
                                                 (static_cast<std::uint8_t>(it->second[i + 1]) << 8));
        if (c == u'\0') break;
        u.push_back(c);
    }
    return to_utf8(u);
}

void SimDesktop::user_key(Key key, bool down) {
    MutexLock lock(state_->mu);
    state_->apply_key(down ? KeyRecord::press(key) : KeyRecord::release(key), false);
}

void SimDesktop::user_key_at(Key key, bool down, std::chrono::steady_clock::time_point at) {
    MutexLock lock(state_->mu);
    state_->apply_key(down ? KeyRecord::press(key) : KeyRecord::release(key), false, at);
}

Result<void> SimDesktop::move_focus_after_injected(std::size_t records, std::string_view id) {
    MutexLock lock(state_->mu);
    state_->focus_after_injected = std::make_pair(records, TW_TRY(state_->node_by_key(id)));
    return {};
}

void SimDesktop::user_type(std::string_view text) {
    MutexLock lock(state_->mu);
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = text::next_code_point(text, at);
        state_->apply_key(KeyRecord::character(c, false), false);
        state_->apply_key(KeyRecord::character(c, true), false);
    }
}

void SimDesktop::pointer(const PointerEvent& event) {
    MutexLock lock(state_->mu);
    state_->last_input_ms = state_->now();
    for (auto& [id, t] : state_->pointer_watchers)
        if (t.installed) t.queue.push_back(event);
    state_->pointer_cv.notify_all();
}

std::vector<KeyRecord> SimDesktop::injected_keys() const {
    MutexLock lock(state_->mu);
    return state_->injected;
}

void SimDesktop::advance(std::uint64_t ms) {
    MutexLock lock(state_->mu);
    state_->pass(ms);
}

void SimDesktop::follow_clock(std::shared_ptr<ManualClock> clock) {
    MutexLock lock(state_->mu);
    const std::uint64_t at = state_->now();
    state_->clock = std::move(clock);
    if (state_->clock) {
        state_->clock_origin = state_->clock->steady();
        state_->clock_base_ms = at;
    } else {
        state_->own_ms = at;
    }
}

std::uint64_t SimDesktop::now_ms() const {
    MutexLock lock(state_->mu);
    return state_->now();
}

void SimDesktop::set_idle(std::uint64_t ms) {
    MutexLock lock(state_->mu);
    state_->last_input_ms = ms > state_->now() ? 0 : state_->now() - ms;
}

void SimDesktop::fail_next(std::string op, std::string code, int times) {
    MutexLock lock(state_->mu);
    for (int k = 0; k < times; ++k) state_->fail_next[op].push_back(code);
}

void SimDesktop::fail_always(std::string op, std::string code) {
    MutexLock lock(state_->mu);
    state_->fail_always[std::move(op)] = std::move(code);
}

Result<void> SimDesktop::fail_element(std::string_view id, std::string op, std::string code) {
    MutexLock lock(state_->mu);
    state_->node(TW_TRY(state_->node_by_key(id)))->fail[std::move(op)] = std::move(code);
    return {};
}

void SimDesktop::clear_failures() {
    MutexLock lock(state_->mu);
    state_->fail_next.clear();
    state_->fail_always.clear();
    for (auto& [id, n] : state_->nodes) n.fail.clear();
}

}  // namespace tarnwick::platform::sim
