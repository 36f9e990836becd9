// The drop's commands: the page declares where it draws and what its widget
// is doing, keeps its dock and notes, feeds the glass layer and drives its
// floating chat window.
#include <nlohmann/json.hpp>

#include "gui/aquarium/aquarium.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::aquarium {

namespace {

using nlohmann::json;

Result<json> done(const Result<void>& r) {
    if (!r) return fail(r.error().message());
    return json(nullptr);
}

template <class T>
Result<json> answer(const Result<T>& r) {
    if (!r) return fail(r.error().message());
    return json(*r);
}

Result<std::vector<HitRect>> rects_arg(const json& a, const CommandContext& c) {
    auto v = args::value(a, c, "rects");
    if (!v) return fail(v.error());
    auto r = parse_hit_rects(*v);
    if (!r) return fail("invalid args `rects` for command `" + c.command + "`: " + r.error().message());
    return r;
}

Result<std::optional<HitRect>> anchor_arg(const json& a, const CommandContext& c) {
    const json* v = args::lookup(a, "anchor");
    if (v == nullptr || v->is_null()) return std::optional<HitRect>();
    auto r = parse_hit_rect(*v);
    if (!r) return fail("invalid args `anchor` for command `" + c.command + "`: " + r.error().message());
    return std::optional<HitRect>(*r);
}

// The drop's command names, each with the arguments it reads.
const std::vector<std::string>& command_names() {
    static const std::vector<std::string> names = {
        "aquarium_set_hit_rects", "aquarium_set_watch_rects", "aquarium_set_capture", "aquarium_set_chat_open",
        "aquarium_set_menu_open", "aquarium_focus",           "aquarium_blur",        "aquarium_follow",
        "aquarium_screen",        "aquarium_elsewhere",       "aquarium_dock_get",    "aquarium_dock_set",
        "aquarium_notes_get",     "aquarium_notes_set",       "aquarium_glass",       "aquarium_glass_supported",
        "aquarium_window_open",   "aquarium_window_ready",    "aquarium_window_focus", "aquarium_window_minimize",
        "aquarium_window_close",  "aquarium_window_drag",     "aquarium_window_visible", "aquarium_window_lights",
        "aquarium_away"};
    return names;
}

}  // namespace

void register_aquarium_commands(CommandTable& t, std::shared_ptr<Aquarium> aq) {
    using Fn = std::function<Result<json>(Aquarium&, const json&, CommandContext&)>;
    auto add = [&](std::string name, Fn fn) {
        register_command(t, std::move(name),
                         [aq, fn = std::move(fn)](const json& a, CommandContext& ctx) { return fn(*aq, a, ctx); });
    };
    add("aquarium_active", [](Aquarium& q, const json&, CommandContext&) -> Result<json> { return q.active(); });
    add("aquarium_away", [](Aquarium& q, const json&, CommandContext&) -> Result<json> {
        if (!q.active()) return fail(kNotRunning);
        return q.away();
    });
    add("aquarium_set_hit_rects", [](Aquarium& q, const json& a, CommandContext& c) -> Result<json> {
        auto r = rects_arg(a, c);
        if (!r) return fail(r.error());
        return done(q.set_hit_rects(*r));
    });
    add("aquarium_set_watch_rects", [](Aquarium& q, const json& a, CommandContext& c) -> Result<json> {
        auto r = rects_arg(a, c);
        if (!r) return fail(r.error());
        return done(q.set_watch_rects(std::move(*r)));
    });
    add("aquarium_set_capture", [](Aquarium& q, const json& a, CommandContext& c) -> Result<json> {
        auto on = args::boolean(a, c, "on");
        if (!on) return fail(on.error());
        return done(q.set_capture(*on));
    });
    add("aquarium_set_chat_open", [](Aquarium& q, const json& a, CommandContext& c) -> Result<json> {
        auto open = args::boolean(a, c, "open");
        if (!open) return fail(open.error());
        return done(q.set_chat_open(*open));
    });
    add("aquarium_set_menu_open", [](Aquarium& q, const json& a, CommandContext& c) -> Result<json> {
        auto open = args::boolean(a, c, "open");
        if (!open) return fail(open.error());
        return done(q.set_menu_open(*open));
    });
    add("aquarium_focus", [](Aquarium& q, const json&, CommandContext&) { return done(q.focus()); });
    add("aquarium_blur", [](Aquarium& q, const json& a, CommandContext& c) -> Result<json> {
        auto back = args::opt_boolean(a, c, "returnFocus");
        if (!back) return fail(back.error());
        return done(q.blur(back->value_or(false)));
    });
    add("aquarium_follow", [](Aquarium& q, const json& a, CommandContext& c) -> Result<json> {
        auto now = args::opt_boolean(a, c, "now");
        if (!now) return fail(now.error());
        return q.follow(now->value_or(false));
    });
    add("aquarium_screen", [](Aquarium& q, const json&, CommandContext&) { return q.screen(); });
    add("aquarium_elsewhere", [](Aquarium& q, const json&, CommandContext&) { return answer(q.elsewhere()); });
    add("aquarium_dock_get", [](Aquarium& q, const json&, CommandContext&) { return q.dock_get(); });
    add("aquarium_dock_set", [](Aquarium& q, const json& a, CommandContext& c) -> Result<json> {
        auto dock = args::value(a, c, "dock");
        if (!dock) return fail(dock.error());
        return done(q.dock_set(*dock));
    });
    add("aquarium_notes_get", [](Aquarium& q, const json&, CommandContext&) { return q.notes_get(); });
    add("aquarium_notes_set", [](Aquarium& q, const json& a, CommandContext& c) -> Result<json> {
        auto notes = args::value(a, c, "notes");
        if (!notes) return fail(notes.error());
        if (!notes->is_array()) return fail(args::type_error(c.command, "notes", *notes, "a list"));
        return done(q.notes_set(*notes));
    });
    add("aquarium_glass", [](Aquarium& q, const json& a, CommandContext& c) -> Result<json> {
        auto items = args::value(a, c, "items");
        if (!items) return fail(items.error());
        auto r = q.glass(*items);
        if (!r && r.error().message() != kNotRunning)
            return fail("invalid args `items` for command `" + c.command + "`: " + r.error().message());
        return done(r);
    });
    add("aquarium_glass_supported", [](Aquarium& q, const json&, CommandContext&) { return q.glass_supported(); });
    add("aquarium_window_open", [](Aquarium& q, const json& a, CommandContext& c) -> Result<json> {
        auto thread = args::opt_text(a, c, "thread");
        if (!thread) return fail(thread.error());
        auto anchor = anchor_arg(a, c);
        if (!anchor) return fail(anchor.error());
        return done(q.window_open(*thread, *anchor));
    });
    add("aquarium_window_ready", [](Aquarium& q, const json&, CommandContext&) { return q.window_ready(); });
    add("aquarium_window_focus", [](Aquarium& q, const json&, CommandContext&) { return done(q.window_focus()); });
    add("aquarium_window_minimize",
        [](Aquarium& q, const json&, CommandContext&) { return done(q.window_minimize()); });
    add("aquarium_window_close", [](Aquarium& q, const json&, CommandContext&) { return done(q.window_close()); });
    add("aquarium_window_drag", [](Aquarium& q, const json&, CommandContext&) { return done(q.window_drag()); });
    add("aquarium_window_visible", [](Aquarium& q, const json&, CommandContext&) { return answer(q.window_visible()); });
    // The frameless window has no window buttons the page must leave room for.
    add("aquarium_window_lights", [](Aquarium& q, const json&, CommandContext&) { return done(q.check_active()); });
}

void register_inactive_aquarium_commands(CommandTable& t) {
    register_command(t, "aquarium_active", [](const json&, CommandContext&) -> Result<json> { return false; });
    for (const auto& name : command_names())
        register_command(t, name, [](const json&, CommandContext&) -> Result<json> { return fail(kNotRunning); });
}

}  // namespace tarnwick::gui::aquarium
