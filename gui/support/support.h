// The support inbox: bug reports delivered as tickets of the analytics
// vendor's hosted support-conversations service ("PostHog Support" in every
// text the program writes). A report opens a ticket with a readable message
// and follows it with its diagnostics parts; every message is paced by a
// local burst limiter, the service's throttling is honoured within one wait
// budget per report, and any other failure is retried once.
//
// The service's address, the analytics project key and the product's web
// origin are settings ("analytics_host", "analytics_project_key",
// "web_origin" in config.toml). Without an address and a key nothing is
// sent. Calls block; they run on a command's worker thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/settings/config.h"

namespace tarnwick::gui::support {

inline constexpr std::size_t kMessageLimitChars = 10000;
inline constexpr std::size_t kBurstLimit = 28;
inline constexpr std::chrono::seconds kBurstWindow{61};
inline constexpr std::chrono::seconds kThrottleBudget{240};

// Where the service is; all three from the settings file.
struct Settings {
    std::string endpoint;     // scheme and host, no trailing "/"
    std::string project_key;  // the analytics project key
    std::string web_origin;   // sent as Origin; may be empty
};
// Nothing unless the file names both an address and a project key.
std::optional<Settings> read_settings(const std::filesystem::path& config_file);

using Clock = std::chrono::steady_clock;

// The clock and the sleep of the pacing; the real ones outside tests.
struct Pacing {
    std::function<Clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    static Pacing real();
};

// Who is sending and through what.
struct Peer {
    std::optional<Settings> settings;
    std::string distinct_id;             // the installation's analytics id
    std::filesystem::path identity_dir;  // where `support-widget-session` lives
    Pacing pacing = Pacing::real();
};

// This installation's peer: the support service as the settings name it
// (`service`), and the folder of the configured identity file (of
// `settings`) for the session id.
Peer installation_peer(std::string distinct_id, std::optional<Settings> service, const config::Config& settings);

struct MessageResponse {
    std::string ticket_id;
    std::string ticket_status;  // "" when the service gave none
};

// One failed attempt: throttled (with the wait to honour) or failed (with a
// text that reaches the user as it is).
struct SendError {
    enum class Kind { Throttled, Failed };
    Kind kind = Kind::Failed;
    std::chrono::seconds wait{0};
    std::string text;
};

// Admission times of one report's attempts, oldest first (at most 28).
struct BurstLimiter {
    std::deque<Clock::time_point> admitted;
};
// What is left of one report's throttle waits.
struct ThrottleBudget {
    std::chrono::seconds remaining = kThrottleBudget;
};

// The installation's support session id: the trimmed content of
// `support-widget-session` in `dir`, or a new UUID written there (a failed
// write only means the id is not kept).
std::string widget_session_id(const std::filesystem::path& dir);

// Waits until fewer than 28 attempts were admitted in the last 61 seconds,
// then admits this one.
void acquire_burst_slot(BurstLimiter& limiter, const Pacing& pacing);

// One attempt to post a message (no ticket id: it opens a ticket).
std::expected<MessageResponse, SendError> post_message(const Peer& peer, const std::optional<std::string>& ticket_id,
                                                       const std::string& token, const std::string& message,
                                                       const std::optional<std::string>& email);

// One message with its pacing, throttle waits and single retry.
std::expected<MessageResponse, std::string> send_message(const Peer& peer, const std::optional<std::string>& ticket_id,
                                                         const std::string& token, const std::string& message,
                                                         const std::optional<std::string>& email, ThrottleBudget& budget,
                                                         BurstLimiter& limiter);

// The widget token from the project's remote configuration.
std::expected<std::string, std::string> fetch_widget_token(const Peer& peer);

struct TicketDelivery {
    MessageResponse ticket;
    std::size_t delivered = 0;  // messages accepted, the opening one included
    std::size_t expected = 0;   // 1 + parts
    std::optional<std::string> note;  // the first diagnostics part that failed
};

// Opens a ticket with `message`, then sends each part as a follow-up on it,
// stopping at the first part that fails. A failure text when no ticket
// could be opened.
std::expected<TicketDelivery, std::string> send_report(const Peer& peer, const std::string& message,
                                                       const std::vector<std::string>& parts,
                                                       const std::optional<std::string>& email);

struct ReportFacts {
    std::string report_id;
    std::string description;  // may be empty
    std::string source;
    const nlohmann::json* summary = nullptr;  // the report summary
    std::size_t bytes = 0;
    std::size_t parts = 0;
    bool cut_short = false;
    std::optional<std::string> saved_path;
};
// The readable message that opens a report's ticket. Never fails.
std::string compose_report_message(const ReportFacts& facts);

// A report member as a person reads it: "unknown" for a missing member or
// null, a text as it is, any other value as compact JSON.
std::string field_text(const nlohmann::json& report, const char* field);

// The description (or the one-press default) and the diagnostics section
// read from the collected report: versions, health, daemon, accessibility,
// sign-in, counts, the recent inline rounds, the last error, and where the
// full report follows. Every missing or oddly typed member has its
// fallback; it never fails.
std::string diagnostics_section(const std::string& report_id, const std::string& description,
                                const std::string& source, const nlohmann::json& report, std::uint64_t parts,
                                std::uint64_t json_bytes, bool cut_short,
                                const std::optional<std::string>& local_copy_path);

// The most parts a report is sent in.
inline constexpr std::uint64_t kMaxReportParts = 64;

}  // namespace tarnwick::gui::support
