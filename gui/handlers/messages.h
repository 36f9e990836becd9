// In-app messages: short texts (with an optional call to action and tags)
// pushed to the pages as "tarnwick:message"; the page decides where to show
// them. A message waits in the hub until a window's page listens to them,
// so that nothing is spent on a program that has no window to show it in;
// one that waited goes to each page that listens within its holding time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::messages {

struct MessageCta {
    std::string label;
    std::optional<std::string> tutorial, page, action;  // action: "install_update"
};

struct MessageTags {
    std::optional<std::string> feature_slug, tour_step;
    std::optional<std::int64_t> tour_day;
};

// The payload {id, text, source, createdAt, cta?, tags?}; nothing for a
// blank text or when no random id can be made.
std::optional<nlohmann::ordered_json> build_message(const std::string& text, const std::optional<std::string>& source,
                                                    const std::optional<MessageCta>& cta,
                                                    const std::optional<MessageTags>& tags);

inline constexpr const char* kMessageEvent = "tarnwick:message";

// Builds and emits the message to every window at once, whether or not a
// page listens (the test-control harness speaks to the pages this way).
void emit_message(HostServices* host, const std::string& text, const std::optional<std::string>& source,
                  const std::optional<MessageCta>& cta = std::nullopt,
                  const std::optional<MessageTags>& tags = std::nullopt);

// What waits is bounded: the oldest message gives way to a new one beyond
// `max_held`, and a message older than `max_age` is no longer shown (its
// holding time).
struct MessageLimits {
    std::size_t max_held = 20;
    std::chrono::seconds max_age = std::chrono::hours(6);
};

// The program's in-app messages: each goes to the pages at once when one of
// them listens to "tarnwick:message". Otherwise it waits here until one
// does, and from then on reaches every page that listens within its holding
// time, each page once (pages load at their own pace: the first to listen
// does not take it from the others).
class MessageHub {
public:
    using Limits = MessageLimits;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit MessageHub(HostServices* host, Limits limits = {}, Clock clock = {});

    // Shows the message, or holds it. `shown` runs once the message has been
    // handed to a page (the first), never for one that was given up. False
    // for a message with nothing to say.
    bool post(const std::string& text, const std::optional<std::string>& source,
              const std::optional<MessageCta>& cta = std::nullopt, const std::optional<MessageTags>& tags = std::nullopt,
              std::function<void()> shown = {});
    // As `post`, for a message meant for the page of the window `window`:
    // it waits until that page listens, however many other pages already
    // do, and then goes to the pages as every message does.
    bool post_to(const std::string& window, const std::string& text, const std::optional<std::string>& source);
    // Every message is for the page of `window` as well, a page loaded only
    // when the user first reaches for it: while that page does not listen,
    // each message waits for it (as one posted to it does) besides going to
    // the pages that listen, and `load` is called to load the page.
    void also_for(const std::string& window, std::function<void()> load);
    // Whether a page shows messages now: senders that would spend something
    // on a message (the daemon's nudges, marked seen when claimed) wait for it.
    bool can_show() const;
    // The page of the window `window` started listening to `event`: hands it
    // what waited for it and it has not had yet.
    void listening(const std::string& window, const std::string& event);
    // The messages kept for pages still to come, within their holding time.
    std::size_t held() const;

private:
    struct Held {
        nlohmann::json payload;
        std::chrono::steady_clock::time_point at;
        std::function<void()> shown;
        std::optional<std::string> window;
        // Handed out: the page it waited for (any, or its window's) listened.
        bool released = false;
        // The pages it was handed to, each once.
        std::set<std::string> reached;
    };
    std::chrono::steady_clock::time_point now() const;
    void drop_stale(std::chrono::steady_clock::time_point t) REQUIRES(mu_);
    // The oldest held message gives way when the hub holds its most.
    void make_room_to_hold() REQUIRES(mu_);
    bool showable(const std::optional<std::string>& window) const;
    bool post_held(const std::string& text, const std::optional<std::string>& source,
                   const std::optional<MessageCta>& cta, const std::optional<MessageTags>& tags,
                   std::function<void()> shown, std::optional<std::string> window);

    HostServices* host_;
    Limits limits_;
    Clock clock_;
    mutable Mutex mu_;
    std::deque<Held> held_ GUARDED_BY(mu_);
    // The windows whose page said it listens, at some time.
    std::set<std::string> pages_ GUARDED_BY(mu_);
    // The window each message is for as well (also_for), and what loads its page.
    std::optional<std::string> also_ GUARDED_BY(mu_);
    std::function<void()> load_also_ GUARDED_BY(mu_);
};

// A notice function for the supervisor and the health loop (source "health").
std::function<void(const std::string&)> health_notifier(std::shared_ptr<MessageHub> hub);

}  // namespace tarnwick::gui::messages
