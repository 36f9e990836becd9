// The routes the desktop program reports inline rewrites through: one use of
// the rewrite key, each delivered output, template feedback and feature
// usage counts, and the read-back of outputs that were seen sent.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::outcome {

// What the recording routes hand to the stated-rules task; filled by the
// wiring, either may be empty.
struct RecordHooks {
    // Wakes the stated-rules task at once.
    std::function<void()> wake;
    // Offers one instruction (app, domain, instruction); returns at once.
    std::function<void(const std::string&, const std::string&, const std::string&)> offer_instruction;
};

Result<void> register_routes(server::RouteTable& table, RecordHooks hooks);

}  // namespace tarnwick::outcome
