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

namespace {

constexpr const char* kBridgeUsage = R"(Usage: tarnwick_mcp [--help | --version]

Tarnwick's MCP bridge: an MCP server on standard input and output through
which an AI assistant searches the memory of the Tarnwick daemon running for
this user (its port in ~/.tarnwick/effective-port, its token in
~/.tarnwick/api-token). Its tools only read; nothing can be changed through
it. When no daemon runs, a call starts the desktop program found beside the
bridge or in the build tree. Point the assistant's MCP configuration at this
program, with no arguments.

Options:
  -h, --help         print this help and exit
  -V, --version      print the version and exit
)";

}  // namespace

std::optional<int> answer_flags(int argc, const char* const* argv, std::FILE* out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i] ? argv[i] : "";
        if (a == "--help" || a == "-h") {
            std::fputs(kBridgeUsage, out);
            return 0;
        }
        if (a == "--version" || a == "-V") {
            std::fprintf(out, "tarnwick_mcp %s\n", kAppVersion);
            return 0;
        }
    }
    return std::nullopt;
}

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
