// The user's answers to the profile questions (contact details, role,
// company, how they heard of the product), kept on this machine in
// `feedback.json` in the `tarnwick` folder of the application-data folder,
// and the commands of the end of onboarding that read and save them or
// close the first run.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::onboarding {

struct ContactInfo {
    std::string email;
    std::string whatsapp;
    bool claimed = false;  // the marker `claim-acknowledged` exists
};

struct ProfileSurvey {
    std::optional<std::string> name, email, whatsapp, role, company, discovery_source;
};

// The stored e-mail and WhatsApp contact, trimmed ("" when missing, not text,
// or the file is missing or damaged). Fails only without an application-data
// folder.
Result<ContactInfo> read_profile_survey(const std::filesystem::path& app_data);

// Merges every given field that is not blank (trimmed) into the file; a
// blank or absent field never clears a stored one. Writes only when
// something was merged. The file's whole object, or the write's error.
Result<nlohmann::json> save_profile_survey(const std::filesystem::path& app_data, const ProfileSurvey& fields);

// The makers' one question to a user who has been rewriting for a while.
inline constexpr std::string_view kProfileQuestion =
    "A note from the humans who make Tarnwick: we talk to early users a lot, and it shapes what we build. If "
    "you're open to the occasional ping, leave a name and number for us. That one does leave your machine \u2014 "
    "which is exactly why we ask first.";

// After a completed rewrite with the new total of them: from the tenth on,
// once per profile (the marker `profile-ask.done` in `app_data`) and only
// while no answers are stored, `send` gets the question (source "team").
void maybe_ask_profile(const std::filesystem::path& app_data, std::uint32_t total,
                       const std::function<void(const std::string& text)>& send);

struct ProfileCommandDeps {
    std::function<std::filesystem::path()> app_data;
    // Closes the first run: every beat done, the companion shown, the
    // onboarding window hidden, the tray and the daemon told.
    std::function<void()> finish_onboarding;
};

// `load_contact_info`, `save_contact_info` and `finish_onboarding`.
void register_profile_commands(CommandTable& table, ProfileCommandDeps deps);

}  // namespace tarnwick::gui::onboarding
