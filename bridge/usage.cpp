#include "bridge/usage.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/unicode.h"
#include "bridge/daemon_client.h"
#include "bridge/http.h"
#include "bridge/log.h"
#include "bridge/numbers.h"
#include "core/account/auth.h"
#include "core/settings/config.h"
#include "base/fs.h"
#include "core/api/rewrite_requests.h"

namespace tarnwick::bridge {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {


}  // namespace

std::optional<AnalyticsChannel> analytics_channel_from_settings(const fs::path& config_file) {
    auto c = config::analytics_capture(config_file);
    if (!c) return std::nullopt;
    return AnalyticsChannel{c->capture_url, c->project_key};
}

std::optional<std::string> session_user_id(const fs::path& session_file) {
    const auto session = auth::parse_session_json(session_file);
    if (!session || session->user_id.empty()) return std::nullopt;
    return session->user_id;
}

struct UsageReporter::Shared {
    std::shared_ptr<DaemonClient> daemon;
    fs::path session_file;
    std::optional<AnalyticsChannel> analytics;
    std::chrono::milliseconds heartbeat_period;
    std::chrono::milliseconds count_hold_limit;

    // The sender thread and its queue: analytics posts and usage counts, one
    // after another.
    struct Job {
        bool analytics = false;
        std::function<void()> run;
        // Usage counts only: sent once no tool call is being answered, or
        // from this moment on.
        std::chrono::steady_clock::time_point hold_until{};
    };
    Mutex send_mutex;
    CondVar send_cv;
    std::deque<Job> jobs GUARDED_BY(send_mutex);
    bool sending GUARDED_BY(send_mutex) = false;
    std::size_t answering GUARDED_BY(send_mutex) = 0;
    bool send_stopping GUARDED_BY(send_mutex) = false;
    // Started under send_mutex; joined once send_stopping is set.
    std::thread sender;
    std::thread heartbeat;

    Mutex heartbeat_mutex;
    CondVar heartbeat_cv;
    json heartbeat_body GUARDED_BY(heartbeat_mutex);
    bool heartbeat_started GUARDED_BY(heartbeat_mutex) = false;
    bool stopping GUARDED_BY(heartbeat_mutex) = false;
    std::atomic<int> heartbeat_threads{0};
};

UsageReporter::UsageReporter(std::shared_ptr<DaemonClient> daemon, fs::path session_file,
                             std::optional<AnalyticsChannel> analytics, std::chrono::milliseconds heartbeat_period,
                             std::chrono::milliseconds count_hold_limit)
    : shared_(std::make_shared<Shared>()) {
    shared_->count_hold_limit = count_hold_limit;
    shared_->daemon = std::move(daemon);
    shared_->session_file = std::move(session_file);
    shared_->analytics = std::move(analytics);
    shared_->heartbeat_period = heartbeat_period;
}

namespace {

// The next job the sender may run now: the first analytics post, or the
// first usage count whose hold is over. Nothing (and, in `wake`, when to
// look again) when only held counts wait.
std::optional<std::size_t> next_job(const UsageReporter::Shared& s,
                                    std::optional<std::chrono::steady_clock::time_point>& wake) REQUIRES(s.send_mutex) {
    const auto now = std::chrono::steady_clock::now();
    wake.reset();
    for (std::size_t i = 0; i < s.jobs.size(); ++i) {
        const auto& j = s.jobs[i];
        if (j.analytics || s.answering == 0 || j.hold_until <= now) return i;
        if (!wake || j.hold_until < *wake) wake = j.hold_until;
    }
    return std::nullopt;
}

// Queues a job for the sender thread, starting the thread with the first.
void enqueue(UsageReporter::Shared& s, bool analytics, std::function<void()> run) {
    MutexLock lock(s.send_mutex);
    if (s.send_stopping) return;
    if (!s.sender.joinable()) {
        try {
            s.sender = std::thread([&s] {
                MutexLock lock(s.send_mutex);
                for (;;) {
                    if (s.send_stopping) return;
                    std::optional<std::chrono::steady_clock::time_point> wake;
                    const auto at = next_job(s, wake);
                    if (!at) {
                        if (wake) s.send_cv.wait_until(s.send_mutex, *wake);
                        else s.send_cv.wait(s.send_mutex);
                        continue;
                    }
                    auto job = std::move(s.jobs[*at]);
                    s.jobs.erase(s.jobs.begin() + static_cast<std::ptrdiff_t>(*at));
                    s.sending = true;
                    lock.unlock();
                    job.run();
                    lock.lock();
                    s.sending = false;
                    s.send_cv.notify_all();
                }
            });
        } catch (const std::system_error& e) {
            log_line(std::string("usage sender thread failed to start: ") + e.what());
            return;
        }
    }
    s.jobs.push_back({analytics, std::move(run), std::chrono::steady_clock::now() + s.count_hold_limit});
    s.send_cv.notify_all();
}

}  // namespace

UsageReporter::~UsageReporter() {
    {
        MutexLock lock(shared_->heartbeat_mutex);
        shared_->stopping = true;
    }
    shared_->heartbeat_cv.notify_all();
    {
        MutexLock lock(shared_->send_mutex);
        shared_->send_stopping = true;
        shared_->jobs.clear();
    }
    shared_->send_cv.notify_all();
    if (shared_->heartbeat.joinable()) shared_->heartbeat.join();
    if (shared_->sender.joinable()) shared_->sender.join();
}

void UsageReporter::track_event(const std::string& name, json properties) {
    if (!shared_->analytics) return;
    const auto user = session_user_id(shared_->session_file);
    if (!user) return;
    if (!properties.is_object()) properties = json::object();
    properties["app_version"] = kAppVersion;
    properties["os"] = "linux";
    properties["source"] = "mcp_shim";
    json body = {{"api_key", shared_->analytics->project_key},
                 {"event", name},
                 {"distinct_id", *user},
                 {"properties", std::move(properties)}};

    HttpRequest req;
    req.method = "POST";
    req.url = shared_->analytics->capture_url;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    req.timeout = std::chrono::seconds(5);

    enqueue(*shared_, true, [req = std::move(req)] {
        if (auto res = http_send(req); !res) log_line("analytics post failed: " + res.error().message());
    });
}

void UsageReporter::count_mcp_call() {
    enqueue(*shared_, false, [daemon = shared_->daemon] {
        (void)daemon->post_json(api::routes::post_stats_record, api::record_to_json(api::StatsRecordRequest{"mcp_call"}));
    });
}

void UsageReporter::answering_started() {
    MutexLock lock(shared_->send_mutex);
    ++shared_->answering;
}

void UsageReporter::answering_finished() {
    MutexLock lock(shared_->send_mutex);
    if (shared_->answering > 0 && --shared_->answering == 0) shared_->send_cv.notify_all();
}

void UsageReporter::start_heartbeat(const json& hello) {
    json body = {{"heartbeat", true},
                 {"name", hello.contains("name") ? hello["name"] : json()},
                 {"version", hello.contains("version") ? hello["version"] : json()}};
    MutexLock lock(shared_->heartbeat_mutex);
    shared_->heartbeat_body = std::move(body);
    if (shared_->heartbeat_started) return;
    shared_->heartbeat_started = true;
    shared_->heartbeat_threads.fetch_add(1);
    shared_->heartbeat = std::thread([s = shared_.get()] {
        MutexLock lock(s->heartbeat_mutex);
        for (;;) {
            if (s->heartbeat_cv.wait_for(s->heartbeat_mutex, s->heartbeat_period,
                                         [&]() REQUIRES(s->heartbeat_mutex) { return s->stopping; }))
                return;
            const json body = s->heartbeat_body;
            lock.unlock();
            (void)s->daemon->post_json(api::routes::post_mcp_client_hello, body);
            lock.lock();
        }
    });
}

void UsageReporter::wait_for_pending_sends(std::chrono::milliseconds limit) {
    auto& s = *shared_;
    MutexLock lock(s.send_mutex);
    s.send_cv.wait_for(s.send_mutex, limit, [&]() REQUIRES(s.send_mutex) { return !s.sending && s.jobs.empty(); });
}

int UsageReporter::heartbeat_threads_started() const { return shared_->heartbeat_threads.load(); }

}  // namespace tarnwick::bridge
