// What one model call of a session becomes for the model side: the rewrite
// target delivery writes through (the field, the range it replaces, the
// process it must find in front), the parts of the orchestrator's request
// that come from the session (the typed input, the marker lines the answer
// may start with, the slice the prompt shows), and the surface facts of the
// delivery. The program's model side and the tests of the whole path share
// them, so that the prompt and the delivery are built from one slice.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "gui/client/mcp_client.h"
#include "gui/inline/rewrite_session.h"
#include "gui/rewrite/delivery.h"
#include "gui/rewrite/orchestrator.h"

namespace tarnwick::gui::inline_rewrite {

// The target of the call: delivery replaces its replace slice.
rewrite::RewriteTarget rewrite_target_of(const ModelCall& call, const client::McpClient& daemon);

// Fills the session's part of `req`: the typed input, the marker form, the
// edit instruction, the field and the slice shown to the model, the mode
// flags and the timer. The target, the client and the model settings are
// the caller's.
void describe_request(const ModelCall& call, rewrite::RewriteRequest& req);

// Where an inline command line stands in a text.
rewrite::CommandFinder inline_command_finder();

// The surface facts of delivery; `analytics` records the delivery's events.
rewrite::DeliverySurface delivery_surface(
    std::function<void(const std::string& name, const nlohmann::json& props)> analytics);

}  // namespace tarnwick::gui::inline_rewrite
