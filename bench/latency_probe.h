// `latency_probe_bench [--arms model@effort,...] [--n N] [--traces DIR]`: a
// developer's measure of how fast the hosted gateway answers inline
// rewrites, kept out of the daemon (its default arms name models of the
// day). It replays recorded rewrite requests (".tone.json" sidecars)
// against each model/effort arm, streams every answer, and prints one line
// per replay and a median/p90 summary per arm, after timing the plain round
// trip to the gateway. It reads the daemon's settings and signed-in session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tarnwick::config {
struct Config;
}

namespace tarnwick::latency_probe {

struct ProbeArm {
    std::string model;
    std::string effort;
    bool operator==(const ProbeArm&) const = default;
};

struct ReplayTrace {
    std::filesystem::path path;
    nlohmann::json messages;  // a non-empty array, sent as the request's input
};

// Pieces between commas, trimmed, split at their first '@'; a piece without
// '@' is dropped.
std::vector<ProbeArm> parse_arms(std::string_view value);
// Files of `dir` ending in ".tone.json", except "latest.tone.json"; fails
// when the folder cannot be opened.
Result<std::vector<std::filesystem::path>> list_sidecars(const std::filesystem::path& dir);
// The replayable request of one sidecar, or nothing.
std::optional<ReplayTrace> load_sidecar(const std::filesystem::path& path);
// "median/p90" of an ascending list (indexes rounded half away from zero);
// "-" when empty.
std::string median_p90(const std::vector<std::uint64_t>& sorted);

struct Options {
    // Gateway base address ("/v1" optional).
    std::string base_url;
    // The signed-in session's access token, or the sign-in problem's text.
    std::function<Result<std::string>()> access_token;
    std::filesystem::path identity_path;
    std::filesystem::path log_dir;
    // The whole command line.
    std::vector<std::string> args;
};

Result<void> run(const Options& options, std::ostream& out);
// The run with the gateway address and session of the settings.
Result<void> run(const config::Config& cfg, const std::vector<std::string>& args, std::ostream& out);

}  // namespace tarnwick::latency_probe
