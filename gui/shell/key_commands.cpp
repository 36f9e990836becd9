#include "gui/shell/key_commands.h"

#include <fmt/format.h>

namespace tarnwick::gui {

Result<std::optional<KeyCommand>> key_command_from_args(const std::vector<std::string>& args) {
    std::optional<KeyCommand> found;
    std::string found_arg;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::optional<KeyCommand> c;
        if (a == "--rewrite") c = KeyCommand::Rewrite;
        else if (a == "--edit") c = KeyCommand::Edit;
        else if (a == "--dictate" || a == "--dictate=toggle") c = KeyCommand::DictateToggle;
        else if (a == "--dictate=press") c = KeyCommand::DictatePress;
        else if (a == "--dictate=release") c = KeyCommand::DictateRelease;
        else if (a.starts_with("--dictate="))
            return fail(fmt::format("unknown value in {}: use --dictate, --dictate=press, --dictate=release or "
                                    "--dictate=toggle",
                                    a),
                        "bad_argument");
        if (!c) continue;
        if (found && *found != *c)
            return fail(fmt::format("{} and {} ask for two actions at once: give one", found_arg, a), "bad_argument");
        found = c;
        found_arg = a;
    }
    return found;
}

std::string key_command_option(KeyCommand c) {
    switch (c) {
        case KeyCommand::Rewrite: return "--rewrite";
        case KeyCommand::Edit: return "--edit";
        case KeyCommand::DictatePress: return "--dictate=press";
        case KeyCommand::DictateRelease: return "--dictate=release";
        case KeyCommand::DictateToggle: return "--dictate=toggle";
    }
    return "";
}

std::optional<KeyCommand> CommandPressState::resolve(KeyCommand c) {
    if (c == KeyCommand::DictateToggle) c = down_ ? KeyCommand::DictateRelease : KeyCommand::DictatePress;
    if (c == KeyCommand::DictatePress) {
        down_ = true;
        return c;
    }
    if (c == KeyCommand::DictateRelease) {
        if (!down_) return std::nullopt;
        down_ = false;
        return c;
    }
    return c;
}

}  // namespace tarnwick::gui
