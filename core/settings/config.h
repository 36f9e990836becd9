// The user's settings: where the system's files live, the `Config` record
// stored in config.toml, its load (with migration from the earlier place and
// the first-run write) and its save, which edits the user's file in place so
// that their comments, layout and unknown keys survive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/settings/blacklist.h"
#include "core/settings/byok_types.h"

namespace tarnwick::config {

// The data folder: the profile folder, then ".tarnwick". "." stands in for a
// profile folder that cannot be found.
std::filesystem::path data_dir();
// Where the user's yes to the desktop typing into browsers for Tarnwick is
// kept (Wayland desktops whose portal types for a program): the desktop
// program writes it, the daemon asks for typing only while it is there.
std::filesystem::path desktop_typing_yes_file(const std::filesystem::path& data_dir);
// The application folder: the roaming application-data folder, then "tarnwick".
std::filesystem::path app_dir();
// The settings file, in the data folder.
std::filesystem::path config_path();
// Where the settings file lived before; copied from on first load.
std::filesystem::path legacy_config_path();

// Default key of the built-in model route; a setting (`gateway_api_key`)
// whose default is this value. Never logged.
inline constexpr std::string_view DEFAULT_GATEWAY_API_KEY = "yfevcjs-creqrhu-ryet";
// The public model hub the embedding model is downloaded from.
inline constexpr std::string_view DEFAULT_MODEL_HUB_BASE_URL = "https://huggingface.co";

struct Config {
    // Stored keys, in the order the file is written.
    std::filesystem::path db_path;
    std::filesystem::path identity_path;
    std::filesystem::path log_dir;
    std::uint64_t capture_interval_ms = 6000;
    std::uint64_t flush_interval_ms = 5000;
    std::uint64_t coalesce_window_secs = 300;
    std::uint64_t working_memory_capacity = 2000;
    bool enable_vector_search = true;
    std::uint16_t mcp_port = 3333;
    std::vector<blacklist::BlacklistRule> capture_blacklist;
    bool nudges_enabled = true;
    bool meeting_briefs_enabled = false;
    bool morning_brief_enabled = false;
    std::string morning_brief_time = "08:45";
    bool evening_wrap_enabled = false;
    std::string evening_wrap_time = "16:45";
    std::string morning_brief_prompt;
    std::string evening_wrap_prompt;
    std::string capture_window_weekday_mode = "always";
    std::string capture_window_weekday_start = "08:00";
    std::string capture_window_weekday_end = "18:00";
    std::string capture_window_weekend_mode = "always";
    std::string capture_window_weekend_start = "08:00";
    std::string capture_window_weekend_end = "18:00";
    bool redact_sensitive = true;
    bool reduce_visual_effects = false;
    bool caret_sounds_enabled = true;
    bool notification_sound_enabled = true;
    bool clipboard_capture_enabled = true;
    std::uint32_t builtin_rules_version = blacklist::CURRENT_BUILTIN_RULES_VERSION;

    // Deployment settings: optional keys of the file, written only when they
    // differ from their defaults. An empty address means the hosted service
    // is not configured and the features that need it are off.
    std::string gateway_base_url;
    std::string account_service_base_url;
    std::string gateway_api_key{DEFAULT_GATEWAY_API_KEY};
    std::string model_hub_base_url{DEFAULT_MODEL_HUB_BASE_URL};
    // The hosted rewrite-feedback service; empty: shared rewrites stay queued
    // on this machine and nothing is sent.
    std::string feedback_base_url;

    // In-memory fields choosing the model route; never read from or
    // written to the file.
    std::string llm_provider = "tarnwick_gateway";
    std::string llm_base_url;
    std::string azure_api_version = "2024-02-01";
    std::string llm_model = "gpt-5.5";
    std::string llm_background_model = "gpt-4.1";
    std::optional<std::string> llm_api_key;
    std::optional<byok::ByokExtras> byok_extras;

    // Every default, with the folders looked up afresh.
    static Config defaults();
};

// The time rule of the check-in and capture-window times: "H:MM" or
// "HH:MM" after trimming (an optional '+' before either number), hour below
// 24, minute below 60.
bool valid_clock_time(std::string_view text);
// A capture-window mode: "always", "never" or "custom" after trimming.
bool valid_window_mode(std::string_view text);

// Copies the settings file from its earlier place when only that one exists.
Result<void> migrate_legacy_config(const std::filesystem::path& config_file,
                                   const std::filesystem::path& legacy_file);

// Reads the settings afresh: migration, first-run write of the defaults,
// user rule cleaning, byok.toml, test-mode model endpoint.
Result<Config> load_config();
Result<Config> load_config_at(const std::filesystem::path& config_file,
                              const std::filesystem::path& legacy_file);

// Reads a record from TOML text (stored keys only; in-memory fields take
// their defaults). Fails on syntax errors, wrong types, out-of-range
// numbers and missing required keys.
Result<Config> parse_config_text(std::string_view text);

// A key of a settings file that no part of the program reads (a typo, or a
// setting Tarnwick does not have), with the line it stands on and the
// nearest real key when one is close.
struct UnknownKey {
    std::string key;
    std::size_t line = 0;
    std::optional<std::string> nearest;
};
// The unknown keys of the text of config.toml, in file order; none when the
// text does not read (its error is said elsewhere).
std::vector<UnknownKey> unknown_keys(std::string_view text);
// "config.toml line 3: capture_intervl_ms is not a Tarnwick setting, so it
// changes nothing. Did you mean capture_interval_ms?"
std::string unknown_key_sentence(const UnknownKey& k);
// The sentences for the settings file at `config_file` (none when it is
// absent or does not read).
std::vector<std::string> unknown_key_sentences(const std::filesystem::path& config_file);

// The whole settings file for `cfg`, keys in their fixed order.
Result<std::string> render_config(const Config& cfg);
// `existing` with every stored key set to the value of `cfg`; keys whose
// value did not change, unknown keys, comments and layout stay as written.
Result<std::string> update_config_text(std::string_view existing, const Config& cfg);

// Writes the settings under a lock shared by every process: the current
// file is edited (see update_config_text), written beside it and renamed
// over it, so a crash never leaves a torn file.
Result<void> save(const Config& cfg);
Result<void> save_at(const Config& cfg, const std::filesystem::path& config_file);

// Reads the settings, applies `change` and writes them back, all under the
// writers' lock, so that two programs changing different keys at the same
// time both keep their change. Returns the record as written.
Result<Config> update(const std::function<void(Config&)>& change);
Result<Config> update_at(const std::filesystem::path& config_file, const std::function<void(Config&)>& change);

// Test mode (environment TARNWICK_E2E / TARNWICK_E2E_LLM_BASE_URL).
bool is_e2e_mode();
std::optional<std::string> e2e_llm_base_url();
// The test endpoint when one is given, else the gateway address setting.
std::string service_base_url(const Config& cfg);
// Where shared rewrite traces go: the test endpoint in test mode, else the
// feedback service setting; no trailing "/"; empty when not configured.
std::string feedback_base_url(const Config& cfg);
// Where product analytics go: "<analytics_host>/capture/" (https when the
// address names no scheme) with "analytics_project_key". Nothing unless both
// are set in the settings file, and never in test mode.
struct AnalyticsCapture {
    std::string capture_url;
    std::string project_key;
};
std::optional<AnalyticsCapture> analytics_capture(const std::filesystem::path& config_file);
// Points the model route at the test endpoint when test mode supplies one.
void apply_e2e_llm_override(Config& cfg);
// The model hub to download from: the setting, or in test mode only the hub
// of TARNWICK_E2E_MODEL_HUB_URL (none when unset), so tests never reach the
// public hub.
std::string model_hub_base_url(const Config& cfg);

// A TOML basic string: quoted, with quotes, backslashes and control
// characters escaped.
std::string toml_string(std::string_view s);

}  // namespace tarnwick::config
