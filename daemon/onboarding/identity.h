// The first identity profile of the user: a name line, an e-mail line and a
// short third-person profile written by the language model from summaries
// of the stored snapshots and the local system signals, or a heuristic
// profile from the signals alone when the provider's moderation refuses the
// prompt. A profile already in the identity file is never overwritten, and
// the user's name there is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/onboarding/system_info.h"

namespace tarnwick::config {
struct Config;
}
namespace tarnwick::db {
class Db;
}

namespace tarnwick::onboarding {

struct SnapshotSummaries {
    std::vector<std::string> domains;  // "{domain} ({n} visits)", at most 30
    std::vector<std::string> apps;     // "{app} ({n} entries)", at most 20
    std::vector<std::string> titles;   // newest first, at most 150
};

inline constexpr std::size_t MAX_PROMPT_TITLES = 80;

Result<SnapshotSummaries> load_snapshot_summaries(db::Db& db);
std::string build_identity_prompt(const std::vector<std::string>& domains, const std::vector<std::string>& apps,
                                  const std::vector<std::string>& titles, const system_info::SystemSignals& signals);
unsigned account_hint_score(std::string_view title);
std::string heuristic_identity(const system_info::SystemSignals& signals);
std::optional<std::string> existing_identity_name(std::string_view identity);
// True when a line is neither blank nor a "Name:"/"Email:" header.
bool holds_profile(std::string_view identity);

struct IdentityDeps {
    // The local signals; default: system_info::collect_signals().
    std::function<system_info::SystemSignals()> signals;
    // One completion of the prompt (text, output tokens); default: the
    // provider the settings choose, with their background model.
    std::function<Result<std::pair<std::string, std::uint32_t>>(const std::string& prompt)> complete;
};

// Blocking; runs on the blocking pool. Success also when nothing was written.
Result<void> generate_initial_identity(db::Db& db, const config::Config& cfg, IdentityDeps deps = {});

}  // namespace tarnwick::onboarding
