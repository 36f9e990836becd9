// The user's display name from the identity file's "Name:" line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::identity {

// The name on the first "Name:" line among the first 10 lines, or nothing
// when that line is blank or says "unknown", or there is no such line.
std::optional<std::string> parse_name_line(std::string_view text);

// The user's own names and e-mail addresses, lower-cased, in file order
// (duplicates kept): the "Name:" and "Email:" lines among the first 12.
struct UserIdentity {
    std::vector<std::string> names;
    std::vector<std::string> emails;
    bool operator==(const UserIdentity&) const = default;
};
UserIdentity parse_user_names_and_emails(std::string_view text);
// Best effort: a missing, unreadable or non-UTF-8 file gives two empty lists.
UserIdentity read_user_names_and_emails_at(const std::filesystem::path& identity_file);
// The file the settings name; settings that cannot be loaded give nothing.
UserIdentity read_user_names_and_emails();

}  // namespace tarnwick::identity
