// Per-install feature flags: a fixed registry of on/off flags and text
// settings with their defaults, flags.json caching the analytics service's
// last answer, and the effective value of each flag. A remote answer can
// only switch flags that exist, with boolean values; a malformed answer
// keeps the last good flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/mutex.h"
#include "base/result.h"

namespace tarnwick::flags {

struct FlagDef {
    std::string_view name, label, description;
    bool default_value;
};
struct Choice {
    std::string_view value, label;
};
struct SettingDef {
    std::string_view name, label, description, default_value;
    std::vector<Choice> choices;
};
struct FeatureGroup {
    std::string_view name;
    std::vector<FlagDef> flags;
    std::vector<SettingDef> settings;
};
const std::vector<FeatureGroup>& registry();

// "feature-" + the name with underscores as hyphens.
std::string remote_key(std::string_view name);

struct FlagState {
    std::map<std::string, bool> overrides;
    std::map<std::string, bool> remote;
    std::optional<std::int64_t> remote_fetched_at;
    std::map<std::string, std::string> settings;
    bool operator==(const FlagState&) const = default;
};
// flags.json text: the four keys in order, two-space indentation, no final newline.
std::string encode(const FlagState& s);
// Strict reading: a duplicated key, a wrong type or text after the object fail.
Result<FlagState> decode(std::string_view text);

enum class FlagSource { env, override_, remote, default_ };
std::string_view source_name(FlagSource s);

struct FlagEntry {
    std::string remote_key, name, label, description;
    bool value = false, default_value = false;
    std::optional<bool> override_value, remote_value;
    FlagSource source = FlagSource::default_;
};
struct SettingEntry {
    std::string name, label, description, default_value, value;
    std::optional<std::string> stored;
    std::vector<Choice> choices;
};

// The per-process store of flags.json, owned by the program's start-up and
// passed to whoever reads flags.
class FlagStore {
public:
    explicit FlagStore(std::filesystem::path file);
    // flags.json beside the configured identity file, else ~/.tarnwick.
    static std::filesystem::path default_path();

    const std::filesystem::path& path() const { return path_; }
    // The current state, re-read at most once a second and only when the
    // file's last-write time changed.
    FlagState snapshot();
    bool is_enabled(std::string_view name);
    std::vector<FlagEntry> list_effective();
    std::vector<SettingEntry> list_settings();
    // Replaces the stored remote answer (overrides and settings are kept)
    // and rewrites flags.json through a temporary file.
    Result<void> persist(const std::map<std::string, bool>& remote, std::int64_t fetched_at);
    // Checks an answer of the flags endpoint ({"flags": {key: bool}}): only
    // remote keys of registry flags are taken, unknown keys are dropped; a
    // reply that is not of that shape, or a known key whose value is not a
    // boolean, is refused and the stored flags stay as they were.
    Result<void> apply_remote_answer(const nlohmann::json& answer, std::int64_t fetched_at);
    // This installation's own choices, made on the dashboard's Debug page:
    // a flag's override (none: back to the flag service's value or the
    // default) and a setting's stored value (none: back to the default).
    // Only registry names are taken, a choice setting takes one of its
    // choices, and a flags.json that cannot be read is left as it is.
    Result<void> set_override(std::string_view name, std::optional<bool> value);
    Result<void> set_setting(std::string_view name, std::optional<std::string> value);

private:
    FlagState load_file() const;
    Result<FlagState> load_for_change() const;
    Result<void> write_locked(const FlagState& s) REQUIRES(mutex_);
    std::filesystem::path path_;
    Mutex mutex_;
    std::optional<FlagState> cache_ GUARDED_BY(mutex_);
    std::chrono::steady_clock::time_point checked_at_ GUARDED_BY(mutex_) = {};
    std::optional<std::filesystem::file_time_type> file_time_ GUARDED_BY(mutex_);
};

// TARNWICK_FLAGS parsed: comma-separated names, "-name" off; it wins over
// the overrides in flags.json and over the flag service.
std::map<std::string, bool> env_overrides(std::string_view value);

// The flags endpoint in end-to-end test mode (TARNWICK_E2E_FLAGS_URL).
std::optional<std::string> e2e_flags_url();

}  // namespace tarnwick::flags
