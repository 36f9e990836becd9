#include "daemon/server/server_log.h"

namespace tarnwick::server {

const log::Logger& server_log() {
    static const log::Logger logger = log::get("tarnwick_d::mcp::server");
    return logger;
}

}  // namespace tarnwick::server
