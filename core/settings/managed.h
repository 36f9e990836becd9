// Settings imposed by the user's organisation: capture exclusions on top of
// the user's own rules and whether automatic updates may run. On this
// system the policy is a read-only TOML file written by an administrator,
// by default /etc/tarnwick/policy.toml:
//
//     auto_update = false
//     [[capture_exclusions]]
//     kind = "domain"
//     pattern = "intranet.example.com"
//
// It is read again at most once a minute, and only when someone asks.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "core/settings/blacklist.h"

namespace tarnwick::managed {

struct ManagedPolicy {
    std::vector<blacklist::BlacklistRule> capture_exclusions;
    std::optional<bool> auto_update;  // unset: the organisation has no say
    bool empty() const { return capture_exclusions.empty() && !auto_update; }
    bool operator==(const ManagedPolicy&) const = default;
};

inline constexpr std::chrono::seconds POLICY_REFRESH{60};

std::filesystem::path default_policy_path();

// The policy in the file; a missing file is the empty policy. A file that
// cannot be read or is malformed fails with a message naming the problem.
Result<ManagedPolicy> read_policy_file(const std::filesystem::path& path);

// A policy source with its one-minute cache.
class PolicyCache {
public:
    explicit PolicyCache(std::filesystem::path path, const Clock& clock = system_clock());
    // The cached policy when read less than a minute ago, else a fresh read.
    // A file that turns bad keeps the last good policy (and says so in the
    // log), so a typo never silently drops the organisation's exclusions.
    std::shared_ptr<const ManagedPolicy> current();
    // How many times the file has been read.
    int reads() const;

private:
    std::filesystem::path path_;
    const Clock& clock_;
    mutable Mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> read_at_ GUARDED_BY(mu_);
    std::shared_ptr<const ManagedPolicy> policy_ GUARDED_BY(mu_);
    int reads_ GUARDED_BY(mu_) = 0;
};

// The process-wide policy from default_policy_path(). Never fails.
std::shared_ptr<const ManagedPolicy> current_policy();

}  // namespace tarnwick::managed
