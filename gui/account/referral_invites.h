// Inviting friends from the dashboard's referral page: the addresses go to
// the account service, and only those it reports as sent (or sent again)
// are recorded as invited.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "gui/account/referral_claim.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::account::referrals {

struct InviteDeps {
    ServiceDeps service;
    std::function<std::filesystem::path()> app_data;
    std::function<void(const std::string&, const nlohmann::json&)> capture;
    std::function<std::int64_t()> now;  // Unix seconds
};

// `referral_send_invites` {emails}: the service's reply, unchanged.
void register_invite_commands(CommandTable& table, InviteDeps deps);

}  // namespace tarnwick::gui::account::referrals
