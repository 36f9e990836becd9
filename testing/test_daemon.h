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
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"
#include "testing/db_peek.h"
#include "testing/build_paths.h"

namespace tarnwick::testing {

inline const std::filesystem::path kDaemonProgram = build_dir() / "daemon" / "tarnwick_d";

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

// How a test runs the daemon when the usual run (the built program, no
// arguments, a port the system chooses, waited for until it serves) is not
// what it checks.
struct DaemonRun {
    // Waited for until it serves; a run meant to end by itself (a probe, a
    // refusal) or to be watched in its boot is not waited for.
    bool serves = true;
    std::vector<std::string> args;
    // Added to the environment.
    std::map<std::string, std::string> env;
    // The port it is given; the system chooses one unless `env` names one.
    std::optional<std::uint16_t> port;
    // Standard input a pipe held open until `close_input`, as the desktop
    // program holds its daemon's.
    bool input_pipe = false;
    // Another copy of the program, as an install has it.
    std::filesystem::path program = kDaemonProgram;
    // A command the daemon runs under (as `unshare`): the program and its
    // arguments follow the wrapper's own.
    std::vector<std::string> wrapper;
};

class TestDaemon : public DaemonProcess {
public:
    // Starts the daemon with `env` added (a port of its own unless `env`
    // names one) and waits until it serves; `port` stays empty when it did
    // not (`why` then says what it wrote).
    explicit TestDaemon(const DaemonHome& home, std::map<std::string, std::string> env = {})
        : TestDaemon(home, DaemonRun{.env = std::move(env)}) {}

    // Started as `run` says. The run is named by its type where it is
    // written in braces: GCC 12 also takes a braced list with designators
    // for the environment.
    TestDaemon(const DaemonHome& home, DaemonRun run)
        : DaemonProcess(command(run).front(), home.tmp.path(), arguments(run), environment(run), run.input_pipe),
          home_(home) {
        if (!run.serves) return;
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
    // The whole command line: the wrapper's, then the program and its own.
    static std::vector<std::string> command(const DaemonRun& run) {
        std::vector<std::string> all = run.wrapper;
        all.push_back(run.program.string());
        all.insert(all.end(), run.args.begin(), run.args.end());
        return all;
    }
    static std::vector<std::string> arguments(const DaemonRun& run) {
        auto all = command(run);
        all.erase(all.begin());
        return all;
    }
    static std::map<std::string, std::string> environment(const DaemonRun& run) {
        auto env = run.env;
        if (run.port) env["TARNWICK_MCP_PORT"] = std::to_string(*run.port);
        env.emplace("TARNWICK_MCP_PORT", "0");
        return env;
    }
    const DaemonHome& home_;
};

}  // namespace tarnwick::testing
