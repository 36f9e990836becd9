#include "bridge/bridge_main.h"

#include <unistd.h>

#include <csignal>
#include <memory>

#include "bridge/daemon_address.h"
#include "bridge/daemon_client.h"
#include "bridge/launcher.h"
#include "bridge/log.h"
#include "bridge/methods.h"
#include "bridge/transport.h"
#include "bridge/usage.h"
#include "core/account/api_token.h"
#include "core/account/auth.h"
#include "core/net/http.h"
#include "core/settings/config.h"

namespace tarnwick::bridge {

int bridge_main() {
    // A closed standard output must surface as a failed write, not end the
    // process. A desktop program the bridge starts is reaped by the launcher,
    // which reads its exit to tell a failed start at once.
    std::signal(SIGPIPE, SIG_IGN);

    const auto token_file = api_token::token_path();
    log_line("starting, will proxy to " + base_url_for(effective_port(token_file)));

    // The daemon creates the token; without one yet, the client reads the
    // file again before each request.
    std::optional<std::string> token;
    if (auto t = api_token::load_daemon_token_at(token_file); !t) {
        log_line("WARN: could not load API token: " + t.error().to_string());
    } else if (!valid_header_value("Bearer " + *t)) {
        log_line("WARN: bad auth header value: failed to parse header value");
    } else {
        token = std::move(*t);
    }

    if (!net::init()) {
        log_line("FATAL: could not build HTTP client: libcurl could not be initialised");
        return 1;
    }
    auto daemon = std::make_shared<DaemonClient>(token_file, std::move(token));
    UsageReporter usage(daemon, auth::session_path(), analytics_channel_from_settings(config::config_path()));
    MethodHandler handler(daemon, usage, own_executable_folder());
    return serve(STDIN_FILENO, STDOUT_FILENO, handler, usage);
}

}  // namespace tarnwick::bridge
