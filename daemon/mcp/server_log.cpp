#include "daemon/mcp/server_log.h"

#include <spdlog/spdlog.h>

namespace tarnwick::mcp {

spdlog::logger& server_log() {
    static const std::shared_ptr<spdlog::logger> log = [] {
        const std::string name = "tarnwick_d::mcp::server";
        if (auto existing = spdlog::get(name)) return existing;
        auto l = spdlog::default_logger()->clone(name);
        spdlog::register_logger(l);
        return l;
    }();
    return *log;
}

}  // namespace tarnwick::mcp
