#include "daemon/chronicle/failure.h"

#include <sqlite3.h>

#include "base/log.h"
#include "base/unicode.h"
#include "core/llm/llm.h"
#include "daemon/chronicle/logs.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::chronicle {

namespace {

// What a log line shows of an error: its outermost text alone (the last
// context added, or the message itself).
const std::string& outermost(const Error& e) { return e.contexts().empty() ? e.message() : e.contexts().back(); }

}  // namespace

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
        .warn("Background chronicle/wiki generation paused for {} min \u2014 the gateway declined an LLM call (rate "
              "or daily limit reached, or the sign-in was refused). Re-probing after the cooldown; restart Tarnwick to "
              "resume immediately.",
              kQuotaPauseSecs / 60);
    return now_mono + std::chrono::seconds(kQuotaPauseSecs);
}

std::chrono::steady_clock::time_point pause_for_storage_error(std::string_view label, const Error& e,
                                                             std::chrono::steady_clock::time_point now_mono) {
    logs::chronicle()
        .warn("Background chronicle generation paused for {} min \u2014 {} failed with a transient storage error ({}). "
              "The local database looks unwritable (I/O error, disk-full, or lock contention); re-probing after the "
              "cooldown, or restart Tarnwick to resume immediately.",
              kStoragePauseSecs / 60, label, outermost(e));
    return now_mono + std::chrono::seconds(kStoragePauseSecs);
}

void classify_llm_failure(std::string_view label, std::string_view key, const Error& e) {
    // The whole chain decides; the log shows the outermost message only.
    const std::string lower = text::to_lower_ascii(llm::error_chain_text(e));
    static const char* kNetwork[] = {"could not reach authentication service", "error sending request",
                                     "connection refused", "connection reset", "connection closed", "timed out",
                                     "dns error", "failed to lookup address", "network is unreachable",
                                     "no route to host"};
    bool network = false;
    for (const char* n : kNetwork) network = network || lower.find(n) != std::string::npos;
    const auto& l = logs::chronicle();
    if (network)
        l.warn("{} chronicle skipped for {} \u2014 transient network failure, will retry: {}", label, key, outermost(e));
    else
        l.error("{} chronicle failed for {}: {}", label, key, outermost(e));
}

}  // namespace tarnwick::chronicle
