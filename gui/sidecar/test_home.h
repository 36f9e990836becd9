// A temporary home for supervisor tests: HOME and the XDG folders point into
// it, test mode is on, and config.toml names a free daemon port.
#pragma once

#include <fstream>
#include <string>

#include "core/settings/config.h"
#include "gui/client/mcp_client.h"
#include "gui/client/test_listener.h"
#include "gui/settings/source.h"
#include "gui/sidecar/supervisor.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/build_paths.h"

namespace tarnwick::gui::sidecar::test {

inline const std::filesystem::path kDaemonProgram = tarnwick::testing::build_dir() / "daemon" / "tarnwick_d";

struct TestHome {
    testing::TempDir tmp;
    testing::ScopedEnv env;
    std::uint16_t port = 0;

    explicit TestHome(std::optional<std::uint16_t> configured = std::nullopt) {
        env.set("HOME", tmp.path().string());
        for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "TARNWICK_MCP_PORT",
                              "TARNWICK_SIM_SCENE", "TARNWICK_LOG"})
            env.set(v, std::nullopt);
        env.set("TARNWICK_E2E", "1");
        env.set("NO_COLOR", "1");
        port = configured ? *configured : client::test::free_port();
        std::filesystem::create_directories(data());
        // A complete settings file with every default and this port.
        (void)config::update([p = port](config::Config& c) { c.mcp_port = p; });
    }
    std::filesystem::path data() const { return tmp.path() / ".tarnwick"; }

    // Where the daemon of this home listens, as the supervisor moves it.
    std::shared_ptr<client::DaemonPort> ports = std::make_shared<client::DaemonPort>();

    SupervisorOptions options() const {
        SupervisorOptions o;
        o.port = ports;
        o.settings = settings::SettingsSource().reader();
        o.daemon_program = kDaemonProgram;
        o.forward_output = false;
        return o;
    }
};

}  // namespace tarnwick::gui::sidecar::test
