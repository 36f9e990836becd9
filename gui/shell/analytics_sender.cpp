#include "gui/shell/analytics_sender.h"

#include "base/unicode.h"
#include "base/uuid.h"
#include "core/net/http.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::analytics_sender {

namespace {
constexpr std::size_t kMaxWaiting = 16;
constexpr std::size_t kMaxEventName = 200;
}  // namespace

Sender::Sender(std::function<std::optional<Endpoint>()> endpoint) : endpoint_(std::move(endpoint)) {}

Sender::~Sender() {
    {
        std::lock_guard l(q_->mu);
        q_->stopping = true;
        q_->jobs.clear();
    }
    q_->wake.notify_all();
    // A send in progress is not waited for: the thread ends after it.
    if (thread_.joinable()) thread_.detach();
}

void Sender::send(nlohmann::json event) {
    auto ep = endpoint_ ? endpoint_() : std::nullopt;
    if (!ep || !event.is_object()) return;
    event["api_key"] = ep->project_key;
    std::string body = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    {
        std::lock_guard l(q_->mu);
        if (q_->stopping || q_->jobs.size() + (q_->sending ? 1 : 0) >= kMaxWaiting) return;
        q_->jobs.emplace_back(std::move(*ep), std::move(body));
        if (!thread_.joinable()) thread_ = std::thread(run, q_);
    }
    q_->wake.notify_one();
}

bool Sender::drain(std::chrono::milliseconds limit) {
    std::unique_lock l(q_->mu);
    return q_->idle.wait_for(l, limit, [&] { return q_->jobs.empty() && !q_->sending; });
}

void Sender::run(std::shared_ptr<Queue> q) {
    std::unique_lock l(q->mu);
    for (;;) {
        q->wake.wait(l, [&] { return q->stopping || !q->jobs.empty(); });
        if (q->stopping) break;
        auto job = std::move(q->jobs.front());
        q->jobs.pop_front();
        q->sending = true;
        l.unlock();
        net::Request r;
        r.method = "POST";
        r.url = job.first.capture_url;
        r.headers = {{"Content-Type", "application/json"}};
        r.body = std::move(job.second);
        r.timeout = std::chrono::seconds(5);
        (void)net::perform(r);  // best effort: a lost event is not reported
        l.lock();
        q->sending = false;
        if (q->jobs.empty()) q->idle.notify_all();
    }
    q->sending = false;
    q->idle.notify_all();
}

nlohmann::json native_event(const std::string& name, const std::string& distinct_id, const nlohmann::json& base,
                            const nlohmann::json& properties) {
    nlohmann::json props = base.is_object() ? base : nlohmann::json::object();
    if (properties.is_object())
        for (const auto& [k, v] : properties.items()) props[k] = v;
    nlohmann::json e{{"event", name}, {"distinct_id", distinct_id}, {"properties", std::move(props)}};
    if (auto id = new_uuid_v4()) e["uuid"] = *id;
    return e;
}

void register_analytics_send(CommandTable& table, std::shared_ptr<Sender> sender) {
    register_command(table, "analytics_send", [sender](const nlohmann::json& a, CommandContext& c) -> Result<nlohmann::json> {
        auto event = TW_TRY(args::text(a, c, "event"));
        auto distinct = TW_TRY(args::text(a, c, "distinctId"));
        if (text::trim_ws(event).empty() || event.size() > kMaxEventName)
            return fail("analytics_send: the event name must be 1 to 200 bytes");
        if (text::trim_ws(distinct).empty()) return fail("analytics_send: the distinct id is empty");
        nlohmann::json props = nlohmann::json::object();
        if (a.is_object() && a.contains("properties") && !a["properties"].is_null()) {
            if (!a["properties"].is_object()) return fail("analytics_send: properties must be an object");
            props = a["properties"];
        }
        sender->send(native_event(event, distinct, nlohmann::json::object(), props));
        return nullptr;
    });
}

}  // namespace tarnwick::gui::analytics_sender
