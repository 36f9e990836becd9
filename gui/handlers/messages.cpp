#include "gui/handlers/messages.h"

#include <algorithm>
#include <chrono>
#include <utility>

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
    std::function<void()> load;
    bool now_shown = false;
    {
        // Decided under the lock that `listening` takes, so a page that starts
        // listening now either gets this message from here or from the queue.
        MutexLock l(mu_);
        const auto t = now();
        drop_stale(t);
        // The page every message is for as well, not listening: it is loaded.
        const bool also_waits = also_ && (!window || *window == *also_) && host_ != nullptr &&
                                !host_->listening_in(*also_, kMessageEvent);
        if (also_waits) load = load_also_;
        if (!showable(window)) {
            make_room_to_hold();
            held_.push_back({std::move(*p), t, std::move(shown), std::move(window), false, {}});
            messages_log().debug("messages: no window shows messages yet; {} waiting", held_.size());
        } else {
            host_->emit(kMessageEvent, *p);
            now_shown = true;
            if (also_waits) {
                // It waits for that page, and goes to no page it reached now.
                std::set<std::string> reached;
                for (const auto& page : pages_)
                    if (host_->listening_in(page, kMessageEvent)) reached.insert(page);
                make_room_to_hold();
                held_.push_back({std::move(*p), t, {}, *also_, false, std::move(reached)});
            }
        }
    }
    if (load) load();
    if (now_shown && shown) shown();
    return true;
}

void MessageHub::make_room_to_hold() {
    if (held_.size() >= limits_.max_held && !held_.empty()) {
        messages_log().info("messages: no window shows messages yet; the oldest waiting one is dropped");
        held_.pop_front();
    }
}

void MessageHub::also_for(const std::string& window, std::function<void()> load) {
    MutexLock l(mu_);
    also_ = window;
    load_also_ = std::move(load);
}

void MessageHub::drop_stale(std::chrono::steady_clock::time_point t) {
    const auto before = held_.size();
    std::erase_if(held_, [&](const Held& h) { return t - h.at > limits_.max_age; });
    if (held_.size() < before)
        messages_log().debug("messages: {} waiting message(s) too old to show any more", before - held_.size());
}

void MessageHub::listening(const std::string& window, const std::string& event) {
    if (event != kMessageEvent) return;
    std::vector<std::function<void()>> done;
    {
        MutexLock l(mu_);
        drop_stale(now());
        // The page may have stopped again before this came: what it would be
        // handed now would be lost, so it waits for the page's next start.
        if (host_ == nullptr || !host_->listening_in(window, event)) return;
        pages_.insert(window);
        std::size_t shown = 0;
        const auto hand = [&](Held& h, const std::string& page) {
            if (!h.reached.insert(page).second) return;  // this page had it
            host_->emit(kMessageEvent, h.payload, page);
            ++shown;
        };
        for (auto& h : held_) {
            if (h.released) {
                hand(h, window);
                continue;
            }
            // A message for one window keeps waiting for that window's page.
            if (h.window && *h.window != window) continue;
            h.released = true;
            hand(h, window);
            for (const auto& page : pages_)
                if (page != window && host_->listening_in(page, event)) hand(h, page);
            if (h.shown) done.push_back(std::exchange(h.shown, {}));
        }
        if (shown > 0) messages_log().info("messages: {} waiting message(s) shown, the page of {} listening", shown, window);
    }
    for (auto& f : done) f();
}

std::size_t MessageHub::held() const {
    MutexLock l(mu_);
    const auto t = now();
    return static_cast<std::size_t>(
        std::count_if(held_.begin(), held_.end(), [&](const Held& h) { return t - h.at <= limits_.max_age; }));
}

std::function<void(const std::string&)> health_notifier(std::shared_ptr<MessageHub> hub) {
    return [hub = std::move(hub)](const std::string& text) {
        if (hub) hub->post(text, std::string("health"));
    };
}

}  // namespace tarnwick::gui::messages
