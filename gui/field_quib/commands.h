// The commands of the quib's page and of the settings page's quib switch.
#pragma once

#include <functional>

#include "gui/commands/command.h"
#include "gui/field_quib/quib.h"

namespace tarnwick::gui::field_quib {

// Registers them; `quib` gives the program's quib when a command comes.
void register_quib_commands(CommandTable& cmds, std::function<FieldQuib*()> quib);

}  // namespace tarnwick::gui::field_quib
