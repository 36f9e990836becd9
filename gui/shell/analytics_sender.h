// Analytics events of the pages. The pages may not reach the network
// themselves (their content policy allows only the program's own origin),
// so their analytics client hands its events to the host with
// `analytics_send`, and the host sends them through the program's analytics
// (analytics_capture.h) with the project key it holds: nothing while no
// analytics service is configured, nothing under an end-to-end test, and an
// event that cannot leave now waits in the outbox.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "gui/commands/command.h"
#include "gui/shell/analytics_capture.h"

namespace tarnwick::gui::analytics_sender {

// One native event: {event, distinct_id, uuid, properties}.
nlohmann::json native_event(const std::string& name, const std::string& distinct_id, const nlohmann::json& base,
                            const nlohmann::json& properties);

// `analytics_send` {event: text, distinctId: text, properties?: object}:
// a page's event, sent for it. Answers null (also when analytics are off).
void register_analytics_send(CommandTable& table, std::shared_ptr<analytics::Analytics> analytics);

}  // namespace tarnwick::gui::analytics_sender
