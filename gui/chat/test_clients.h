// The chat's client cache for a test: the settings and daemon clients of
// the test's own data folder (HOME), as the program reads them.
#pragma once

#include <memory>

#include "gui/chat/clients.h"
#include "gui/client/test_clients.h"
#include "gui/settings/source.h"

namespace tarnwick::gui::chat {

inline std::shared_ptr<ChatClientCache> chat_client_cache() {
    auto source = std::make_shared<settings::SettingsSource>();
    return std::make_shared<ChatClientCache>(client::test::daemon_clients(), source->reader());
}

}  // namespace tarnwick::gui::chat
