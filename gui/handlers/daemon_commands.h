// The front-end commands that forward memory, rules, loops, capture,
// identity, privacy and settings requests to the daemon and return its JSON.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gui/commands/command.h"
#include "gui/handlers/frame.h"

namespace tarnwick::gui::handlers {

// Registers every daemon-forwarding command of this module.
void register_daemon_commands(CommandTable& table, DaemonCommandDeps deps);

// Rules from the page merged into the daemon's list: a rule already there
// (same kind, pattern equal ignoring ASCII case) is dropped, others appended.
json merge_blacklist_rules(const json& current_rules, const std::vector<std::pair<std::string, std::string>>& incoming);

// Why sharing rewrites cannot work now: no session, with no account service
// to sign in to or one to sign in to; none while a session is there.
std::optional<std::string> sharing_unavailable(const config::Config& cfg);

}  // namespace tarnwick::gui::handlers
