#include "gui/handlers/usage_commands.h"

namespace tarnwick::gui::handlers {

void register_usage_stats_command(CommandTable& table, std::shared_ptr<usage_stats::UsageCounters> counters,
                                  DaemonCommandDeps deps) {
    register_command(table, "get_usage_stats",
                     [counters = std::move(counters), deps = std::move(deps)](const json&, CommandContext&) -> Result<json> {
                         const auto local = counters ? counters->snapshot() : usage_stats::StatsFile{};
                         std::optional<json> daemon;
                         if (auto c = command_client(deps))
                             if (auto r = c->get_json("/stats/usage")) daemon = std::move(*r);
                         const auto today = usage_stats::local_date_of(std::chrono::system_clock::now());
                         return json::parse(usage_stats::summary(local, daemon, today).dump());
                     });
}

}  // namespace tarnwick::gui::handlers
