// Whether the features that ask a model for text (the rewrite, dictation,
// the chat) may run now, and, when they may not, the sentence that tells
// the user what is missing and where to set it.
//
// With an account service configured, a signed-in session is what opens
// them (or the test endpoint under an end-to-end test). The account
// service is a setting that is empty by default; while it is empty there
// is nothing to sign in to, and a working model endpoint of the user's own
// (byok.toml in the data folder) stands in for the session.
//
// The features below this layer do not include this header: the wiring
// hands them `ModelGate::blocked_reason` as a callback.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/settings/byok.h"
#include "gui/settings/source.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::account {

enum class ModelRoute {
    Session,         // a signed-in session
    TestEndpoint,    // the end-to-end test's model endpoint
    OwnEndpoint,     // byok.toml, while no account service is configured
    SignInNeeded,    // an account service is configured and nobody is signed in
    EndpointNeeded,  // no account service and no byok.toml
    EndpointBroken,  // no account service and a byok.toml that cannot be used
    EndpointUnreachable,  // byok.toml reads well but its endpoint did not answer a request well
    SettingsBroken,  // config.toml cannot be read
};

// "session", "test_endpoint", "own_endpoint", "sign_in_needed", ...
std::string_view route_name(ModelRoute route);

struct ModelAccess {
    ModelRoute route = ModelRoute::EndpointNeeded;
    bool account_service = false;  // an account service is configured
    std::string reason;            // empty when usable
    std::string endpoint;          // the own endpoint's address, when that is the route
    std::string detail;            // the failed check's own error text, for a disclosure
    bool usable() const;
};

struct ModelGateDeps {
    // A sign-in session can be read.
    std::function<bool()> has_session;
    // The end-to-end test's model endpoint is set.
    std::function<bool()> test_endpoint;
    // The account service's address from the settings (empty: none), or
    // why the settings cannot be read.
    std::function<Result<std::string>()> account_service;
    // Where byok.toml is, and what reading it gives.
    std::filesystem::path byok_path;
    std::function<byok::LoadOutcome()> own_endpoint;
    // Sends the own endpoint one small request: nothing when it answered,
    // else what went wrong.
    std::function<std::optional<std::string>()> probe_own_endpoint;
};

// Deps reading this user's data folder and the settings of `settings`.
ModelGateDeps settings_gate_deps(settings::SettingsRead settings);

class ModelGate {
public:
    explicit ModelGate(ModelGateDeps deps);

    // Reads the settings now; cheap enough for every key press of a gate.
    // With `probe`, an own endpoint that reads well is also sent one small
    // request, and counts as usable only when it answered (the pages'
    // "Check again": a file that reads well may still name a wrong port).
    ModelAccess check(bool probe = false) const;
    bool can_use_model() const { return check().usable(); }
    // The sentence to show when the features cannot run; none when they can.
    std::optional<std::string> blocked_reason() const;
    // The program's signed-out state is due: nothing opens the features.
    bool needs_sign_in() const { return !can_use_model(); }

    // The answer of the page command: {usable, route, account_service,
    // reason, endpoint, byok_path, detail}.
    nlohmann::json to_json(const ModelAccess& a) const;

private:
    ModelGateDeps deps_;
};

// `model_access` ({"probe": true} to send the own endpoint a request): the
// gate's answer for the pages (the sign-in window and
// onboarding's sign-in step read it to tell the user what to set up).
// `on_usable` runs when an answer finds the features open (for example
// after the user wrote byok.toml), so the program can leave its
// signed-out state.
void register_model_gate_command(CommandTable& table, std::shared_ptr<const ModelGate> gate,
                                 std::function<void(const ModelAccess&)> on_usable);

}  // namespace tarnwick::gui::account
