// Opening the model connection ahead of a rewrite's first request, so that
// the request does not pay for the connection and TLS set-up: the rewrite's
// model client is built (and kept in its cache), a gateway session close to
// expiry is renewed, and a HEAD request opens the connection.
#pragma once

#include <atomic>
#include <cstdint>

#include "gui/rewrite/orchestrator.h"

namespace tarnwick::gui::rewrite {

// At most one warm-up a minute.
class PrewarmThrottle {
public:
    // True when a warm-up may start at `now` (whole seconds since the
    // epoch); the start is remembered.
    bool claim(std::int64_t now);

private:
    std::atomic<std::int64_t> last_{-1};
};

// Never fails: a missing key or an unreachable endpoint leaves it to the
// rewrite's own request to report.
void prewarm_model_connection(LlmClientCache& cache, const config::Config& settings);

}  // namespace tarnwick::gui::rewrite
