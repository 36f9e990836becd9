// The desktop program's own tally of what the user did with it (inline
// rewrites, chat turns, voice notes, edit-mode runs, and the local days with
// any of them), kept in "usage_stats.json" beside the settings file and
// rewritten after every recorded event; and the usage summary the dashboard
// shows, which merges that tally with the daemon's figures (GET /stats/usage).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "gui/client/factory.h"
#include "gui/client/mcp_client.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::usage_stats {

enum class UsageKind { Rewrite = 0, Chat = 1, VoiceNote = 2, Edit = 3 };

struct StatsFile {
    std::uint64_t rewrites_total = 0;
    std::uint64_t chats_total = 0;
    std::uint64_t mcp_calls_total = 0;  // never advanced here; kept as read
    std::uint64_t voice_notes_total = 0;
    std::uint64_t edits_total = 0;
    std::optional<std::uint64_t> first_activity_ms;
    std::optional<std::uint64_t> last_activity_ms;
    std::vector<std::string> active_days;  // "%Y-%m-%d", in the order first seen
    std::optional<std::uint64_t> first_rewrite_ms;  // kept as read
    std::optional<std::uint64_t> last_rewrite_ms;   // kept as read
    bool operator==(const StatsFile&) const = default;
};

// "usage_stats.json" in the folder of the settings file.
std::filesystem::path file_path(const std::filesystem::path& config_file);

// The record of a file's text: an object (members in any order, unknown
// ones ignored, a missing one at its default) or an array of up to ten
// values in member order. Nothing when any value is of the wrong kind, a
// member is given twice, or anything but white space follows.
std::optional<StatsFile> parse_stats(std::string_view text);

// Pretty-printed (two spaces), every member in order, absent times as null.
std::string serialize_stats(const StatsFile& stats);

// The shared record: loaded from the file at its first use, rewritten after
// every event. Safe from any thread.
class UsageCounters {
public:
    struct Clock {
        std::function<std::chrono::system_clock::time_point()> now;
        // Today's local date, "%Y-%m-%d".
        std::function<std::string()> local_date;
    };
    explicit UsageCounters(std::filesystem::path file, Clock clock = {});

    // Counts one event and rewrites the file (a failed write is ignored:
    // the count stays in memory and the next event writes it).
    void record(UsageKind kind);
    // Forgets every count and time and removes the file (Delete all data).
    void reset();
    // A copy of the record.
    StatsFile snapshot();

private:
    void load_locked() REQUIRES(mu_);
    std::filesystem::path file_;
    Clock clock_;
    Mutex mu_;
    std::optional<StatsFile> stats_ GUARDED_BY(mu_);
};

// The computer's local date of `t`, "%Y-%m-%d".
std::string local_date_of(std::chrono::system_clock::time_point t);

// The reply of `get_usage_stats`: the local record merged with the daemon's
// reply (nothing when the daemon could not be asked), for the local date
// `today` ("%Y-%m-%d").
nlohmann::ordered_json summary(const StatsFile& local, const std::optional<nlohmann::json>& daemon_reply,
                               const std::string& today);

// `get_usage_stats`: the summary with the daemon's figures when the daemon
// (at the settings' port) answers, else from the local counters alone; it
// always answers. `unanswered`, when set, hears each ask the daemon did not
// answer (the health check then looks at once).
void register_usage_stats_command(CommandTable& table, std::shared_ptr<UsageCounters> counters,
                                  std::shared_ptr<const client::DaemonClients> daemons,
                                  std::function<void()> unanswered = {});

}  // namespace tarnwick::gui::usage_stats
