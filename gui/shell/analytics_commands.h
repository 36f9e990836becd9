// The commands that give the pages the installation's analytics identity and
// the launch's analytics properties, and those that let an end-to-end test
// watch the onboarding page's progress.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "core/assistant/guide.h"
#include "gui/commands/command.h"

namespace tarnwick::gui {

// What the onboarding page reports of itself in test mode.
struct OnboardingObservation {
    std::string beat;
    std::string permission;
    bool signed_in = false;
    bool booted = false;
    std::string demo_stage;
    std::uint32_t wild_reps = 0;
    std::optional<bool> access_next_disabled;
    bool operator==(const OnboardingObservation&) const = default;
};

// Reads an observation given as an object (unknown keys ignored) or as an
// array of exactly seven values in field order; the error names the field.
Result<OnboardingObservation> decode_observation(const nlohmann::json& value);

// The latest observation and when it arrived; only the latest is kept.
class ObservationSlot {
public:
    struct Entry {
        std::chrono::steady_clock::time_point received;
        OnboardingObservation observation;
    };
    void put(OnboardingObservation o, std::chrono::steady_clock::time_point now);
    std::optional<Entry> latest() const;

private:
    mutable Mutex mu_;
    std::optional<Entry> entry_ GUARDED_BY(mu_);
};

// The process's analytics id: fixed at the first use, from the id file, a
// hint from a page, or a new anonymous id (see core/account/analytics_id.h).
class DistinctId {
public:
    explicit DistinctId(std::function<std::filesystem::path()> id_file) : id_file_(std::move(id_file)) {}
    // The id; the hint counts only for the call that fixes it.
    const std::string& get(std::optional<std::string> hint = std::nullopt);

private:
    std::function<std::filesystem::path()> id_file_;
    std::once_flag once_;
    std::string id_;
};

// Which generation of the companion windows this launch runs: 0 while not
// decided, 1 the chat panel, 2 the redesigned aquarium.
using LaunchGeneration = std::atomic<std::uint8_t>;

// {} before the decision, else {"aquarium_redesign": false|true}.
nlohmann::json launch_properties(std::uint8_t generation);

// The chat surface the self-guide describes for a launch of `generation`:
// the drop only when the aquarium took over the chat (an aquarium whose
// install failed leaves the panel running, and the panel's guide).
guide::ChatSurface guide_surface_of(std::uint8_t generation);

struct AnalyticsCommandDeps {
    std::shared_ptr<DistinctId> distinct_id;
    std::shared_ptr<ObservationSlot> observations;
    std::shared_ptr<LaunchGeneration> generation;
    // Whether the program runs under an end-to-end test; default: the
    // settings' test-mode switch.
    std::function<bool()> e2e_mode;
    std::function<std::chrono::steady_clock::time_point()> now;
};

void register_analytics_commands(CommandTable& table, AnalyticsCommandDeps deps);

}  // namespace tarnwick::gui
