// Nudge delivery: the daemon decides when to nudge the user and marks its
// nudges, feature-tour steps and release notes ready; this loop polls for
// them every 30 seconds, renders each one's text (feature-tour steps name
// the user's current keys), claims it with the daemon (the claim marks it
// seen) and hands it to the pages as an in-app message. It keeps no queue:
// a nudge the daemon still lists is simply tried again on the next cycle.
// While no window shows in-app messages, nothing is armed, polled or claimed:
// the nudges wait in the daemon, unseen, until a window can show them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/workers.h"
#include "core/account/listener_proof.h"
#include "gui/client/mcp_client.h"
#include "gui/handlers/messages.h"
#include "gui/shell/shortcut_keys.h"

namespace tarnwick::gui::proactive_delivery {

// The names a feature-tour text fills in for "{tarnwick_key}" and
// "{dictation_key}", read when the nudge is rendered.
struct KeyNames {
    std::string tarnwick_key;
    std::string dictation_key;
};

// The Tarnwick key: the chosen modifier key while it is on (right Shift
// until one is chosen), else the fallback chord while that is on, else the
// words "the Tarnwick key". The dictation key by its label.
KeyNames current_key_names(const shortcut_keys::KeyState& keys, const ShortcutChord& chord,
                           std::uint8_t dictation_key);

// One nudge ready to be claimed and shown.
struct RenderedNudge {
    std::string id;
    std::string kind;
    std::string text;
    std::optional<messages::MessageCta> cta;
    std::optional<messages::MessageTags> tags;
};

// Reads one element of the daemon's `nudges` array; nothing when it is not
// an object, has no usable id, or renders to an empty text.
std::optional<RenderedNudge> render_nudge(const nlohmann::json& element, const KeyNames& keys);

struct Deps {
    // The settings are read afresh and a client built for each request group
    // (the loop keeps the listener's proof across them).
    std::function<client::ClientResult<client::McpClient>()> connect;
    std::function<bool()> onboarding_complete;
    // Whether a sign-in session could be read when the program started.
    std::function<bool()> signed_in_at_launch;
    std::function<KeyNames()> key_names;
    // Whether a window's page shows in-app messages now.
    std::function<bool()> can_show;
    // Shows the nudge to the user (an in-app message to every window).
    std::function<void(const RenderedNudge&)> deliver;
};

class Delivery {
public:
    explicit Delivery(Deps deps) : deps_(std::move(deps)) {}

    // One cycle: the gates, the feature-tour arm (until it succeeded once),
    // the poll, and the delivery of each nudge in the reply's order.
    void run_cycle();

    // Consecutive cycles whose poll could not reach the daemon.
    std::uint32_t failure_count() const { return failures_.load(); }
    bool feature_tour_armed() const { return armed_.load(); }

private:
    // A client of `connect` that keeps the loop's proof: the daemon proves
    // itself once while its socket listens, so a poll is one exchange.
    client::ClientResult<client::McpClient> connect();
    void arm_tour();
    void deliver_one(const client::McpClient& c, const nlohmann::json& element);

    Deps deps_;
    std::shared_ptr<listener_proof::KeptProof> proof_ = std::make_shared<listener_proof::KeptProof>();
    std::atomic<std::uint32_t> failures_{0};
    std::atomic<bool> armed_{false};
};

inline constexpr std::chrono::seconds kFirstCycle{5};
inline constexpr std::chrono::seconds kBetweenCycles{30};

// Runs the loop on one of `workers`' threads until their stop: first cycle
// after 5 s, then 30 s after the end of each cycle.
void start(Workers& workers, Deps deps);

}  // namespace tarnwick::gui::proactive_delivery
