// Launch at login through an XDG autostart entry
// (${XDG_CONFIG_HOME:-~/.config}/autostart/io.tarnwick.Tarnwick.desktop) and the small
// preference record `autostart.json` in the program's application-data
// folder. On by default: every launch creates a missing entry and points a
// stale one at the running program, but leaves the user's choice alone,
// whether made in the program or in the desktop's startup manager (which
// marks the entry Hidden or X-GNOME-Autostart-enabled=false).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::autostart {

inline constexpr const char* kMechanism = "xdg-autostart";

struct Pref {
    bool enabled = true;
    std::string path;
    std::string version;
    std::string mechanism;
    std::uint32_t agent_revision = 0;
    bool operator==(const Pref&) const = default;
};

// The record (also as a five-value array); a marker-only folder reads as
// enabled; nothing when unreadable or without `enabled`.
std::optional<Pref> load_pref(const std::filesystem::path& folder);
Result<void> save_pref(const std::filesystem::path& folder, const Pref& pref);

struct RunEntry {
    enum class Kind { Missing, Present, Unreadable };
    Kind kind = Kind::Missing;
    std::filesystem::path path;
    bool disabled = false;
};

// Reads the autostart entry: the program its Exec line starts, and whether
// the desktop's startup manager switched it off.
RunEntry read_run_entry(const std::filesystem::path& entry_file);
// Writes the entry for `exe`, quoted and escaped as desktops read an Exec
// line, without arguments. A path a desktop entry cannot carry (a control
// character other than a line break or tab, not UTF-8) is refused.
Result<void> write_run_entry(const std::filesystem::path& entry_file, const std::filesystem::path& exe);

// Quotes stripped at both ends, lower-cased, compared byte for byte.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

struct Places {
    std::filesystem::path app_data;    // empty: not known
    std::filesystem::path entry_file;  // the autostart entry
    std::function<Result<std::filesystem::path>()> current_exe;
    std::string version;
    // The entry under the name this program used before (empty: none): an
    // entry of ours found there is moved to `entry_file` at launch.
    std::filesystem::path old_entry_file;
};
// The real places of this user and program.
Places default_places();

class Autostart {
public:
    explicit Autostart(Places places) : places_(std::move(places)) {}

    // The launch-time reconciliation; returns (and logs, and keeps) the outcome.
    std::string reconcile_at_launch();
    // The user's choice; answers the status afterwards.
    Result<nlohmann::json> set_enabled(bool enabled);
    // What the settings page shows; writes nothing.
    nlohmann::json report_status();

private:
    void set_outcome(std::string text);

    Places places_;
    Mutex mu_;
    std::optional<std::string> last_outcome_ GUARDED_BY(mu_);
};

// autostart_status and autostart_set.
void register_autostart_commands(CommandTable& table, std::shared_ptr<Autostart> autostart);

}  // namespace tarnwick::gui::autostart
