// `tarnwick_d --cache-probe`: measures whether the hosted gateway's prompt
// cache works for the traffic shapes the product sends (the foreground
// inline rewrite, background work, a tool loop, and a change of reasoning
// effort between calls). It sends the same large, stable prefix three times
// per arm, prints one line per round, then a verdict and notes. It runs
// instead of the daemon, before logging exists, as the signed-in user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tarnwick::config {
struct Config;
}
namespace tarnwick::llm {
class HttpClient;
}

namespace tarnwick::cache_probe {

// The stable prompt prefix: a fixed head and numbered reference lines up to
// 60,000 characters.
std::string fixture_prefix();
// The synthetic tool output of the tool-loop arm.
std::string tool_loop_output();
// The pseudonymous user key sent to the gateway: "u" and the hexadecimal
// first 8 bytes of the SHA-256 of the trimmed, ASCII-lower-cased address.
std::string gateway_user_key(std::string_view email);
// The address after "Email:" on the identity file's first line holding it;
// empty when there is none or the file cannot be read.
std::string identity_email(const std::filesystem::path& identity);

// What one probe request reports.
struct CacheProbeResult {
    std::string service_tier;
    std::string deployment;
    std::string cache_mode;
    std::string tier;
    std::uint32_t input_tokens = 0;
    std::uint32_t cached_tokens = 0;
    std::uint32_t written_tokens = 0;
};

struct Round {
    std::string responses_url;
    std::string token;
    std::string email;
    const std::string* prefix = nullptr;
    std::string thread_id;
    bool tool_loop = false;
    std::string effort;
    std::string model;
};

// One request to the gateway's responses endpoint.
Result<CacheProbeResult> run_round(const llm::HttpClient& client, const Round& round);

// What the run needs besides the wire.
struct Options {
    // Gateway base address ("/v1" optional).
    std::string base_url;
    // The signed-in session's access token, or the sign-in problem's text.
    std::function<Result<std::string>()> access_token;
    std::filesystem::path identity_path;
    std::string model;
    const Clock* clock = &system_clock();
};

Result<void> run(const Options& options, std::ostream& out);
// The run with the gateway address, session and model of the settings.
Result<void> run(const config::Config& cfg, std::ostream& out);

}  // namespace tarnwick::cache_probe
