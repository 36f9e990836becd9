// The one cooldown of every background task that calls the language model:
// after an account or quota refusal any of them raises it, and all of them
// wait while it lies in the future. The boot makes one and hands it to each.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarnwick::runtime {

// Unix seconds before which no background model work is done; it only grows.
class GatewayPause {
public:
    std::int64_t get() const { return until_.load(); }
    void raise_to(std::int64_t deadline) {
        std::int64_t cur = until_.load();
        while (cur < deadline && !until_.compare_exchange_weak(cur, deadline)) {
        }
    }

private:
    std::atomic<std::int64_t> until_{0};
};

}  // namespace tarnwick::runtime
