// The daemon as the end-to-end tests run it: the built program in test mode,
// in a home of its own, on a free port, waited for until it serves, with
// its token at hand; and the reads and writes the tests make beside it.
// Header-only, so that only the suites that use it link SQLite.
#pragma once

#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"
#include "testing/db_peek.h"

#ifndef TARNWICK_BINARY_DIR
#error "the end-to-end tests name the build folder in TARNWICK_BINARY_DIR"
#endif

namespace tarnwick::testing {

inline constexpr const char* kDaemonProgram = TARNWICK_BINARY_DIR "/daemon/tarnwick_d";

// Whether the daemon's click recorder has its pointer hook set, as its
// capture health says: clicks before that are not recorded.
inline bool interaction_hook_installed(std::uint16_t port, const std::string& token) {
    const auto reply = http_get(port, "/health/capture", token);
    if (!reply) return false;
    const auto health = nlohmann::json::parse(*reply, nullptr, false);
    return health.is_object() && health.value("interaction_hook_installed", false);
}

// Whether the daemon's last stop was recorded as clean: the marker beside
// the database, which the next start reads, names the database's length as
// the stop left it.
inline bool stop_recorded_clean(const DaemonHome& home) {
    std::error_code ec;
    const auto length = std::filesystem::file_size(home.database(), ec);
    if (ec) return false;
    return slurp(home.app() / ".db-clean").starts_with("version=1\nmain_len=" + std::to_string(length) + "\nat=");
}

class TestDaemon : public DaemonProcess {
public:
    // Starts the daemon with `env` added (a port of its own unless `env`
    // names one) and waits until it serves; `port` stays empty when it did
    // not (`why` then says what it wrote).
    explicit TestDaemon(const DaemonHome& home, std::map<std::string, std::string> env = {})
        : DaemonProcess(kDaemonProgram, home.tmp.path(), {}, with_free_port(std::move(env))), home_(home) {
        port = wait_until_serving(home, *this);
        if (port) token = home.token();
    }

    std::optional<std::uint16_t> port;
    std::string token;

    // Its standard error and log files.
    std::string why() const { return err() + home_.logs(); }

    // POST of a JSON body; the reply as JSON, or {"error": ...} with the
    // reply text (or "no reply") when it is not JSON.
    nlohmann::json post(const std::string& path, const nlohmann::json& body) const {
        if (!port) return {{"error", "not serving"}};
        auto r = http_post_reply(*port, path, token, body.dump());
        if (!r) return {{"error", "no reply"}};
        auto j = nlohmann::json::parse(r->body, nullptr, false);
        return j.is_discarded() ? nlohmann::json{{"error", r->body}} : j;
    }
    std::optional<std::string> get(const std::string& path) const {
        if (!port) return std::nullopt;
        return http_get(*port, path, token);
    }

    // Asks it to shut down in order and waits; false when it did not end.
    bool stop() {
        signal(SIGTERM);
        return wait().has_value();
    }

private:
    static std::map<std::string, std::string> with_free_port(std::map<std::string, std::string> env) {
        env.emplace("TARNWICK_MCP_PORT", "0");
        return env;
    }
    const DaemonHome& home_;
};

}  // namespace tarnwick::testing
