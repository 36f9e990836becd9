// The commands of the edit pad's page and of its tank's page.
#pragma once

#include <functional>

#include "gui/commands/command.h"
#include "gui/edit_mode/edit_mode.h"

namespace tarnwick::gui::edit_mode {

// Registers them; `edit` gives the program's edit mode when a command comes.
void register_edit_mode_commands(CommandTable& cmds, std::function<EditMode*()> edit);

}  // namespace tarnwick::gui::edit_mode
