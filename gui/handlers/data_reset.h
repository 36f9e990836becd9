// `delete_all_data`: the desktop half of erasing the user's data. The daemon
// erases its database at its next start when it finds the marker this
// command writes; the command removes what the desktop program keeps about
// the user (chat history, notes, the inline succession spool, the sign-in),
// reopens the consent step of onboarding and restarts the daemon.
#pragma once

#include <filesystem>
#include <functional>

#include "base/result.h"
#include "core/settings/config.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::handlers {

struct DataResetDeps {
    // Settings; default config::load_config.
    std::function<Result<config::Config>()> load_config;
    // The desktop program's application-data folder (aquarium-notes.json).
    std::function<std::filesystem::path()> app_data;
    // Removes the session and the stored token, without the signed-out
    // window reset.
    std::function<void()> wipe_sign_in;
    // The onboarding record asks for consent again.
    std::function<void()> reopen_consent;
    // Asks the supervisor for a fresh daemon; returns when it was asked.
    std::function<void()> restart_daemon;
    // The tray menu and the pages brought in line with the wiped state.
    std::function<void()> refresh;
    // Runs the wipe of the chat history under the history's lock.
    std::function<void(const std::function<void()>&)> with_history_lock;
    // Removes the drop's notes so that no save asked before the reset writes
    // them again; unset: the file is removed directly.
    std::function<Result<void>()> remove_notes;
};

// Runs the whole reset (see the header comment); fails only when the
// settings cannot be read or the daemon's marker cannot be written, and then
// changes nothing.
Result<void> delete_all_data(const DataResetDeps& deps, HostServices* host);

void register_data_reset(CommandTable& table, DataResetDeps deps);

}  // namespace tarnwick::gui::handlers
