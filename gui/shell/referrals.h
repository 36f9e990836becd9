// The user's local state of the referral programme, kept in one small file
// ("referrals.json" below the program's application-data folder), and the
// command that hands it to the pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/commands/command.h"

namespace tarnwick::gui::referrals {

// How an invite code reached the program.
enum class Via { Link, SignIn };

struct PendingInvite {
    std::string code;
    Via via = Via::Link;
    std::int64_t received_at = 0;
    // The account the referral service refused this code for.
    std::optional<std::string> refused_for;
    bool operator==(const PendingInvite&) const = default;
};

struct ReferralRecord {
    std::vector<std::string> emails;
    std::optional<std::int64_t> last_submitted_at;
    std::optional<std::uint64_t> last_known_activated;
    std::optional<std::uint64_t> last_known_joined;
    bool reward_notified = false;
    std::optional<PendingInvite> pending_invite;
    bool operator==(const ReferralRecord&) const = default;
};

// How many invited friends the programme aims for.
inline constexpr int kGoal = 5;

// "<app data>/tarnwick/referrals.json".
std::filesystem::path record_path(const std::filesystem::path& app_data);

// The record a file's text holds, or nothing when the text is not a valid
// record in every part (a repeated key, a fraction, a null where none is
// allowed, text after the value...).
std::optional<ReferralRecord> parse_record(std::string_view text);

// The stored record; the empty record when the file is missing, unreadable
// or invalid (the file itself is left as it is).
ReferralRecord load_record(const std::filesystem::path& app_data);

// The record as stored: every member in its fixed order, absent values as
// null, the way in as "link" or "sign_in".
nlohmann::ordered_json record_json(const ReferralRecord& record);

// Writes the whole record (pretty-printed, two spaces); failures are logged,
// never returned. Nothing without an application-data folder.
void persist_record(const std::filesystem::path& app_data, const ReferralRecord& record);

// Removes the held invite, if any; writes nothing when none is held.
void clear_held_invite(const std::filesystem::path& app_data);

// The invite code of a raw text: trimmed, ASCII letters in capitals, exactly
// eight characters of "ABCDEFGHJKMNPQRSTUVWXYZ23456789"; nothing otherwise.
std::optional<std::string> normalise_invite_code(std::string_view raw);

std::string_view via_name(Via via);

// Holds a friend's invite code until it can be claimed for the signed-in
// account. False (and a warning) for a malformed code. A different code
// replaces the held one; the same code changes nothing. `capture` records
// "referral_invite_received" when a code is newly held.
bool accept_invite_code(const std::filesystem::path& app_data, std::string_view raw, Via via, std::int64_t now,
                        const std::function<void(const std::string&, const nlohmann::json&)>& capture);

// `referrals_get`: the stored record followed by "goal".
void register_referral_commands(CommandTable& table, std::function<std::filesystem::path()> app_data);

}  // namespace tarnwick::gui::referrals
