// How a failed chronicle step is told apart and what follows from it: the
// shared deadline before which background model work waits, the 30-minute
// pause after a sign-in or rate-limit refusal, the 5-minute pause after a
// storage failure, and the log line of an ordinary failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "daemon/runtime/gateway_pause.h"

namespace tarnwick::chronicle {

// Unix seconds before which background tasks that call the model do no
// model work: the one cooldown the attention task shares.
using PauseDeadline = runtime::GatewayPause;

// The database is busy, locked, out of memory, unreadable, full or cannot
// be opened.
bool is_transient_storage_error(const Error& e);

inline constexpr std::int64_t kQuotaPauseSecs = 1800;
inline constexpr std::int64_t kStoragePauseSecs = 300;

// Raises the deadline to now + 30 minutes and says so; the monotonic end.
std::chrono::steady_clock::time_point pause_for_quota_error(PauseDeadline& d, std::int64_t now_unix,
                                                           std::chrono::steady_clock::time_point now_mono);
std::chrono::steady_clock::time_point pause_for_storage_error(std::string_view label, const Error& e,
                                                             std::chrono::steady_clock::time_point now_mono);
// A network failure is a warning that the step will be retried; anything
// else is an error line.
void classify_llm_failure(std::string_view label, std::string_view key, const Error& e);

}  // namespace tarnwick::chronicle
