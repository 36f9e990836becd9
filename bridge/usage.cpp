#include "bridge/usage.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "bridge/daemon_client.h"
#include "bridge/http.h"
#include "bridge/log.h"
#include "bridge/text.h"

namespace tarnwick::bridge {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::string> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

}  // namespace

std::optional<AnalyticsChannel> analytics_channel_from_settings(const fs::path& data_folder) {
    // Test mode keeps product telemetry local, as in the daemon.
    if (const char* e2e = std::getenv("TARNWICK_E2E"); e2e && *e2e) return std::nullopt;
    const auto text = read_whole(data_folder / "config.toml");
    if (!text) return std::nullopt;
    toml::table t;
    try {
        t = toml::parse(*text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    if (const auto enabled = t["analytics_enabled"].value<bool>(); enabled && !*enabled) return std::nullopt;
    const std::string host = t["analytics_host"].value_or(std::string());
    const std::string key = t["analytics_project_key"].value_or(std::string());
    if (trim_white_space(host).empty() || key.empty()) return std::nullopt;
    std::string base(trim_white_space(host));
    if (base.find("://") == std::string::npos) base = "https://" + base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return AnalyticsChannel{base + "/capture/", key};
}

std::optional<std::string> session_user_id(const fs::path& session_file) {
    const auto text = read_whole(session_file);
    if (!text) return std::nullopt;
    // A key given twice in one object makes the file unreadable.
    std::vector<std::set<std::string>> seen;
    bool duplicate = false;
    const json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: seen.emplace_back(); break;
            case json::parse_event_t::object_end: seen.pop_back(); break;
            case json::parse_event_t::key:
                if (!seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
                break;
            default: break;
        }
        return true;
    };
    const json v = json::parse(*text, cb, false);
    if (v.is_discarded() || duplicate || !v.is_object()) return std::nullopt;
    const auto is_text = [&](const char* k) { return v.contains(k) && v[k].is_string(); };
    if (!is_text("access_token") || !is_text("refresh_token") || !is_text("user_id")) return std::nullopt;
    if (!v.contains("expires_at") || !v["expires_at"].is_number_integer()) return std::nullopt;
    if (v["expires_at"].is_number_unsigned() &&
        v["expires_at"].get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    if (v.contains("email") && !v["email"].is_string() && !v["email"].is_null()) return std::nullopt;
    if (!v.contains("auth_kind")) return std::nullopt;
    const json& kind = v["auth_kind"];
    const bool kind_ok = (kind.is_string() && kind == "better_auth") ||
                         (kind.is_object() && kind.size() == 1 && kind.contains("better_auth") &&
                          kind["better_auth"].is_null());
    if (!kind_ok) return std::nullopt;
    std::string user = v["user_id"].get<std::string>();
    if (user.empty()) return std::nullopt;
    return user;
}

struct UsageReporter::Shared {
    std::shared_ptr<DaemonClient> daemon;
    fs::path session_file;
    std::optional<AnalyticsChannel> analytics;
    std::chrono::milliseconds heartbeat_period;

    std::mutex pending_mutex;
    std::vector<std::shared_ptr<std::atomic<bool>>> pending;  // done flags of analytics senders

    std::mutex heartbeat_mutex;
    std::condition_variable heartbeat_cv;
    json heartbeat_body;
    bool heartbeat_started = false;
    bool stopping = false;
    std::atomic<int> heartbeat_threads{0};
};

UsageReporter::UsageReporter(std::shared_ptr<DaemonClient> daemon, fs::path session_file,
                             std::optional<AnalyticsChannel> analytics, std::chrono::milliseconds heartbeat_period)
    : shared_(std::make_shared<Shared>()) {
    shared_->daemon = std::move(daemon);
    shared_->session_file = std::move(session_file);
    shared_->analytics = std::move(analytics);
    shared_->heartbeat_period = heartbeat_period;
}

UsageReporter::~UsageReporter() {
    {
        std::lock_guard lock(shared_->heartbeat_mutex);
        shared_->stopping = true;
    }
    shared_->heartbeat_cv.notify_all();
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

    auto done = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(shared_->pending_mutex);
        std::erase_if(shared_->pending, [](const auto& d) { return d->load(); });
        shared_->pending.push_back(done);
    }
    std::thread([req = std::move(req), done] {
        if (auto res = http_send(req); !res) log_line("analytics post failed: " + res.error());
        done->store(true);
    }).detach();
}

void UsageReporter::count_mcp_call() {
    std::thread([daemon = shared_->daemon] {
        (void)daemon->post_json("/stats/record", json{{"kind", "mcp_call"}});
    }).detach();
}

void UsageReporter::start_heartbeat(const json& hello) {
    json body = {{"heartbeat", true},
                 {"name", hello.contains("name") ? hello["name"] : json()},
                 {"version", hello.contains("version") ? hello["version"] : json()}};
    std::lock_guard lock(shared_->heartbeat_mutex);
    shared_->heartbeat_body = std::move(body);
    if (shared_->heartbeat_started) return;
    shared_->heartbeat_started = true;
    shared_->heartbeat_threads.fetch_add(1);
    std::thread([s = shared_] {
        std::unique_lock lock(s->heartbeat_mutex);
        for (;;) {
            if (s->heartbeat_cv.wait_for(lock, s->heartbeat_period, [&] { return s->stopping; })) return;
            const json body = s->heartbeat_body;
            lock.unlock();
            (void)s->daemon->post_json("/mcp/client-hello", body);
            lock.lock();
        }
    }).detach();
}

void UsageReporter::wait_for_pending_sends(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        bool running = false;
        {
            std::lock_guard lock(shared_->pending_mutex);
            for (const auto& d : shared_->pending) running = running || !d->load();
        }
        if (!running) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int UsageReporter::heartbeat_threads_started() const { return shared_->heartbeat_threads.load(); }

}  // namespace tarnwick::bridge
