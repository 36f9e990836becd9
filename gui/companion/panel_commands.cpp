// The companion chat panel's commands: the page reads and changes the
// panel's settings, asks for its surface states, drags it, and reports what
// the desktop program needs to know (pinned, in use, a nudge card shown).
#include <nlohmann/json.hpp>

#include "gui/commands/args.h"
#include "gui/companion/panel.h"
#include "gui/companion/window_commands.h"

namespace tarnwick::gui::companion_panel {

namespace {

using nlohmann::json;

Result<json> done(const Result<void>& r) {
    if (!r) return fail(r.error().message());
    return json(nullptr);
}

Result<json> word(const Result<Position>& r) {
    if (!r) return fail(r.error().message());
    return json(std::string(position_word(*r)));
}

// The place a drag or a pick ends at, when the page names one.
Result<std::optional<Position>> given_position(const json& a, CommandContext& c) {
    auto text = args::opt_text(a, c, "position");
    if (!text) return fail(text.error());
    if (!*text) return std::optional<Position>();
    auto pos = parse_screen_anchor(**text);
    if (!pos) return fail(pos.error());
    return std::optional<Position>(*pos);
}

}  // namespace

void register_panel_commands(CommandTable& t, std::shared_ptr<Panel> panel) {
    auto add = [&](std::string name, std::function<Result<json>(Panel&, const json&, CommandContext&)> fn) {
        register_command(t, std::move(name), [panel, fn = std::move(fn)](const json& a, CommandContext& ctx) {
            return fn(*panel, a, ctx);
        });
    };

    // Surface states.
    add("companion_chat_set_state", [](Panel& p, const json& a, CommandContext& c) -> Result<json> {
        auto state = args::text(a, c, "state");
        if (!state) return fail(state.error());
        return done(p.apply_state(*state));
    });
    add("companion_chat_rollup", [](Panel& p, const json&, CommandContext&) { return done(p.apply_state("hidden")); });
    add("companion_chat_rolldown",
        [](Panel& p, const json&, CommandContext&) { return done(p.apply_state("expanded")); });
    add("companion_chat_open_focused", [](Panel& p, const json& a, CommandContext& c) -> Result<json> {
        if (auto d = args::opt_integer(a, c, "durationMs"); !d) return fail(d.error());
        p.open_focused();
        return json(nullptr);
    });
    add("companion_chat_is_open",
        [](Panel& p, const json&, CommandContext&) -> Result<json> { return p.state() == SlideState::expanded; });
    add("companion_chat_set_nudge_card_active", [](Panel& p, const json& a, CommandContext& c) -> Result<json> {
        auto v = args::boolean(a, c, "active");
        if (!v) return fail(v.error());
        p.set_nudge_card_active(*v);
        return json(nullptr);
    });
    add("companion_chat_set_pinned", [](Panel& p, const json& a, CommandContext& c) -> Result<json> {
        auto v = args::boolean(a, c, "pinned");
        if (!v) return fail(v.error());
        p.set_pinned(*v);
        return json(nullptr);
    });
    add("companion_chat_set_active", [](Panel& p, const json& a, CommandContext& c) -> Result<json> {
        auto v = args::boolean(a, c, "active");
        if (!v) return fail(v.error());
        p.set_active(*v);
        return json(nullptr);
    });
    add("companion_set_quib_chat_open", [](Panel& p, const json& a, CommandContext& c) -> Result<json> {
        auto v = args::boolean(a, c, "open");
        if (!v) return fail(v.error());
        p.set_quib_chat_open(*v);
        return json(nullptr);
    });
    for (const char* name : {"companion_make_key", "companion_chat_make_key"})
        add(name, [](Panel& p, const json&, CommandContext&) -> Result<json> {
            p.make_chat_key();
            return json(nullptr);
        });

    // Settings.
    add("companion_chat_get_position",
        [](Panel& p, const json&, CommandContext&) -> Result<json> { return std::string(position_word(p.position())); });
    add("companion_chat_set_position", [](Panel& p, const json& a, CommandContext& c) -> Result<json> {
        auto text = args::text(a, c, "position");
        if (!text) return fail(text.error());
        auto pos = parse_screen_anchor(*text);
        if (!pos) return fail(pos.error());
        return done(p.set_position(*pos));
    });
    add("companion_chat_get_peek_auto_hide",
        [](Panel& p, const json&, CommandContext&) -> Result<json> { return p.peek_auto_hide(); });
    add("companion_chat_set_peek_auto_hide", [](Panel& p, const json& a, CommandContext& c) -> Result<json> {
        auto v = args::boolean(a, c, "autoHide");
        if (!v) return fail(v.error());
        return done(p.set_peek_auto_hide(*v));
    });
    add("companion_chat_get_hover_open",
        [](Panel& p, const json&, CommandContext&) -> Result<json> { return p.hover_open(); });
    add("companion_chat_set_hover_open", [](Panel& p, const json& a, CommandContext& c) -> Result<json> {
        auto v = args::boolean(a, c, "enabled");
        if (!v) return fail(v.error());
        return done(p.set_hover_open(*v));
    });
    add("companion_chat_get_expanded_size", [](Panel& p, const json&, CommandContext&) -> Result<json> {
        auto [w, h] = p.expanded_size();
        return json::array({w, h});
    });
    add("companion_chat_resize_expanded", [](Panel& p, const json& a, CommandContext& c) -> Result<json> {
        auto w = args::number(a, c, "width");
        if (!w) return fail(w.error());
        auto h = args::number(a, c, "height");
        if (!h) return fail(h.error());
        auto commit = args::boolean(a, c, "commit");
        if (!commit) return fail(commit.error());
        return done(p.resize_expanded(*w, *h, *commit));
    });

    // Dragging the panel to another edge.
    add("companion_chat_drag_start", [](Panel& p, const json&, CommandContext&) -> Result<json> {
        p.drag_start();
        return json(nullptr);
    });
    add("companion_chat_drag_end", [](Panel& p, const json& a, CommandContext& c) -> Result<json> {
        auto given = given_position(a, c);
        if (!given) return fail(given.error());
        return word(p.finish_drag(*given));
    });

    // The position picker.
    add("companion_chat_position_pick_start", [](Panel& p, const json&, CommandContext&) -> Result<json> {
        return done(p.start_position_pick());
    });
    add("companion_chat_position_pick_end", [](Panel& p, const json& a, CommandContext& c) -> Result<json> {
        auto given = given_position(a, c);
        if (!given) return fail(given.error());
        return word(p.finish_position_pick(*given));
    });
    add("companion_chat_position_pick_state", [](Panel& p, const json&, CommandContext&) -> Result<json> {
        return json{{"active", p.picking()}, {"current", std::string(position_word(p.position()))}, {"top_inset", 0.0}};
    });

    // Requests this desktop has nothing to act on: the arguments are checked
    // and nothing changes.
    struct Ignored {
        const char* name;
        std::vector<std::pair<const char*, char>> keys;  // 'b' boolean, 'n' number
    };
    const std::vector<Ignored> ignored = {
        {"companion_chat_drag_frame", {{"x", 'n'}, {"yFromTop", 'n'}, {"w", 'n'}, {"h", 'n'}}},
        {"companion_chat_set_menu_open", {{"open", 'b'}}},
        {"companion_chat_set_paused", {{"paused", 'b'}}},
        {"companion_chat_set_glow_breathing", {{"breathing", 'b'}}},
        {"companion_chat_set_glow_intensity", {{"intensity", 'n'}}},
        {"companion_chat_set_notification_active", {{"active", 'b'}}},
        {"companion_clear_native_chrome", {}},
    };
    for (const auto& entry : ignored)
        register_command(t, entry.name, [keys = entry.keys](const json& a, CommandContext& c) -> Result<json> {
            for (const auto& [key, kind] : keys) {
                if (kind == 'b') {
                    if (auto v = args::boolean(a, c, key); !v) return fail(v.error());
                } else if (auto v = args::number(a, c, key); !v) {
                    return fail(v.error());
                }
            }
            return json(nullptr);
        });
    register_window_commands(t);
}

}  // namespace tarnwick::gui::companion_panel
