// The diagnostics bundle the bug report and support screens fetch: process
// facts, selected settings, capture and blacklist state, the database
// files, row counts, recent warnings and errors, the tail of the newest log
// file and the recent model calls with their instructions withheld.
//
// What it never carries: sign-in data, API keys, blacklist patterns, nudge
// prompts, capture windows or database content beyond row counts. Every
// text it does carry (log lines, model call messages and replies) passes
// the secret redaction first; paths show the home folder as "~" and the
// model address only its scheme and host.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/log.h"
#include "core/settings/diag.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::config {
struct Config;
}
namespace tarnwick::db {
class Db;
}
namespace tarnwick::state {
class AppState;
}

namespace tarnwick::diagnostics {

// The ring of recent warnings and errors (shared with the desktop program).
using RecentLog = diag::RecentLog;
using LogRing = diag::LogRing;

// What the bundle is built from.
struct Sources {
    std::shared_ptr<db::Db> db;
    std::shared_ptr<const config::Config> config;
    std::shared_ptr<state::AppState> app;
    std::shared_ptr<const LogRing> ring;
    // The capture loop's health counters as the capture health reply has
    // them; an empty object when not given.
    std::function<nlohmann::json()> capture_health;
    std::string version;
    std::uint64_t uptime_s = 0;
    // Folder shown as "~" in paths; the profile folder when empty.
    std::filesystem::path home;
};

// Blocking: counts on a scan connection, file metadata and the log tail.
nlohmann::json bundle(const Sources& s);

// The nine row counts; -1 for a query that fails.
nlohmann::json count_rows(db::Connection& c);
// The newest "tarnwick.log*" file of `log_dir`: its last 256 KiB, at most
// 400 lines.
nlohmann::json log_tail(const std::filesystem::path& log_dir);

// "sha256:" and the text's SHA-256 in hexadecimal: the fingerprint the
// markers carry and a bug report asks for.
std::string instruction_fingerprint(std::string_view text);
// Replaces the content of every system or instructions message by its
// withheld marker (texts already withheld stay as they are).
void withhold_instructions(nlohmann::json& messages);
// The full texts of the recent calls' system and instruction messages whose
// fingerprints are asked for: {"prompts": {fingerprint: text}}.
nlohmann::json system_prompts(const std::vector<std::string>& fingerprints);

}  // namespace tarnwick::diagnostics
