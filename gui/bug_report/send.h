// Sending a bug report: the report the user previewed (or a fresh one),
// with the user's description, is kept as a withheld copy in the saved
// reports folder and delivered in full to the support inbox, as a readable
// opening message followed by the report's JSON in parts. A failed delivery
// is part of the answer, never an error of the command.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "gui/bug_report/collect.h"
#include "gui/commands/command.h"
#include "gui/support/support.h"

namespace tarnwick::gui::bug_report {

inline constexpr std::size_t kPartChars = 9400;
inline constexpr std::size_t kMaxParts = 64;
inline constexpr std::size_t kKeptCopies = 20;

// `bug-reports` in the log folder of the settings; the settings loader's
// error when they cannot be read. Creates nothing.
Result<std::filesystem::path> reports_dir(const std::function<Result<config::Config>()>& settings);

// Deletes saved copies (*.json) older than seven days, then the oldest until
// `keep` remain (19 before a save, so the new copy makes 20). Errors are
// ignored.
void prune_saved_reports(const std::filesystem::path& dir, std::size_t keep = kKeptCopies - 1);

// Once per start: prunes the saved copies to 20, then brings the copies
// written by older versions into the withheld form (system prompts as
// fingerprints), keeping each file's modification time; copies already
// withheld, and files that are not reports, are left as they are. Nothing
// without a folder.
void upkeep_local_copies(const std::function<Result<config::Config>()>& settings);

struct Parts {
    std::vector<std::string> texts;
    bool cut_short = false;
};
// The JSON text in pieces of 9400 characters, at most 64 of them.
Parts split_parts(const std::string& json_text);

struct SendRequest {
    std::optional<std::string> report_id;
    std::optional<std::string> description;
    std::optional<std::string> source;
    std::optional<nlohmann::json> context;
};

// What the support side needs besides the report.
struct SendDeps {
    Sources sources;
    std::shared_ptr<LastCollected> last;
    // The support peer (settings, distinct id, session folder); read per send.
    std::function<support::Peer()> peer;
};

// The reply: report_id, sent, error, saved_path, bytes, messages,
// expected_messages, ticket_id.
Result<nlohmann::json> send(const SendDeps& deps, const SendRequest& request);

// `bug_report_collect` and `bug_report_send`.
void register_bug_report_commands(CommandTable& table, SendDeps deps);

}  // namespace tarnwick::gui::bug_report
