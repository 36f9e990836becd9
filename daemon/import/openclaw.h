// Agent session logs as JSON Lines: OpenClaw keeps one session per file
// (a header line, then one line per event), Hermes one session per line.
#pragma once

#include <filesystem>
#include <vector>

#include "daemon/import/records.h"

namespace tarnwick::openclaw {

void collect_jsonl_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);
Result<import::ReadOutcome> read_sessions(const std::filesystem::path& path, const import::ItemSink& sink);
Result<import::ReadOutcome> read_hermes_sessions(const std::filesystem::path& path, const import::ItemSink& sink);

}  // namespace tarnwick::openclaw
