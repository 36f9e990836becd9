// Product analytics events of the daemon: the client that posts events to
// the analytics service's capture endpoint ("<host>/i/v0/e/") under the
// installation's anonymous id, and the error output that turns error log
// events into exception events.
//
// Nothing is sent unless an analytics host and project key are configured,
// and nothing ever leaves the machine in end-to-end test mode. Sends run on
// the client's own sender thread and never block or fail the caller; a
// failed send is dropped without a trace. Exception events carry only the
// fixed text of a log message, with secrets masked, never its values.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/mutex.h"

namespace tarnwick::telemetry {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct Settings {
    // Base address of the analytics service, e.g. "https://eu.example.com".
    // Empty: analytics off.
    std::string host;
    // The product's analytics project key. Empty: analytics off.
    std::string project_key;
    // Where the installation's anonymous id lives ("telemetry-id.txt"),
    // shared with the desktop program.
    std::filesystem::path id_file;
    // Description of this operating system, sent with every event as "os".
    std::string os;
    std::chrono::seconds timeout{30};
    // The monotonic clock of the id cache and of the exception repeat
    // window; empty: the steady clock.
    SteadyClock clock;
};

// Reads the optional keys "analytics_host" and "analytics_project_key" from
// the settings file; missing keys or an unreadable file give empty values.
std::pair<std::string, std::string> read_analytics_keys(const std::filesystem::path& config_file);

// "linux <kernel release>", or "linux" when it cannot be had.
std::string os_description();

// Property values are always sent as JSON strings.
using Properties = std::vector<std::pair<std::string, std::string>>;

// How long a read id is reused before the file is read again, and how long
// an error from one place stays reported.
inline constexpr std::chrono::seconds kIdRefresh{60};
inline constexpr std::chrono::seconds kExceptionRepeat{30};

// The event client, made by the daemon's entry and handed to what sends
// events. Its sender thread starts with the first event and is joined by
// `stop` (or the destructor).
class Client : public std::enable_shared_from_this<Client> {
public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // Turns the client on with `settings` (off when host or key is empty).
    // The id file is not touched here. Returns whether it is on.
    bool configure(Settings settings);
    bool enabled() const;

    // Sends one event in the background; returns at once. Nothing when off
    // or stopped; dropped when 16 events are already waiting or sending, so
    // a dead service or a storm of errors cannot pile up.
    void capture(std::string_view event, const Properties& properties);

    // The id events are sent under: the cached one while it is younger than
    // a minute, else the trimmed text of the id file, else a new
    // "anon-<uuid v4>" written there (a failed write is ignored).
    std::string distinct_id();

    // One warning or error log event: sent as an "$exception" event unless it comes
    // from the send path itself or the same place was reported less than
    // 30 s ago. The place is the target and `source` (the "path:line" that
    // logged), or the target and the fixed message text when the source is
    // unknown (empty).
    void report_error(std::string_view target, std::string_view message, std::string_view source = {});

    // Waits up to `limit` for the events waiting and sending, then gives up
    // on the rest. Returns true when none was left.
    bool drain(std::chrono::milliseconds limit);
    // The exit's drain: waits up to `limit` like `drain`, then gives up the
    // send still running (it ends at its transfer's next check, within about
    // a second) and stops. Returns true when nothing was left.
    bool drain_and_stop(std::chrono::milliseconds limit);

    // Installs the log hook that reports warning and error events through
    // `report_error` (only when the client is on). The hook holds the
    // client weakly.
    void install_error_output();

    // Drops what still waits and joins the sender thread (a send in
    // progress ends first, within its time-out); later events are dropped.
    void stop();

private:
    struct Job {
        Settings settings;
        std::string body;
    };
    void run();
    void enqueue(std::string_view event, nlohmann::json properties);
    std::chrono::steady_clock::time_point now() const;

    // Lock order: mu_ before id_mu_; fingerprints_mu_ alone.
    mutable Mutex mu_;
    CondVar wake_;
    CondVar idle_;
    std::deque<Job> queue_ GUARDED_BY(mu_);
    bool sending_ GUARDED_BY(mu_) = false;
    bool stopping_ GUARDED_BY(mu_) = false;
    // Set once the exit's drain is over: the running send ends.
    std::atomic<bool> abandon_{false};
    std::optional<Settings> settings_ GUARDED_BY(mu_);
    // Started under mu_; joined by stop() once stopping_ is set.
    std::thread sender_;

    SharedMutex id_mu_ ACQUIRED_AFTER(mu_);
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> id_cache_ GUARDED_BY(id_mu_);

    Mutex fingerprints_mu_;
    std::map<std::string, std::chrono::steady_clock::time_point> fingerprints_ GUARDED_BY(fingerprints_mu_);
};

// The part of a log message that is safe to send: the fixed text before the
// first value (": ", " (", "=", a quote, a brace, a line break), at most 200
// bytes. Error details, paths, titles and captured text never leave the
// machine this way.
std::string scrub_message(std::string_view message);

// The JSON body of one capture request: "api_key", "event", "$distinct_id",
// "properties" (the given ones, then "app_version", "os" and the library's
// own "$lib..." members, a later key replacing an earlier one) and
// "timestamp" null, in this order.
std::string event_body(std::string_view project_key, std::string_view event, std::string_view distinct,
                       const nlohmann::json& properties, std::string_view os);

}  // namespace tarnwick::telemetry
