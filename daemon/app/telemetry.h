// Product analytics events of the daemon: a real event client for the
// analytics service's capture endpoint ("<host>/i/v0/e/"), and the error
// telemetry output that turns warning and error log events into exception
// events.
//
// Nothing is sent unless an analytics host and project key are configured,
// and nothing ever leaves the machine in end-to-end test mode. Sends run on
// the client's own sender thread and never block or fail the caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::telemetry {

struct Settings {
    // Base address of the analytics service, e.g. "https://eu.example.com".
    // Empty: analytics off.
    std::string host;
    // The product's analytics project key. Empty: analytics off.
    std::string project_key;
    // Where the installation's anonymous id lives ("telemetry-id.txt").
    std::filesystem::path id_file;
    // Description of this operating system for exception events.
    std::string os;
    std::chrono::seconds timeout{30};
};

// Reads the optional keys "analytics_host" and "analytics_project_key" from
// the settings file; missing keys or an unreadable file give empty values.
std::pair<std::string, std::string> read_analytics_keys(const std::filesystem::path& config_file);

// "linux <kernel release>", or "linux" when it cannot be had.
std::string os_description();

using Properties = std::vector<std::pair<std::string, std::string>>;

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
    // Returns whether it is on.
    bool configure(Settings settings);
    bool enabled() const;

    // Sends one event in the background; returns at once. Nothing when off
    // or stopped; dropped when 16 events are already waiting or sending, so
    // a storm of warnings cannot pile up.
    void capture(std::string_view event, Properties properties);

    // Waits up to `limit` for the events waiting and sending, then gives up
    // on the rest. Returns true when none was left.
    bool drain(std::chrono::milliseconds limit);

    // Installs the log hook that sends warnings and errors as exception
    // events (only when the client is on). The hook holds the client weakly.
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

    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> queue_;
    bool sending_ = false;
    bool stopping_ = false;
    std::optional<Settings> settings_;
    std::string distinct_;
    std::thread sender_;
};

// The part of a log message that is safe to send: the fixed text before the
// first value (": ", " (", "=", a quote, a brace, a line break), at most 200
// bytes. Error details, paths, titles and captured text never leave the
// machine this way.
std::string scrub_message(std::string_view message);

// The anonymous installation id: read from `file`, or a new random UUID
// (version 4) written there when it is missing or empty.
std::string distinct_id(const std::filesystem::path& file);

// The JSON body of one capture request.
std::string event_body(std::string_view project_key, std::string_view event, std::string_view distinct,
                       const Properties& properties);

}  // namespace tarnwick::telemetry
