// The log target of the API server, "tarnwick_d::mcp::server".
#pragma once

namespace spdlog {
class logger;
}

namespace tarnwick::mcp {

spdlog::logger& server_log();

}  // namespace tarnwick::mcp
