// Product analytics of the desktop program: `capture` wraps an event in its
// envelope and hands it to one owned sender thread, which posts it to the
// product's telemetry relay (when one is set) and then to the analytics
// service's own capture endpoint. An event that cannot be delivered now is
// kept in the outbox (analytics_outbox.h) and sent again after a later event
// got through; one that the service refuses (400, 413) is dropped.
//
// Nothing is sent while the settings name no analytics service and project
// key (read_analytics_settings), and nothing leaves the machine under an
// end-to-end test: there, events named "transcription..." go to an
// in-memory ring the test harness reads and the rest are dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "gui/shell/analytics_settings.h"

namespace tarnwick::net {
class Client;
}

namespace tarnwick::gui::analytics {

enum class SendOutcome { Sent, Rejected, Failed };

struct CaptureOptions {
    // The service's and relay's addresses and the project key, asked for
    // each event (a changed setting applies to the next one); nothing means
    // analytics are off.
    std::function<std::optional<AnalyticsSettings>()> settings;
    // The analytics data folder, which holds the outbox.
    std::function<std::filesystem::path()> data_dir;
    // The installation's distinct id.
    std::function<std::string()> distinct_id;
    // Properties of this launch that every event carries first (the
    // companion generation); an object, or anything else for none.
    std::function<nlohmann::json()> launch_properties;
    std::string app_version;
    bool e2e_mode = false;
    std::function<std::chrono::system_clock::time_point()> now;
    // Each request, relay and service alike.
    std::chrono::milliseconds request_timeout{5000};
    // Events waiting for the sender beyond this go to the outbox at once.
    std::size_t max_waiting = 64;
};

class Analytics {
public:
    explicit Analytics(CaptureOptions options);
    ~Analytics();
    Analytics(const Analytics&) = delete;
    Analytics& operator=(const Analytics&) = delete;

    // Records one event; returns at once, from any thread.
    void capture(const std::string& name, const nlohmann::json& properties);

    // Records one event and waits until it was delivered or refused, or, at
    // a failure or after `timeout`, kept in the outbox. For the exit path.
    void flush_with_timeout(const std::string& name, const nlohmann::json& properties,
                            std::chrono::milliseconds timeout);

    // Hands over an envelope built elsewhere (a page's own event); the
    // project key is added here. Returns at once.
    void enqueue(nlohmann::json envelope);

    // {api_key, event, distinct_id, uuid, properties}: the launch
    // properties, then the caller's (when an object), then app_version and
    // os; nothing while analytics are off.
    std::optional<nlohmann::json> build_event(const std::string& name, const nlohmann::json& properties) const;

    // One delivery attempt over the endpoints (relay, then service).
    SendOutcome send_event(const nlohmann::json& envelope) const;

    // Whether events are sent at all now.
    bool enabled() const;
    std::filesystem::path outbox_path() const;

    // Waits until no event is waiting or being sent, at most `limit`.
    bool wait_idle(std::chrono::milliseconds limit);

    // Ends the sender within about a second: a send under way is cut off,
    // and every event not delivered is kept in the outbox. Idempotent.
    void stop();

    // Test mode: the recorded "transcription..." events, oldest first (at
    // most 256; each {..properties, seq, event, t_ms}).
    std::vector<nlohmann::json> e2e_records() const;

private:
    struct Job {
        nlohmann::json envelope;
        std::chrono::system_clock::time_point captured;
    };
    void run();
    void deliver(const Job& job);
    void queue_event(const nlohmann::json& envelope, std::chrono::system_clock::time_point captured);
    void drain_outbox();
    void record_e2e_event(const std::string& name, const nlohmann::json& properties);
    SendOutcome send_until(const nlohmann::json& envelope, std::optional<std::chrono::steady_clock::time_point> deadline) const;
    std::chrono::system_clock::time_point now() const;

    CaptureOptions opt_;
    std::shared_ptr<net::Client> client_;

    Mutex mu_;
    CondVar wake_, idle_;
    std::deque<Job> jobs_ GUARDED_BY(mu_);
    bool sending_ GUARDED_BY(mu_) = false;
    bool stopping_ GUARDED_BY(mu_) = false;
    std::atomic<bool> cancel_{false};
    std::thread thread_;

    // Held around every read-modify-write of the outbox file.
    Mutex outbox_mu_;
    // The outbox may hold events: set at start and after every append.
    std::atomic<bool> outbox_may_hold_{true};
    std::atomic<bool> draining_{false};

    mutable Mutex ring_mu_;
    std::deque<nlohmann::json> ring_ GUARDED_BY(ring_mu_);
    std::uint64_t ring_seq_ GUARDED_BY(ring_mu_) = 0;
};

// A capture function over `analytics` for the modules that take one; it
// keeps the service alive for as long as a holder needs it.
std::function<void(const std::string&, const nlohmann::json&)> capture_function(std::shared_ptr<Analytics> analytics);

}  // namespace tarnwick::gui::analytics
