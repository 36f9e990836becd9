#include "gui/field_quib/commands.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::field_quib {

namespace {
const auto& quib_menu_log() {
    static const auto l = log::get("tarnwick_lib::field_quib");
    return l;
}
}  // namespace

void register_quib_commands(CommandTable& cmds, std::function<FieldQuib*()> quib) {
    register_command(cmds, "field_quib_ready", [quib](const nlohmann::json&, CommandContext&) -> Result<nlohmann::json> {
        quib()->mark_ready();
        return nullptr;
    });
    for (auto [name, press] : {std::pair{"field_quib_clicked", QuibPress::Tap}, std::pair{"field_quib_held", QuibPress::Hold},
                               std::pair{"field_quib_pen_clicked", QuibPress::Pen}})
        register_command(cmds, name, [quib, press](const nlohmann::json&, CommandContext&) -> Result<nlohmann::json> {
            quib()->handle_press(press);
            return nullptr;
        });
    register_command(cmds, "field_quib_hover", [quib](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
        quib()->set_hover(TW_TRY(args::boolean(a, ctx, "hovering")));
        return nullptr;
    });
    register_command(cmds, "field_quib_set_menu_open", [quib](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
        const bool open = TW_TRY(args::boolean(a, ctx, "open"));
        // Said, so that a run where the menu never showed tells whether the
        // page asked for it.
        quib_menu_log().info("field quib: the page's right-click menu {}", open ? "opens" : "is done");
        if (open) quib()->set_hover(false);
        return nullptr;
    });
    // The menu's entries carry no icons on this desktop.
    register_command(cmds, "quib_menu_icon", [](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
        (void)TW_TRY(args::text(a, ctx, "kind"));
        return nullptr;
    });
    register_command(cmds, "field_quib_snooze", [quib](const nlohmann::json&, CommandContext&) -> Result<nlohmann::json> {
        quib()->snooze();
        return nullptr;
    });
    register_command(cmds, "field_quib_dismiss", [quib](const nlohmann::json&, CommandContext&) -> Result<nlohmann::json> {
        quib()->dismiss();
        return nullptr;
    });
    register_command(cmds, "set_field_quib_enabled", [quib](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
        quib()->set_enabled(TW_TRY(args::boolean(a, ctx, "enabled")));
        return nullptr;
    });
    register_command(cmds, "get_field_quib_enabled", [quib](const nlohmann::json&, CommandContext&) -> Result<nlohmann::json> {
        return quib()->enabled();
    });
}

}  // namespace tarnwick::gui::field_quib
