// Product analytics of the desktop program and its pages: events go to the
// analytics service's capture endpoint ("<host>/capture/") with the project
// key. The address and the key are settings ("analytics_host",
// "analytics_project_key" in config.toml), empty by default: nothing is
// sent then, and nothing ever leaves the machine under an end-to-end test.
//
// The pages may not reach the network themselves (their content policy
// allows only the program's own origin), so their analytics client hands
// its events to the host with `analytics_send`, and the host posts them with
// the key it holds. Sends run on one sender thread; a full queue or a failed
// send drops the event without a trace.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/settings/config.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::analytics_sender {

// The capture address and project key (config::analytics_capture reads
// them from the settings).
using Endpoint = config::AnalyticsCapture;

class Sender {
public:
    // `endpoint` is asked once per event, so a changed setting applies to
    // the next event; nothing means analytics are off.
    explicit Sender(std::function<std::optional<Endpoint>()> endpoint);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Queues one event {event, distinct_id, properties, ...}; the key is
    // added here. Returns at once; dropped when analytics are off or 16
    // events are already waiting. Each send may take 5 s at most.
    void send(nlohmann::json event);

    // Whether events are sent at all now.
    bool enabled() const { return endpoint_ && endpoint_().has_value(); }

    // Waits until nothing is waiting or sending, at most `limit`.
    bool drain(std::chrono::milliseconds limit);

private:
    // Shared with the sender thread, which may outlive the sender by one
    // send at the end of the process.
    struct Queue {
        std::mutex mu;
        std::condition_variable wake, idle;
        std::deque<std::pair<Endpoint, std::string>> jobs;
        bool sending = false;
        bool stopping = false;
    };
    static void run(std::shared_ptr<Queue> q);

    std::function<std::optional<Endpoint>()> endpoint_;
    std::shared_ptr<Queue> q_ = std::make_shared<Queue>();
    std::thread thread_;
};

// One native event: {event, distinct_id, uuid, properties}.
nlohmann::json native_event(const std::string& name, const std::string& distinct_id, const nlohmann::json& base,
                            const nlohmann::json& properties);

// `analytics_send` {event: text, distinctId: text, properties?: object}:
// a page's event, posted for it. Answers null (also when analytics are off).
void register_analytics_send(CommandTable& table, std::shared_ptr<Sender> sender);

}  // namespace tarnwick::gui::analytics_sender
