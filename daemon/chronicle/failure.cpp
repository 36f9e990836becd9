#include "daemon/chronicle/failure.h"

#include <sqlite3.h>

#include "base/log.h"
#include "base/unicode.h"
#include "core/llm/llm.h"
#include "daemon/chronicle/logs.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::chronicle {

bool is_transient_storage_error(const Error& e) {
    auto code = db::sqlite_primary_code(e);
    if (!code) return false;
    switch (*code) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_NOMEM:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN: return true;
        default: return false;
    }
}

std::chrono::steady_clock::time_point pause_for_quota_error(PauseDeadline& d, std::int64_t now_unix,
                                                           std::chrono::steady_clock::time_point now_mono) {
    d.raise_to(now_unix + kQuotaPauseSecs);
    logs::chronicle()
        .warn("Background chronicle and wiki generation paused for 30 min: the model service declined a call "
              "(sign-in or rate limit)");
    return now_mono + std::chrono::seconds(kQuotaPauseSecs);
}

std::chrono::steady_clock::time_point pause_for_storage_error(std::string_view label, const Error& e,
                                                             std::chrono::steady_clock::time_point now_mono) {
    logs::chronicle()
        .warn("Background chronicle generation paused for 5 min \u2014 {} failed with a transient storage error ({}). "
              "The local database looks unwritable (I/O error, disk-full, or lock contention); re-probing after the "
              "cooldown, or restart Tarnwick to resume immediately.",
              label, llm::error_chain_text(e));
    return now_mono + std::chrono::seconds(kStoragePauseSecs);
}

void classify_llm_failure(std::string_view label, std::string_view key, const Error& e) {
    const std::string text = llm::error_chain_text(e);
    const std::string lower = text::to_lower(text);
    static const char* kNetwork[] = {"could not reach authentication service", "error sending request",
                                     "connection refused", "connection reset", "connection closed", "timed out",
                                     "dns error", "failed to lookup address", "network is unreachable",
                                     "no route to host"};
    bool network = false;
    for (const char* n : kNetwork) network = network || lower.find(n) != std::string::npos;
    const auto& l = logs::chronicle();
    if (network)
        l.warn("{} chronicle skipped for {} \u2014 transient network failure, will retry: {}", label, key, text);
    else
        l.error("{} chronicle failed for {}: {}", label, key, text);
}

}  // namespace tarnwick::chronicle
