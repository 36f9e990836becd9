// The program's daemon clients for a test: the settings of the test's own
// data folder (HOME), read through a settings source as the program does.
#pragma once

#include <memory>

#include "gui/client/factory.h"
#include "gui/settings/source.h"

namespace tarnwick::gui::client::test {

inline std::shared_ptr<DaemonClients> daemon_clients(std::shared_ptr<DaemonPort> port = std::make_shared<DaemonPort>()) {
    auto source = std::make_shared<settings::SettingsSource>();
    return std::make_shared<DaemonClients>(std::move(port), source->reader());
}

}  // namespace tarnwick::gui::client::test
