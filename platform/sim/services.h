// Service adapters over the simulated desktop's state.
#pragma once

#include <memory>

#include "platform/platform.h"
#include "platform/sim/state.h"

namespace tarnwick::platform::sim {

// `window_list` false: no list of windows (a Wayland session gives none).
std::shared_ptr<Desktop> make_desktop(std::shared_ptr<State> s, bool window_list = true);
std::shared_ptr<AutomationFactory> make_automation_factory(std::shared_ptr<State> s);
std::shared_ptr<Clipboard> make_clipboard(std::shared_ptr<State> s);
std::shared_ptr<Input> make_input(std::shared_ptr<State> s);
std::shared_ptr<CredentialStore> make_credentials(std::shared_ptr<State> s);

// The system's time-outs when a client sets none.
inline constexpr std::uint32_t default_connection_timeout_ms = 20000;
inline constexpr std::uint32_t default_transaction_timeout_ms = 20000;

}  // namespace tarnwick::platform::sim
