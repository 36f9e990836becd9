// The session's side of the model side: what one model call of a session
// becomes for `rewrite::ModelSide` (the slice the model rewrites and the
// range delivery replaces, the marker lines the answer may start with, the
// flags delivery and the prompt read), the surface tests the model side is
// given, and the one binding of the session's `rewrite` and `deliver` to the
// model side. The program and the tests of the whole path bind it the same
// way, so the prompt and the delivery they exercise are the program's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/workers.h"
#include "core/settings/config.h"
#include "gui/client/mcp_client.h"
#include "gui/inline/rewrite_session.h"
#include "gui/rewrite/delivery.h"
#include "gui/rewrite/model_side.h"

namespace tarnwick::gui::inline_rewrite {

rewrite::FieldSlice field_slice(const RewriteSlice& s);

// The model side's view of a session's call; the model settings, the
// prefetch and the cancel are the binding's.
rewrite::ModelSideCall model_side_call(const ModelCall& call, const client::McpClient& daemon);

// Where an inline command line stands in a text.
rewrite::CommandFinder inline_command_finder();

// The surface facts of delivery; `analytics` records the delivery's events.
rewrite::DeliverySurface delivery_surface(
    std::function<void(const std::string& name, const nlohmann::json& props)> analytics);

// The model side's dependencies with this session's surface tests filled in;
// the caller adds the program's own services (the learner, the test prompts).
rewrite::ModelSideDeps model_side_deps(Workers& workers, std::filesystem::path data_dir,
                                       std::function<void(const std::string& name, const nlohmann::json& props)> analytics);

struct ModelSideBinding {
    // The daemon client and the settings of one call.
    std::function<client::ClientResult<client::McpClient>()> daemon;
    std::function<Result<config::Config>()> config;
    // A progress text of a session's model rounds, for its caret overlay.
    std::function<void(std::uint64_t session, const std::string& text)> caret_status;
    // Told of each delivered rewrite (after the text is in the field).
    std::function<void(const ModelCall& call)> delivered;
};

// Sets the session's `start_prefetch`, `rewrite` and `deliver` to `side`,
// which must outlive the sessions.
void bind_model_side(SessionServices& services, rewrite::ModelSide& side, ModelSideBinding binding);

}  // namespace tarnwick::gui::inline_rewrite
