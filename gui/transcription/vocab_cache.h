// The names the transcription prompt carries: the people and projects the
// user's memory mentions most, read from the daemon's wiki and kept as the
// last good list for 20 minutes, so that a slow or absent daemon never holds
// a connection up by more than 2 seconds. One cache per run of the program;
// the echo check of dictation reads the same names.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/result.h"

namespace tarnwick::gui::transcription::vocab {

class VocabCache {
public:
    // Reads the two wiki lists ("person", then "project", 10 each) within
    // the given time.
    using Fetch = std::function<Result<std::pair<nlohmann::json, nlohmann::json>>(std::chrono::milliseconds budget)>;
    using Clock = std::chrono::steady_clock;

    explicit VocabCache(Fetch fetch, std::function<Clock::time_point()> now = [] { return Clock::now(); });

    // The prompt: from the cache while it is fresh, else refreshed; the last
    // good names when the refresh fails; none when no list was ever had.
    std::optional<std::string> current_prompt();
    std::vector<std::string> names() const;

private:
    Fetch fetch_;
    std::function<Clock::time_point()> now_;
    mutable Mutex mu_;
    std::optional<std::vector<std::string>> names_ GUARDED_BY(mu_);
    std::optional<Clock::time_point> refreshed_at_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::gui::transcription::vocab
