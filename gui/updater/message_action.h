// The action button of an in-app message card: "install_update", the one
// action the program carries out for a card, runs the updater at once.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "gui/commands/command.h"
#include "gui/updater/updater.h"

namespace tarnwick::gui::updater {

inline constexpr const char* kAlreadyUpToDate = "Tarnwick is already up to date.";
inline constexpr const char* kManagedUpdates =
    "Your organization manages Tarnwick updates on this computer. Ask your IT team for a newer version.";
inline constexpr const char* kUpdateInProgress = "an update is already in progress";

// Accepts "install_update" or {"install_update": null}; anything else is
// refused with a text naming the value given and the one expected.
Result<void> decode_message_action(const nlohmann::json& action);

struct MessageActionDeps {
    // Held while an update runs; the background checks take it too.
    Mutex* update_lock = nullptr;
    std::string current_version;
    // One update attempt.
    std::function<Result<Outcome>()> run_update;
    // After an installed update: the restart into the new program.
    std::function<void()> installed;
    // An in-app message card under the label "update".
    std::function<void(const std::string& text)> post_message;
    std::function<void(const std::string& name, const nlohmann::json& props)> record_event;
};

// `run_message_action`.
void register_message_action(CommandTable& table, MessageActionDeps deps);

}  // namespace tarnwick::gui::updater
