// The settings page's feature-flag panel and its refresh from the remote
// flag service (the analytics service, or the test harness's address).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/desktop/flags.h"
#include "core/settings/config.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::handlers {

using nlohmann::json;

struct FlagCommandDeps {
    std::shared_ptr<flags::FlagStore> store;
    // The remote answer (remote key -> on/off); unset means no remote
    // service.
    std::function<Result<std::map<std::string, bool>>()> fetch_remote;
    // The program's settings (the gateway the flags panel names).
    std::function<Result<config::Config>()> settings;
};

// Fetches, stores (known flags only) and announces "tarnwick:flags-changed";
// false when nothing was stored.
bool refresh_remote(const FlagCommandDeps& deps, HostServices* host);
// The storing half: the remote answer, known flags only, with the current
// time as its fetch time.
Result<void> store_remote_answers(flags::FlagStore& store, const std::map<std::string, bool>& answers);

// The refreshes nobody asks for: one at once, then one 30 minutes after each
// has finished, until `stop`. `sleep` waits (false once stopped).
inline constexpr std::chrono::minutes kFlagRefreshPeriod{30};
void run_periodic_refresh(const FlagCommandDeps& deps, HostServices* host, const std::stop_token& stop,
                          const std::function<bool(const std::stop_token&, std::chrono::milliseconds)>& sleep);
// What a change of sign-in state starts: one refresh of its own, next to
// any that runs already (`spawn` runs it off the caller's thread).
std::function<void(bool signed_in)> refresh_on_auth_change(FlagCommandDeps deps, HostServices* host,
                                                           std::function<void(std::function<void()>)> spawn);

void register_flag_commands(CommandTable& table, FlagCommandDeps deps);

}  // namespace tarnwick::gui::handlers
