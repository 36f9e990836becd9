// Inviting friends by e-mail: the addresses the user gives are cleaned and
// checked, and an address counts as invited only once the account service
// took its invitation. Until then it waits in the referral record as unsent
// and is sent again later, so an invitation that failed is neither lost nor
// taken for sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/workers.h"
#include "gui/account/referral_claim.h"
#include "gui/commands/command.h"
#include "gui/shell/referrals.h"

namespace tarnwick::gui::account::referrals {

// An entry as the user wrote it, cleaned: trimmed, trailing ",.;>" and
// leading "<" removed, lower-cased; nothing when it is not an address.
std::optional<std::string> clean_address(std::string_view entry);

struct ReferralOutcome {
    bool submitted = false;
    std::vector<std::string> accepted, duplicates, rejected;
    gui::referrals::ReferralRecord record;
};
nlohmann::ordered_json outcome_json(const ReferralOutcome& o);

struct InviteDeps {
    ServiceDeps service;
    std::function<std::filesystem::path()> app_data;
    std::function<void(const std::string&, const nlohmann::json&)> capture;
    std::function<std::int64_t()> now;  // Unix seconds
    // Sends the unsent invitations in the background; default: at once.
    std::function<void()> send_later;
};

// Records the new addresses as unsent invitations and has them sent. `via`:
// "chat_tool" or "dashboard".
ReferralOutcome submit_referrals(const InviteDeps& deps, const std::vector<std::string>& entries,
                                 const std::optional<std::string>& note, const std::string& via);

// Sends the unsent invitations once: those the service reports as sent (or
// resent) become invited; on a failure they all stay unsent. True when none
// is left waiting.
bool send_unsent_invites(const InviteDeps& deps);

// Tries the unsent invitations again every `period` while any wait.
void start_invite_retry_loop(Workers& workers, InviteDeps deps, std::chrono::seconds period);

// `referral_send_invites` {emails} and `referrals_submit` {emails, note}.
void register_invite_commands(CommandTable& table, InviteDeps deps);

}  // namespace tarnwick::gui::account::referrals
