// The log target of the API server, "tarnwick_d::mcp::server".
#pragma once

#include "base/log.h"

namespace tarnwick::server {

const log::Logger& server_log();

}  // namespace tarnwick::server
