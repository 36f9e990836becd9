#include "gui/edit_mode/commands.h"

#include <string>

#include <nlohmann/json.hpp>

#include "gui/commands/args.h"

namespace tarnwick::gui::edit_mode {

void register_edit_mode_commands(CommandTable& cmds, std::function<EditMode*()> edit) {
    register_command(cmds, "edit_mode_ready", [edit](const nlohmann::json&, CommandContext&) -> Result<nlohmann::json> {
        edit()->mark_page_ready();
        return nullptr;
    });
    register_command(cmds, "edit_tank_ready", [edit](const nlohmann::json&, CommandContext&) -> Result<nlohmann::json> {
        edit()->mark_tank_ready();
        return nullptr;
    });
    register_command(cmds, "edit_mode_set_content_height",
                     [edit](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
                         edit()->set_content_height(TW_TRY(args::number(a, ctx, "height")));
                         return nullptr;
                     });
    register_command(cmds, "edit_mode_set_glass_appearance",
                     [edit](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
                         edit()->set_glass_appearance(TW_TRY(args::boolean(a, ctx, "dark")));
                         return nullptr;
                     });
    // A page may say how the instruction was sent (the button, a tap of the
    // key); that it was spoken only dictation can say.
    register_command(cmds, "edit_mode_submit", [edit](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
        const auto instruction = TW_TRY(args::text(a, ctx, "instruction"));
        std::string source = "typed";
        if (auto it = a.find("source"); it != a.end() && it->is_string() &&
                                        (it->get<std::string>() == "button" || it->get<std::string>() == "key_tap"))
            source = it->get<std::string>();
        return edit()->submit(instruction, source);
    });
    register_command(cmds, "edit_mode_close", [edit](const nlohmann::json& a, CommandContext&) -> Result<nlohmann::json> {
        std::string reason;
        if (auto it = a.find("reason"); it != a.end() && it->is_string()) reason = it->get<std::string>();
        edit()->close(page_close_reason(reason));
        return nullptr;
    });
}

}  // namespace tarnwick::gui::edit_mode
