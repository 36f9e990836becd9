#include "gui/shell/analytics_capture.h"

#include <set>

#include "base/log.h"
#include "base/uuid.h"
#include "core/net/http.h"
#include "gui/shell/analytics_outbox.h"

namespace tarnwick::gui::analytics {

using nlohmann::json;
using steady = std::chrono::steady_clock;

namespace {

const log::Logger& analytics_log() {
    static const auto l = log::get("tarnwick_lib::analytics");
    return l;
}

constexpr std::size_t kRingSize = 256;

std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

Analytics::Analytics(CaptureOptions options) : opt_(std::move(options)) {
    if (auto c = net::Client::create()) client_ = *c;
}

Analytics::~Analytics() { stop(); }

std::chrono::system_clock::time_point Analytics::now() const {
    return opt_.now ? opt_.now() : std::chrono::system_clock::now();
}

bool Analytics::enabled() const { return !opt_.e2e_mode && opt_.settings && opt_.settings().has_value(); }

std::filesystem::path Analytics::outbox_path() const {
    return (opt_.data_dir ? opt_.data_dir() : std::filesystem::path(".")) / kOutboxFile;
}

std::optional<json> Analytics::build_event(const std::string& name, const json& properties) const {
    auto settings = opt_.settings ? opt_.settings() : std::nullopt;
    if (!settings) return std::nullopt;
    json props = json::object();
    if (opt_.launch_properties)
        if (auto launch = opt_.launch_properties(); launch.is_object()) props = std::move(launch);
    if (properties.is_object())
        for (const auto& [k, v] : properties.items()) props[k] = v;
    props["app_version"] = opt_.app_version;
    props["os"] = "linux";
    json e = json::object();
    e["api_key"] = settings->project_key;
    e["event"] = name;
    e["distinct_id"] = opt_.distinct_id ? opt_.distinct_id() : std::string();
    // The system's random source failing is the one case without an id;
    // the service then makes one of its own.
    if (auto id = new_uuid_v4()) e["uuid"] = *id;
    e["properties"] = std::move(props);
    return e;
}

SendOutcome Analytics::send_event(const json& envelope) const { return send_until(envelope, std::nullopt); }

SendOutcome Analytics::send_until(const json& envelope, std::optional<steady::time_point> deadline) const {
    auto settings = opt_.settings ? opt_.settings() : std::nullopt;
    if (!settings) return SendOutcome::Failed;
    std::vector<std::pair<std::string, std::string>> attempts;
    if (!settings->relay_base.empty()) attempts.emplace_back(settings->relay_base + "/capture/", compact(envelope));
    json direct = envelope;
    if (direct.is_object() && direct.contains("properties") && direct["properties"].is_object())
        direct["properties"]["telemetry_route"] = "direct";
    attempts.emplace_back(settings->service_base + "/capture/", compact(direct));

    SendOutcome last = SendOutcome::Failed;
    for (auto& [url, body] : attempts) {
        auto timeout = opt_.request_timeout;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - steady::now());
            if (left <= std::chrono::milliseconds(0)) return SendOutcome::Failed;
            timeout = std::min(timeout, left);
        }
        net::Request r;
        r.method = "POST";
        r.url = url;
        r.headers = {{"Content-Type", "application/json"}};
        r.body = std::move(body);
        r.timeout = timeout;
        r.cancelled = [this] { return cancel_.load(); };
        const net::Reply reply = client_ ? client_->perform(r) : net::perform(r);
        if (reply.ok() && reply.status >= 200 && reply.status <= 299) return SendOutcome::Sent;
        if (reply.ok()) {
            last = reply.status == 400 || reply.status == 413 ? SendOutcome::Rejected : SendOutcome::Failed;
            analytics_log().debug("analytics: {} answered {}", url, reply.status);
        } else {
            last = SendOutcome::Failed;
            analytics_log().debug("analytics: {} failed: {}", url, reply.error);
        }
    }
    return last;
}

void Analytics::capture(const std::string& name, const json& properties) {
    if (opt_.e2e_mode) {
        record_e2e_event(name, properties);
        return;
    }
    auto envelope = build_event(name, properties);
    if (!envelope) return;
    enqueue(std::move(*envelope));
}

void Analytics::enqueue(json envelope) {
    if (opt_.e2e_mode || !envelope.is_object()) return;
    auto settings = opt_.settings ? opt_.settings() : std::nullopt;
    if (!settings) return;
    envelope["api_key"] = settings->project_key;
    Job job{std::move(envelope), now()};
    {
        MutexLock l(mu_);
        if (!stopping_ && jobs_.size() < opt_.max_waiting) {
            jobs_.push_back(std::move(job));
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
            wake_.notify_one();
            return;
        }
    }
    // Stopped, or too many waiting: kept for a later run's send.
    queue_event(job.envelope, job.captured);
}

void Analytics::flush_with_timeout(const std::string& name, const json& properties, std::chrono::milliseconds timeout) {
    if (opt_.e2e_mode) {
        record_e2e_event(name, properties);
        return;
    }
    auto envelope = build_event(name, properties);
    if (!envelope) return;
    const auto captured = now();
    const auto started = steady::now();
    const auto outcome = send_until(*envelope, started + timeout);
    if (outcome != SendOutcome::Failed) return;
    if (steady::now() - started >= timeout)
        analytics_log().debug("analytics: flush capture timed out after {} ms", timeout.count());
    queue_event(*envelope, captured);
}

void Analytics::run() {
    MutexLock l(mu_);
    for (;;) {
        wake_.wait(mu_, [&]() REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
        if (stopping_) break;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        sending_ = true;
        l.unlock();
        deliver(job);
        l.lock();
        sending_ = false;
        if (jobs_.empty()) idle_.notify_all();
    }
    sending_ = false;
    idle_.notify_all();
}

void Analytics::deliver(const Job& job) {
    switch (send_event(job.envelope)) {
        case SendOutcome::Failed: queue_event(job.envelope, job.captured); break;
        case SendOutcome::Rejected: break;
        case SendOutcome::Sent:
            if (outbox_may_hold_.load() && !draining_.exchange(true)) drain_outbox();
            break;
    }
}

void Analytics::queue_event(const json& envelope, std::chrono::system_clock::time_point captured) {
    const auto file = outbox_path();
    MutexLock l(outbox_mu_);
    auto events = read_outbox(file, now());
    if (!append_bounded(events, queued_copy(envelope, captured))) {
        analytics_log().debug("telemetry outbox: an event too large to keep was dropped");
        return;
    }
    if (auto w = write_outbox(file, events); !w) {
        analytics_log().debug("telemetry outbox write failed: {}", w.error().to_string());
        return;
    }
    outbox_may_hold_ = true;
}

void Analytics::drain_outbox() {
    const auto file = outbox_path();
    std::vector<json> snapshot;
    {
        MutexLock l(outbox_mu_);
        snapshot = read_outbox(file, now());
    }
    std::set<std::string> finished;
    for (const auto& e : snapshot) {
        const auto outcome = send_event(e);
        if (outcome == SendOutcome::Failed) break;
        if (e.contains("uuid") && e["uuid"].is_string()) finished.insert(e["uuid"].get<std::string>());
    }
    {
        MutexLock l(outbox_mu_);
        // Read afresh: events queued during the pass stay.
        auto current = read_outbox(file, now());
        std::vector<json> remaining;
        for (auto& e : current)
            if (!finished.contains(e["uuid"].get<std::string>())) remaining.push_back(std::move(e));
        if (auto w = write_outbox(file, remaining); !w)
            analytics_log().debug("telemetry outbox rewrite failed: {}", w.error().to_string());
        else
            outbox_may_hold_ = !remaining.empty();
    }
    draining_ = false;
}

bool Analytics::wait_idle(std::chrono::milliseconds limit) {
    MutexLock l(mu_);
    return idle_.wait_for(mu_, limit, [&]() REQUIRES(mu_) { return jobs_.empty() && !sending_; });
}

void Analytics::stop() {
    std::deque<Job> left;
    {
        MutexLock l(mu_);
        stopping_ = true;
        left.swap(jobs_);
    }
    cancel_ = true;
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (const auto& job : left) queue_event(job.envelope, job.captured);
}

void Analytics::record_e2e_event(const std::string& name, const json& properties) {
    if (!name.starts_with("transcription")) return;
    json record = properties.is_object() ? properties : json::object();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
    MutexLock l(ring_mu_);
    record["seq"] = ++ring_seq_;
    record["event"] = name;
    record["t_ms"] = ms < 0 ? 0 : ms;
    if (ring_.size() >= kRingSize) ring_.pop_front();
    ring_.push_back(std::move(record));
}

std::vector<json> Analytics::e2e_records() const {
    MutexLock l(ring_mu_);
    return {ring_.begin(), ring_.end()};
}

std::function<void(const std::string&, const json&)> capture_function(std::shared_ptr<Analytics> analytics) {
    return [analytics = std::move(analytics)](const std::string& name, const json& props) {
        if (analytics) analytics->capture(name, props);
    };
}

}  // namespace tarnwick::gui::analytics
