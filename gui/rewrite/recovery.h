// A series of rewrites that was still open when the program ended (quit or
// crash) is found again at the next start: the spool is moved aside as a
// recovery file, the corrections of the last hour come back at once, and a
// little later each recovered series is closed as an interrupted one is:
// its last output recorded with the daemon, its exchange recorded, and the
// learner started on it. A recovery file is removed once all of that went
// through; one the daemon did not take stays for the next start, and one
// that cannot be read as a series is kept aside as "<name>.broken" and
// reported, never dropped unseen.
//
// The spool and the recovery files live in one folder: the data folder of
// the database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "gui/client/mcp_client.h"
#include "gui/client/records.h"
#include "gui/rewrite/succession.h"
#include "gui/rewrite/succession_records.h"

namespace tarnwick::gui::rewrite {

inline constexpr const char* kRecoveryPrefix = "pending-succession.recovery-";

// The recovery files of the folder ("pending-succession.recovery-*.json"),
// sorted by name; empty when there are none or the folder cannot be read.
std::vector<std::filesystem::path> list_succession_recovery_files(const std::filesystem::path& data_dir);

// Moves the spool aside under the first free recovery name for `unix_ms`;
// the new name, or none when there was no spool or it could not be moved
// (logged).
std::optional<std::filesystem::path> snapshot_spool(const std::filesystem::path& data_dir, std::int64_t unix_ms);

// The corrections of every recovery file, in file order (files that cannot
// be read are skipped here; the recovery reports them).
std::vector<SessionCorrectionEntry> recovered_corrections(const std::vector<std::filesystem::path>& files);

// The record of the series' last output as the daemon takes it.
client::RewriteOutputRecord recovery_delivery_record(const PersistedSuccession& s);

struct RecoveryDeps {
    // The daemon; none when the settings or the client are not to be had
    // (the file then waits for a later pass).
    std::function<std::optional<client::McpClient>()> daemon;
    // Starts the learner on a recovered series of two or more attempts.
    std::function<void(PersistedSuccession)> start_learner;
    // Files whose output the daemon already took in an earlier pass of this
    // run, so a retry after a later step failed records it only once.
    std::set<std::filesystem::path> delivered;
};

// Handles the files one at a time, in order; the number of files kept for a
// later pass (the daemon could not take them yet).
std::size_t recover_successions(const std::vector<std::filesystem::path>& files, RecoveryDeps& deps);

}  // namespace tarnwick::gui::rewrite
