#include "gui/handlers/messages.h"

#include <chrono>

#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"

namespace tarnwick::gui::messages {

std::optional<nlohmann::ordered_json> build_message(const std::string& raw, const std::optional<std::string>& source,
                                                    const std::optional<MessageCta>& cta,
                                                    const std::optional<MessageTags>& tags) {
    const std::string text(text::trim_ws(raw));
    if (text.empty()) return std::nullopt;
    auto id = new_uuid_v4();
    if (!id) return std::nullopt;
    nlohmann::ordered_json m;
    m["id"] = *id;
    m["text"] = text;
    m["source"] = source ? nlohmann::ordered_json(*source) : nullptr;
    m["createdAt"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (cta) {
        nlohmann::ordered_json c;
        c["label"] = cta->label;
        if (cta->tutorial) c["tutorial"] = *cta->tutorial;
        if (cta->page) c["page"] = *cta->page;
        if (cta->action) c["action"] = *cta->action;
        m["cta"] = c;
    }
    if (tags) {
        nlohmann::ordered_json t = nlohmann::ordered_json::object();
        if (tags->feature_slug) t["feature_slug"] = *tags->feature_slug;
        if (tags->tour_step) t["tour_step"] = *tags->tour_step;
        if (tags->tour_day) t["tour_day"] = *tags->tour_day;
        m["tags"] = t;
    }
    return m;
}

namespace {

const auto& messages_log() {
    static const auto l = log::get("tarnwick_lib::messages");
    return l;
}

// The event carries the members in their order, as JSON text parsed back.
std::optional<nlohmann::json> payload_of(const std::optional<nlohmann::ordered_json>& m) {
    if (!m) return std::nullopt;
    try {
        return nlohmann::json::parse(m->dump());
    } catch (const std::exception& e) {
        messages_log().warn("messages: message could not be written: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace

void emit_message(HostServices* host, const std::string& text, const std::optional<std::string>& source,
                  const std::optional<MessageCta>& cta, const std::optional<MessageTags>& tags) {
    auto p = payload_of(build_message(text, source, cta, tags));
    if (p && host) host->emit(kMessageEvent, *p);
}

MessageHub::MessageHub(HostServices* host, Limits limits, Clock clock)
    : host_(host), limits_(limits), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point MessageHub::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool MessageHub::can_show() const { return host_ != nullptr && host_->listening(kMessageEvent); }

bool MessageHub::showable(const std::optional<std::string>& window) const {
    if (!window) return can_show();
    return host_ != nullptr && host_->listening_in(*window, kMessageEvent);
}

bool MessageHub::post(const std::string& text, const std::optional<std::string>& source,
                      const std::optional<MessageCta>& cta, const std::optional<MessageTags>& tags,
                      std::function<void()> shown) {
    return post_held(text, source, cta, tags, std::move(shown), std::nullopt);
}

bool MessageHub::post_to(const std::string& window, const std::string& text, const std::optional<std::string>& source) {
    return post_held(text, source, std::nullopt, std::nullopt, {}, window);
}

bool MessageHub::post_held(const std::string& text, const std::optional<std::string>& source,
                           const std::optional<MessageCta>& cta, const std::optional<MessageTags>& tags,
                           std::function<void()> shown, std::optional<std::string> window) {
    auto p = payload_of(build_message(text, source, cta, tags));
    if (!p) return false;
    {
        // Decided under the lock that `listening` takes, so a page that starts
        // listening now either gets this message from here or from the queue.
        MutexLock l(mu_);
        if (!showable(window)) {
            if (held_.size() >= limits_.max_held && !held_.empty()) {
                messages_log().info("messages: no window shows messages yet; the oldest waiting one is dropped");
                held_.pop_front();
            }
            held_.push_back({std::move(*p), now(), std::move(shown), std::move(window)});
            messages_log().debug("messages: no window shows messages yet; {} waiting", held_.size());
            return true;
        }
        host_->emit(kMessageEvent, *p);
    }
    if (shown) shown();
    return true;
}

void MessageHub::listening(const std::string& event) {
    if (event != kMessageEvent) return;
    std::vector<std::function<void()>> done;
    {
        MutexLock l(mu_);
        if (!can_show()) return;
        const auto t = now();
        std::size_t stale = 0, shown = 0;
        std::deque<Held> still;
        for (auto& h : held_) {
            if (t - h.at > limits_.max_age) {
                ++stale;
                continue;
            }
            // A message for one window keeps waiting for that window's page.
            if (!showable(h.window)) {
                still.push_back(std::move(h));
                continue;
            }
            host_->emit(kMessageEvent, h.payload);
            ++shown;
            if (h.shown) done.push_back(std::move(h.shown));
        }
        if (shown + stale > 0)
            messages_log().info("messages: {} waiting message(s) shown, {} too old to show", shown, stale);
        held_ = std::move(still);
    }
    for (auto& f : done) f();
}

std::size_t MessageHub::held() const {
    MutexLock l(mu_);
    return held_.size();
}

std::function<void(const std::string&)> health_notifier(std::shared_ptr<MessageHub> hub) {
    return [hub = std::move(hub)](const std::string& text) {
        if (hub) hub->post(text, std::string("health"));
    };
}

}  // namespace tarnwick::gui::messages
