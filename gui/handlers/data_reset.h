// `delete_all_data`: the desktop half of erasing the user's data. The daemon
// erases its database at its next start when it finds the marker this
// command writes; the command removes what the desktop program keeps about
// the user (chat history, notes, the inline succession spool, the sign-in),
// reopens the consent step of onboarding and restarts the daemon.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>

#include "base/result.h"
#include "core/settings/config.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::handlers {

struct DataResetDeps {
    // The program's settings.
    std::function<Result<config::Config>()> settings;
    // The desktop program's application-data folder (aquarium-notes.json).
    std::function<std::filesystem::path()> app_data;
    // Drops the inline rewrites' series and corrections held in memory
    // (before their spool files are removed).
    std::function<void()> reset_successions;
    // Loads the onboarding window's page afresh, when it exists.
    std::function<void()> reload_onboarding;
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
    // Forgets the program's own tally of what the user did (usage_stats.json).
    std::function<void()> reset_usage;
    // Waits until the daemon has erased its data (the marker is gone);
    // false when it did not within the wait. Unset: not waited for.
    std::function<bool(const std::filesystem::path& marker)> wait_for_erase;
};

// The marker that keeps capture paused after "Delete all data" until the
// user gives the consent again: <data folder>/.capture-held-for-consent.
std::filesystem::path capture_hold_marker(const config::Config& cfg);
// Called when the consent is given again: whether capture was held for it
// (the marker is then removed and the caller resumes capture).
bool release_capture_hold(const config::Config& cfg);

// The wait for the daemon's erase: true once `marker` is gone (looked at
// every 200 ms); false when it is still there after `patience` or the wait
// was stopped.
bool wait_for_marker_removed(const std::filesystem::path& marker, const std::stop_token& stop,
                             std::chrono::milliseconds patience);

// Runs the whole reset (see the header comment); fails only when the
// settings cannot be read or the daemon's marker cannot be written, and then
// changes nothing. Capture stays paused until the consent is given again,
// and the local bug-report copies (which hold captured text) are removed.
// Answers whether the daemon's erase was seen to finish.
Result<bool> delete_all_data(const DataResetDeps& deps, HostServices* host);

void register_data_reset(CommandTable& table, DataResetDeps deps);

}  // namespace tarnwick::gui::handlers
