// How the user's invited friends are doing: the referral page asks for the
// numbers with `referral_program_status`, and a background loop asks every six
// hours and tells the user, once, when a friend joined, a friend became
// active, or the reward was unlocked. Both remember the last numbers they saw
// in the referral record, so a change seen on the page is not announced again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/workers.h"
#include "core/settings/config.h"
#include "gui/account/referral_claim.h"
#include "gui/client/mcp_client.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::account::referrals {

// The numbers of a status reply. A count is a non-negative integer; anything
// else reads as absent (or as the default).
struct ReferralStatus {
    // `credits`, or `activated` when the reply has no `credits` at all.
    std::optional<std::uint64_t> activated;
    std::optional<std::uint64_t> joined;
    bool reward = false;                 // `reward` present and not null
    std::uint64_t goal = 5;              // 0 counts as 1
    std::uint64_t min_uses = 5;          // /activation/min_uses
    std::uint64_t min_days = 2;          // /activation/min_days
};
ReferralStatus read_status(const nlohmann::json& reply);

// `referral_program_status`: the service's reply unchanged, after recording
// its numbers in the referral record (written only when they changed).
std::expected<nlohmann::json, std::string> program_status(const ServiceDeps& service,
                                                          const std::filesystem::path& app_data);

void register_referral_status_command(CommandTable& table, ServiceDeps service,
                                      std::function<std::filesystem::path()> app_data);

// The message and analytics properties of a progress change; nothing when
// there is nothing to say.
struct ProgressNudge {
    std::string text;
    nlohmann::json properties;
};
std::optional<ProgressNudge> progress_nudge(const ReferralStatus& status, std::uint64_t gained_activations,
                                            std::uint64_t gained_joins, bool announce_reward);

// The daemon's nudges switch for the configured port; the settings' switch
// when the daemon cannot say; on when the settings cannot be read either.
bool nudges_enabled(const std::function<Result<config::Config>()>& settings,
                    const std::function<client::ClientResult<client::McpClient>(std::uint16_t)>& build_client);

struct ProgressDeps {
    ServiceDeps service;
    std::function<std::filesystem::path()> app_data;
    // Gives a held invite its chance; returns when the claim is over.
    std::function<void()> claim_held_invite;
    std::function<bool()> onboarding_finished;
    std::function<bool()> nudges_enabled;
    // Shows an in-app message (no call to action).
    std::function<void(const std::string&)> show_message;
    std::function<void(const std::string&, const nlohmann::json&)> capture;
};

// One look at the numbers (see the header comment).
void run_progress_pass(const ProgressDeps& deps);

// The loop, on one of `workers`' threads until their stop: the first pass
// 45 s after the start, then one every six hours.
inline constexpr std::chrono::seconds kProgressFirstDelay{45};
inline constexpr std::chrono::seconds kProgressInterval{21600};
void start_progress_loop(Workers& workers, ProgressDeps deps);

}  // namespace tarnwick::gui::account::referrals
