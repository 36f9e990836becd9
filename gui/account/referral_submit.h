// Friends the user names in the companion chat: the addresses are cleaned
// and checked, those referred before are set aside, and the new ones are
// recorded in the referral record and sent to the account service as
// invitations in the background.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/commands/command.h"
#include "gui/shell/referrals.h"

namespace tarnwick::gui::account::referrals {

struct ReferralOutcome {
    bool submitted = false;
    std::vector<std::string> accepted;    // new valid addresses, lower-cased, each once
    std::vector<std::string> duplicates;  // valid addresses already in the record
    std::vector<std::string> rejected;    // entries that are not addresses, trimmed
    ::tarnwick::gui::referrals::ReferralRecord record;
};

// The address an entry holds ("<Ann@X.org>," gives "ann@x.org"), or nothing.
std::optional<std::string> normalise_address(std::string_view entry);

struct SubmitDeps {
    std::function<std::filesystem::path()> app_data;
    std::function<std::int64_t()> now_s;  // Unix seconds
    std::function<void(const std::string&, const nlohmann::json&)> capture;
    // Sends the invitations (on a thread of its own) and, when `done` is
    // set, calls it with whether they went out; null sends nothing.
    std::function<void(std::vector<std::string>, std::function<void(bool sent)> done)> send_invites;
};

// Records the new addresses of `entries` at once and, for the chat tool
// ("chat_tool"), sends their invitations in the background. The addresses
// stay on record when the send fails, so they are not sent twice. The
// outcome's record is the record after the call. Never fails.
ReferralOutcome submit_referrals(const SubmitDeps& deps, const std::vector<std::string>& entries,
                                 const std::optional<std::string>& note, const std::string& via);

// {submitted, goal, accepted, duplicates, rejected, record}, in this order.
nlohmann::ordered_json outcome_json(const ReferralOutcome& o);

// `referrals_submit` {emails, note?}: the same submission for a page,
// recording the addresses without sending their invitations.
void register_referrals_submit_command(CommandTable& table, SubmitDeps deps);

}  // namespace tarnwick::gui::account::referrals
