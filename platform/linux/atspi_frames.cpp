// Which accessibility frame shows a window (among its program's frames the
// one named as the window is titled, else the active one, else the only
// one), the session's programs and the frame it reports active, and the
// focused element inside a frame.
#include <atspi/atspi.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/linux/atspi_automation.h"
#include "platform/linux/atspi_context.h"
#include "platform/linux/extents_scale.h"

namespace tarnwick::platform::linux_backend {

namespace {

Result<ProcessId> pid_of_app(AtspiContext& ctx, AtspiAccessible* app) {
    auto* obj = reinterpret_cast<AtspiObject*>(app);
    std::string bus = obj->app && obj->app->bus_name ? obj->app->bus_name : "";
    if (auto it = ctx.pid_of_bus.find(bus); it != ctx.pid_of_bus.end()) return it->second;
    GError* e = nullptr;
    guint pid = atspi_accessible_get_process_id(app, &e);
    if (e) return fail(error_of(e, "reading the program's process id"));
    if (!bus.empty()) ctx.pid_of_bus[bus] = pid;
    return static_cast<ProcessId>(pid);
}

// Chromium and the programs built on it (Chrome, Edge, Brave, Electron)
// show an empty window to assistive clients until one asks their
// application object for its attributes, as a screen reader does when it
// first meets a program; from then on they build their whole tree, the
// web pages included. Each program is asked once.
void wake_program(AtspiContext& ctx, AtspiAccessible* app, const std::string& bus) {
    if (bus.empty() || !ctx.woken.insert(bus).second) return;
    GError* e = nullptr;
    if (GHashTable* h = atspi_accessible_get_attributes(app, &e)) g_hash_table_unref(h);
    if (e) g_error_free(e);
}

// Whether the element stands inside the frame: its parents up to the
// frame, as kept from an earlier read while the program reports no change
// to them, else read now (and kept).
bool inside_frame(AtspiContext& ctx, const Acc& element, AtspiAccessible* frame) {
    const std::string fkey = AtspiContext::key_of(frame);
    Acc cur = element;
    for (int depth = 0; depth < 64 && cur; ++depth) {
        const std::string key = AtspiContext::key_of(cur.get());
        if (key.empty()) return false;
        if (key == fkey) return true;
        if (const auto* k = ctx.known.find(key); k && k->parent) {
            cur = *k->parent;
            continue;
        }
        const std::uint64_t before = ctx.drops();
        GError* e = nullptr;
        Acc p(atspi_accessible_get_parent(cur.get(), &e));
        if (e) {
            g_error_free(e);
            return false;
        }
        if (p) ctx.keep(key, before, [&](AtspiContext::Known& k) { k.parent = p; });
        cur = p;
    }
    return false;
}

// Whether the element offers the text interface (as the program said
// when it was first met).
bool shows_text(AtspiAccessible* a) {
    AtspiText* t = atspi_accessible_get_text_iface(a);
    if (!t) return false;
    g_object_unref(t);
    return true;
}

// The element the frame's program told last gained the focus, of those it
// still confirms focused, showing and editable, when it stands inside the
// frame; none otherwise. A state read per candidate, and the parents up
// to the frame.
Acc focus_told(AtspiContext& ctx, AtspiAccessible* frame) {
    auto* fobj = reinterpret_cast<AtspiObject*>(frame);
    if (!ctx.listener || !fobj || !fobj->app || !fobj->app->bus_name) return {};
    const auto it = ctx.focus_gained.find(fobj->app->bus_name);
    if (it == ctx.focus_gained.end()) return {};
    const auto candidates = it->second;  // a read may let notices in
    for (const Acc& cand : candidates) {
        auto* obj = reinterpret_cast<AtspiObject*>(cand.get());
        if (cand.get() == frame || !obj->app || obj->app != fobj->app) continue;
        const auto st = states_of(cand.get());
        const auto has = [&](AtspiStateType s) { return ((st >> s) & 1u) != 0; };
        if (!has(ATSPI_STATE_FOCUSED) || has(ATSPI_STATE_DEFUNCT) || !has(ATSPI_STATE_EDITABLE) ||
            !(has(ATSPI_STATE_SHOWING) || has(ATSPI_STATE_VISIBLE)))
            continue;
        if (inside_frame(ctx, cand, frame)) return cand;
    }
    return {};
}

}  // namespace

// The applications of the session whose process is pid (every one for 0).
std::vector<Acc> applications(AtspiContext& ctx, ProcessId pid) {
    std::vector<Acc> out;
    AtspiAccessible* desk = atspi_get_desktop(0);
    if (!desk) return out;
    GError* e = nullptr;
    gint n = atspi_accessible_get_child_count(desk, &e);
    if (e) g_error_free(e), e = nullptr, n = 0;
    std::set<std::string> present;
    for (gint i = 0; i < n; ++i) {
        Acc app(atspi_accessible_get_child_at_index(desk, i, &e));
        if (e) {
            g_error_free(e);
            e = nullptr;
            continue;
        }
        if (!app) continue;
        const std::string bus = bus_of(app.get());
        present.insert(bus);
        wake_program(ctx, app.get(), bus);
        if (pid != 0) {
            auto p = pid_of_app(ctx, app.get());
            if (!p || *p != pid) continue;
        }
        out.push_back(app);
    }
    g_object_unref(desk);
    // Programs that left the bus are forgotten (a new start has a new name).
    std::erase_if(ctx.woken, [&](const std::string& b) { return !present.contains(b); });
    return out;
}

// The frame of the window: among its program's frames the one named as the
// window is titled, else the active one, else the only one.
// Measures the scale of the frame's program against its window, once per
// program (a program keeps its scale for as long as it runs); a frame or
// window without its size yet is measured at a later look.
static void measure_scale(AtspiContext& ctx, const WindowLookup& windows, WindowHandle w, AtspiAccessible* frame) {
    auto* obj = reinterpret_cast<AtspiObject*>(frame);
    if (!windows.rect || !obj || !obj->app || !obj->app->bus_name) return;
    const std::string bus = obj->app->bus_name;
    if (ctx.scale_of_bus.contains(bus)) return;
    const auto px = windows.rect(w);
    if (!px || px->w <= 8 || px->h <= 8) return;
    AtspiComponent* c = atspi_accessible_get_component_iface(frame);
    if (!c) return;
    GError* e = nullptr;
    AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &e);
    g_object_unref(c);
    if (e) g_clear_error(&e);
    if (!r) return;
    const Rect box{static_cast<double>(r->x), static_cast<double>(r->y), static_cast<double>(r->width),
                   static_cast<double>(r->height)};
    g_free(r);
    if (box.w <= 8 || box.h <= 8) return;
    ctx.scale_of_bus[bus] = extents_scale(*px, box);
}

namespace {

// "<title> (<mark>)": the frame of the window titled `title`, with a mark
// its program adds to the frame's name only.
bool names_window_with_mark(std::string_view frame, std::string_view title) {
    return !title.empty() && frame.size() > title.size() + 3 && frame.starts_with(title) &&
           frame.substr(title.size()).starts_with(" (") && frame.ends_with(")");
}

}  // namespace

Result<Acc> frame_for(AtspiContext& ctx, const WindowLookup& windows, WindowHandle w) {
    auto info = windows.info ? windows.info(w) : std::nullopt;
    if (!info) return fail("window " + std::to_string(w) + " does not exist", std::string(errc::element_gone));
    const auto now = std::chrono::steady_clock::now();
    auto shows_none = [&w] {
        return fail("the program of window " + std::to_string(w) + " shows no accessibility tree",
                    std::string(errc::element_gone));
    };
    if (ctx.no_frame.holds(w, now)) return shows_none();
    if (auto it = ctx.frame_of_window.find(w); it != ctx.frame_of_window.end()) {
        auto fi = known_info(ctx, it->second);
        if (fi && (fi->name == info->title || names_window_with_mark(fi->name, info->title))) {
            measure_scale(ctx, windows, w, it->second);
            return share(it->second);
        }
        g_object_unref(it->second);
        ctx.frame_of_window.erase(it);
    }
    // A window that names no process is looked for among every program's
    // frames, by its title alone.
    Acc named, marked, active, first;
    int frames = 0;
    for (auto& app : applications(ctx, info->pid)) {
        auto kids = children_of(ctx, app.get());
        if (!kids) continue;
        for (auto& k : *kids) {
            auto fi = read_info(k.get());
            if (!fi) continue;
            ++frames;
            if (!first) first = k;
            if (!named && fi->name == info->title) named = k;
            if (!marked && names_window_with_mark(fi->name, info->title)) marked = k;
            if (!active && fi->has(ATSPI_STATE_ACTIVE)) active = k;
        }
    }
    // A frame named as the window beats one named as the window plus a
    // mark in brackets (Chromium's private frames: "Page - Chromium
    // (Incognito)" for the window "Page - Chromium"), which beats the
    // program's active frame: that one can be another of its windows.
    Acc pick = named    ? named
               : marked ? marked
               : info->pid == 0 ? Acc()
               : active         ? active
               : frames == 1    ? first
                                : Acc();
    if (!pick) {
        ctx.no_frame.missed(w, now);
        return shows_none();
    }
    ctx.no_frame.found(w);
    g_object_ref(pick.get());
    ctx.frame_of_window[w] = pick.get();
    measure_scale(ctx, windows, w, pick.get());
    return pick;
}

Acc active_frame(AtspiContext& ctx) {
    for (auto& app : applications(ctx, 0)) {
        auto kids = children_of(ctx, app.get());
        if (!kids) continue;
        for (auto& k : *kids) {
            auto fi = read_info(k.get());
            if (fi && fi->has(ATSPI_STATE_ACTIVE)) return k;
        }
    }
    return {};
}

// The focused element inside a frame: the collection query where the
// program offers it, else a walk through the showing elements.
Acc focused_in(AtspiContext& ctx, AtspiAccessible* frame) {
    // The element found last, when it still holds the focus and no notice
    // of a focus moving came since, costs its program one answer; the
    // program's search goes through every element of its window, and is
    // asked only when the focus moved.
    if (ctx.listener && ctx.walked_focus && ctx.walked_frame.get() == frame && ctx.walked_focus_at == ctx.focus_moves) {
        const auto st = states_of(ctx.walked_focus.get());
        if (((st >> ATSPI_STATE_FOCUSED) & 1u) && !((st >> ATSPI_STATE_DEFUNCT) & 1u) &&
            (((st >> ATSPI_STATE_SHOWING) & 1u) || ((st >> ATSPI_STATE_VISIBLE) & 1u)))
            return ctx.walked_focus;
    }
    ctx.walked_focus = {};
    ctx.walked_frame = {};
    GError* e = nullptr;
    AtspiCollection* coll = atspi_accessible_get_collection_iface(frame);
    if (coll) {
        AtspiStateSet* ss = atspi_state_set_new(nullptr);
        atspi_state_set_add(ss, ATSPI_STATE_FOCUSED);
        AtspiMatchRule* rule = atspi_match_rule_new(ss, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                    nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
                                                    ATSPI_Collection_MATCH_ALL, FALSE);
        // More than one element of a window may say it is focused: Writer
        // marks the panel around its document focused as well as the
        // paragraph that holds the caret, and the panel comes first in the
        // window's order. The deepest focused element inside the first one
        // is the focus; a focused element beside it (a list row that kept
        // its state) is not.
        GArray* found = atspi_collection_get_matches(coll, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 8, TRUE, &e);
        g_object_unref(rule);
        g_object_unref(ss);
        g_object_unref(coll);
        Acc out;
        if (found) {
            std::vector<Acc> all;
            for (guint i = 0; i < found->len; ++i) all.emplace_back(g_array_index(found, AtspiAccessible*, i));
            g_array_free(found, TRUE);
            if (!all.empty()) out = all[0];
            for (std::size_t i = 1; i < all.size(); ++i)
                if (all[i] && inside_frame(ctx, all[i], out.get())) out = all[i];
        }
        if (e) g_error_free(e), e = nullptr;
        // A focused element that shows no text of its own (a panel) while
        // the program named, by its last notice, a focused editable text
        // inside it: that text is the focus.
        if (out && !shows_text(out.get()))
            if (Acc told = focus_told(ctx, frame); told && told.get() != out.get() && inside_frame(ctx, told, out.get()))
                out = told;
        if (out) {
            ctx.walked_focus = out;
            ctx.walked_frame = share(frame);
            ctx.walked_focus_at = ctx.focus_moves;
            return out;
        }
    }
    if (Acc told = focus_told(ctx, frame)) {
        ctx.walked_focus = told;
        ctx.walked_focus_at = ctx.focus_moves;
        ctx.walked_frame = share(frame);
        return told;
    }
    // Walk: only showing elements can hold the focus. GTK 4 marks the
    // elements under its windows visible but never showing, and offers no
    // collection query: when the showing elements hold no focus, the
    // visible ones are walked. A page process plugged into the window
    // (WebKitGTK's: Evolution's composer body) hangs below boxes that
    // carry no state at all, and its own outer boxes keep the focused
    // state without showing: below such a box only a focused element that
    // shows is the focus.
    for (const auto shown : {ATSPI_STATE_SHOWING, ATSPI_STATE_VISIBLE}) {
        std::vector<std::pair<Acc, bool>> stack{{share(frame), false}};
        std::size_t visited = 0;
        while (!stack.empty() && visited < 5000) {
            auto [cur, plugged] = stack.back();
            stack.pop_back();
            ++visited;
            auto st = states_of(cur.get());
            const bool focused = (st >> ATSPI_STATE_FOCUSED) & 1u, seen = (st >> shown) & 1u;
            if (cur.get() != frame && focused && (seen || !plugged)) {
                ctx.walked_focus = cur;
                ctx.walked_focus_at = ctx.focus_moves;
                ctx.walked_frame = share(frame);
                return cur;
            }
            bool below_plug = plugged;
            if (cur.get() != frame && !seen) {
                if (st == 0) {
                    GError* e = nullptr;
                    const AtspiRole r = atspi_accessible_get_role(cur.get(), &e);
                    const bool failed = e != nullptr;
                    if (e) g_error_free(e);
                    if (failed || r != ATSPI_ROLE_FILLER) continue;
                    below_plug = true;
                } else if (!(plugged && focused)) {
                    continue;
                }
            }
            auto kids = children_of(ctx, cur.get());
            if (!kids) continue;
            for (auto it = kids->rbegin(); it != kids->rend(); ++it) stack.emplace_back(*it, below_plug);
        }
    }
    return {};
}

Result<std::int32_t> frame_child_count(AtspiContext& ctx, const WindowLookup& windows, WindowHandle w) {
    Guard g(ctx.mu);
    ctx.drain();
    auto f = frame_for(ctx, windows, w);
    if (!f) return std::unexpected(f.error());
    GError* e = nullptr;
    gint n = atspi_accessible_get_child_count(f->get(), &e);
    if (e) return fail(error_of(e, "reading the children"));
    return n;
}

}  // namespace tarnwick::platform::linux_backend
