// Local hints about who the user is and what they work with, for the first
// identity profile: the global git identity, the account's user and full
// name, interests from installed editor extensions and IDEs, the git
// identities of the user's own repositories, the GitHub CLI user and the
// npm e-mail. Only reads; never fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::system_info {

struct RepoIdentity {
    std::optional<std::string> name;
    std::optional<std::string> email;
    bool operator==(const RepoIdentity&) const = default;
};

struct SystemSignals {
    std::vector<RepoIdentity> local_repo_identities;
    std::vector<std::string> interests;
    std::optional<std::string> git_name;
    std::optional<std::string> git_email;
    std::optional<std::string> os_username;
    std::optional<std::string> os_full_name;
    std::optional<std::string> gh_user;
    std::optional<std::string> npmrc_email;

    bool is_empty() const;
};

inline constexpr std::size_t MAX_REPO_ENTRIES = 200;
inline constexpr std::size_t MAX_REPO_IDENTITIES = 5;

// Where this OS keeps the hints. The defaults come from the environment
// ($HOME, $XDG_CONFIG_HOME, the password database); tests point them at a
// folder of their own.
struct SignalSources {
    std::optional<std::filesystem::path> home;          // the profile folder
    std::optional<std::filesystem::path> config_home;   // ~/.config
    std::optional<std::string> full_name;               // the account's full name
    std::optional<std::string> username;                // USERNAME, else USER
};
SignalSources default_sources();

SystemSignals collect_signals(const SignalSources& sources);
SystemSignals collect_signals();

// The [user] name and email of a git configuration file.
std::pair<std::optional<std::string>, std::optional<std::string>> read_git_user(const std::filesystem::path& path);

}  // namespace tarnwick::system_info
