// The log target of the API server, "tarnwick_d::mcp::server".
#pragma once

#include "core/base/log.h"

namespace tarnwick::mcp {

const log::Logger& server_log();

}  // namespace tarnwick::mcp
