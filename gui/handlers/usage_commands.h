// `get_usage_stats`: the dashboard's usage summary, the program's own
// counters merged with the daemon's figures (GET /stats/usage). It always
// answers: without the daemon, from the local counters alone.
#pragma once

#include <memory>

#include "gui/commands/command.h"
#include "gui/handlers/frame.h"
#include "gui/shell/usage_stats.h"

namespace tarnwick::gui::handlers {

void register_usage_stats_command(CommandTable& table, std::shared_ptr<usage_stats::UsageCounters> counters,
                                  DaemonCommandDeps deps = {});

}  // namespace tarnwick::gui::handlers
