#include "gui/inline/modifier_poll.h"

#include <algorithm>

#include "base/debug_text.h"
#include "base/log.h"
#include "base/workers.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

const auto& poll_log() {
    static const auto l = log::get("tarnwick_lib::inline::modifier_key_poll");
    return l;
}

using Kind = TriggerOutcome::Kind;
using namespace std::chrono_literals;

constexpr auto kTooShort = 30ms;
constexpr auto kSettle = 30ms;
constexpr auto kHeld = 500ms;
constexpr auto kPeriod = 16ms;

std::optional<std::uint16_t> summary(const std::bitset<platform::kKeyCount>& set) {
    for (std::size_t i = 0; i < set.size(); ++i)
        if (set.test(i)) return static_cast<std::uint16_t>(i);
    return std::nullopt;
}

std::string summary_text(const std::optional<std::uint16_t>& s) {
    return debug_text(s);
}

long long whole_ms(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

std::string_view modifier_json_name(ModifierKey k) {
    static constexpr std::array<std::string_view, kModifierCount> names{
        "fn", "left_option", "right_option", "left_command", "right_command",
        "left_shift", "right_shift", "left_control", "right_control"};
    return names[static_cast<std::size_t>(k)];
}

platform::Key modifier_platform_key(ModifierKey k) { return platform::kModifierRow[static_cast<std::size_t>(k)]; }

std::string outcome_name(const TriggerOutcome& o) {
    switch (o.kind) {
        case Kind::Fired: return "Fired";
        case Kind::Chord:
            return std::string("Chord { via_keydown: ") + (o.via_keydown ? "true" : "false") +
                   ", via_sample: " + (o.via_sample ? "true" : "false") +
                   ", via_other_input: " + (o.via_other_input ? "true" : "false") + " }";
        case Kind::TooShort: return "TooShort";
        case Kind::Recorder: return "Recorder";
        case Kind::Held: return "Held";
        case Kind::HeldEnd: return "HeldEnd";
        case Kind::HeldChordCancel: return "HeldChordCancel";
    }
    return "Fired";
}


namespace {

constexpr std::array kButtons{platform::Key::pointer_left, platform::Key::pointer_right, platform::Key::pointer_middle};

std::vector<platform::Key> followed_keys() {
    std::vector<platform::Key> keys;
    for (std::size_t i = 1; i < kModifierCount; ++i) keys.push_back(platform::kModifierRow[i]);
    for (const auto k : platform::typing_keys()) keys.push_back(k);
    for (const auto k : kButtons) keys.push_back(k);
    return keys;
}

// The keyboard and pointer as the followed keys' state shows them.
KeySample sample_of(const platform::FedKeys::Down& down, ModifierPoller::Clock::time_point at) {
    static const auto typing = [] {
        platform::FedKeys::Down mask;
        for (const auto k : platform::typing_keys()) mask.set(static_cast<std::size_t>(k));
        return mask;
    }();
    KeySample s;
    for (std::size_t i = 1; i < kModifierCount; ++i) s.mods[i] = down.test(static_cast<std::size_t>(platform::kModifierRow[i]));
    s.typing = down & typing;
    for (const auto b : kButtons) s.pointer = s.pointer || down.test(static_cast<std::size_t>(b));
    s.at = at;
    return s;
}

}  // namespace

InputKeySource::InputKeySource(std::shared_ptr<platform::Input> input, std::function<void()> on_activity)
    : on_activity_(std::move(on_activity)), keys_(std::move(input), followed_keys(), "the rewrite key") {}

bool InputKeySource::hears_changes() { return keys_.fed(); }

std::optional<std::vector<KeySample>> InputKeySource::changes() {
    if (!keys_.fed()) return std::nullopt;
    std::vector<KeySample> out;
    for (const auto& c : keys_.take()) out.push_back(sample_of(c.after, c.at));
    return out;
}

std::array<bool, kModifierCount> InputKeySource::modifiers() {
    const auto down = keys_.fed() ? keys_.state() : keys_.look(std::span(platform::kModifierRow).subspan(1));
    return sample_of(down, {}).mods;
}

std::bitset<platform::kKeyCount> InputKeySource::typing_keys() {
    return sample_of(keys_.fed() ? keys_.state() : keys_.look(platform::typing_keys()), {}).typing;
}

bool InputKeySource::pointer_down() {
    return sample_of(keys_.fed() ? keys_.state() : keys_.look(kButtons), {}).pointer;
}

bool InputKeySource::wait_for_activity(std::optional<std::chrono::milliseconds> timeout, std::stop_token stop) {
    const bool seen = keys_.wait(timeout, stop);
    if (seen && on_activity_) on_activity_();
    return seen;
}

bool ModifierPoller::at_rest() const {
    for (const auto& k : keys_)
        if (k.was_down || k.pending) return false;
    return true;
}

ModifierPoller::ModifierPoller(const std::array<bool, kModifierCount>& initial) {
    for (std::size_t i = 1; i < kModifierCount; ++i) keys_[i].was_down = initial[i];
    last_.mods = initial;
    last_.mods[0] = false;
}

std::vector<KeyEvent> ModifierPoller::poll(Clock::time_point now, KeySource& source, PollInputs& in) {
    std::vector<KeyEvent> out;
    if (auto changes = source.changes()) {
        // Each change at its own time, as though the poll had looked every
        // 16 ms and right then: first the time up to it passes on the state
        // before it (a settle window or a hold may end there), then the
        // change is seen.
        for (auto& c : *changes) {
            const auto at = std::clamp(c.at, last_step_, std::max(now, last_step_));
            pass_time(at, in, out);
            last_ = std::move(c);
            last_.mods[0] = false;
            step(at, last_, in, out);
        }
        pass_time(std::max(now, last_step_), in, out);
        return out;
    }
    KeySample s;
    s.mods = source.modifiers();
    s.mods[0] = false;
    bool busy = false;
    for (std::size_t i = 0; i < kModifierCount; ++i) busy = busy || s.mods[i] || keys_[i].was_down || keys_[i].pending;
    if (busy) {
        s.typing = source.typing_keys();
        s.pointer = source.pointer_down();
    }
    step(now, s, in, out);
    return out;
}

void ModifierPoller::pass_time(Clock::time_point to, PollInputs& in, std::vector<KeyEvent>& out) {
    // At rest nothing waits on the time.
    while (!at_rest() && to - last_step_ > kPeriod) step(last_step_ + kPeriod, last_, in, out);
    step(to, last_, in, out);
}

void ModifierPoller::step(Clock::time_point now, const KeySample& s, PollInputs& in, std::vector<KeyEvent>& out) {
    last_step_ = now;
    const auto& mods = s.mods;
    const auto& set = s.typing;
    const bool pointer = s.pointer;
    bool any_mod = false;
    for (bool m : mods) any_mod = any_mod || m;
    bool suppression = false;
    if (in.recorder_running) {
        suppression = true;
    } else if (in.recorder_settling) {
        if (any_mod) suppression = true;
        else in.recorder_settling = false;
    }
    const auto now_summary = summary(set);

    for (std::size_t i = 1; i < kModifierCount; ++i) {
        Press& r = keys_[i];
        const auto key = static_cast<ModifierKey>(i);
        const bool down = mods[i];
        bool other_modifier = false;
        for (std::size_t j = 1; j < kModifierCount && !in.own_keys_running; ++j) {
            if (j == i || !mods[j]) continue;
            // AltGr arrives as right Alt with a left Control added.
            if (key == ModifierKey::RightAlt && static_cast<ModifierKey>(j) == ModifierKey::LeftControl) continue;
            other_modifier = true;
        }
        const bool hold_gate = key == in.inline_key && in.inline_enabled && in.voice_enabled &&
                               key != in.dictation_key && !in.tutorial_active;
        bool produced = false;

        // A. Settle an outcome held back for the settle window.
        if (r.pending) {
            const bool new_key = !in.own_keys_running && (set & ~r.keys_at_press).any();
            const bool cancel = new_key || pointer;
            if (down || cancel || now - r.pending->decided >= kSettle) {
                TriggerOutcome final = r.pending->outcome;
                if (cancel)
                    final = r.pending->outcome.kind == Kind::HeldEnd ? TriggerOutcome{Kind::HeldChordCancel}
                                                                     : TriggerOutcome{Kind::Chord, true, false, false};
                poll_log().info(
                    "inline trigger: {} release {} settled as {} (hold {} ms, keydown_delta=0, tap_delta=0, "
                    "keys_at_press={}, keys_now={})",
                    modifier_json_name(key), outcome_name(r.pending->outcome), outcome_name(final),
                    whole_ms(r.pending->hold), summary_text(summary(r.keys_at_press)), summary_text(now_summary));
                out.push_back({key, final, r.pending->hold, r.pending->first_key,
                               std::min(now, r.pending->decided + kSettle)});
                r.pending.reset();
                produced = true;
            }
        }

        // B. Follow the press.
        std::optional<TriggerOutcome> outcome;
        if (down && !r.was_down) {
            r.down_since = now;
            r.keys_at_press = set;
            r.first_key.reset();
            r.typed = r.sampled = r.other_input = r.hold_announced = r.cancel_sent = false;
            r.tracked = true;
            r.suppressed = suppression;
        } else if (down && suppression) {
            r.suppressed = true;
        }
        const bool release = !down && r.was_down && r.tracked;
        const bool new_key = !in.own_keys_running && (set & ~r.keys_at_press).any();
        if (down || release) {
            if (!r.first_key) r.first_key = now_summary;
            r.typed = r.typed || new_key;
            r.sampled = r.sampled || (!in.own_keys_running && set.any());
            r.other_input = r.other_input || other_modifier || pointer;
        }
        const std::chrono::nanoseconds hold = r.down_since ? now - *r.down_since : std::chrono::nanoseconds{0};
        if (down) {
            if (hold_gate) {
                if (r.typed || r.other_input) {
                    if (r.hold_announced && !r.cancel_sent) {
                        r.cancel_sent = true;
                        outcome = TriggerOutcome{Kind::HeldChordCancel};
                    }
                } else if (!r.hold_announced) {
                    if (hold >= kHeld && !r.sampled && !r.suppressed) {
                        r.hold_announced = true;
                        outcome = TriggerOutcome{Kind::Held};
                    }
                } else if (r.sampled && !r.cancel_sent) {
                    r.cancel_sent = true;
                    outcome = TriggerOutcome{Kind::HeldChordCancel};
                }
            }
            r.was_down = true;
        } else if (release) {
            const TriggerOutcome chord{Kind::Chord, r.typed, r.sampled, r.other_input};
            if (r.typed || r.other_input || r.sampled) {
                if (r.hold_announced) outcome = r.cancel_sent ? chord : TriggerOutcome{Kind::HeldChordCancel};
                else outcome = r.suppressed ? TriggerOutcome{Kind::Recorder} : chord;
            } else if (r.hold_announced) {
                outcome = r.cancel_sent ? TriggerOutcome{Kind::Chord} : TriggerOutcome{Kind::HeldEnd};
            } else if (r.suppressed) {
                outcome = TriggerOutcome{Kind::Recorder};
            } else {
                outcome = TriggerOutcome{hold >= kHeld ? Kind::Held : hold >= kTooShort ? Kind::Fired : Kind::TooShort};
            }
            r.suppressed = false;
            r.down_since.reset();
            r.tracked = false;
            r.was_down = false;
        } else {
            r.was_down = false;
        }

        // C. Hand the outcome over, or hold it back for the settle window.
        if (outcome) {
            const bool held_back =
                outcome->kind == Kind::Fired || outcome->kind == Kind::Held || outcome->kind == Kind::HeldEnd;
            if (held_back && !produced) r.pending = Pending{now, hold, r.first_key, *outcome};
            else out.push_back({key, *outcome, hold, r.first_key, now});
        }
    }
}

void run_modifier_poll(std::stop_token stop, KeySource& source, const std::function<PollInputs()>& inputs,
                       const std::function<void()>& settled, const std::function<void(const KeyEvent&)>& handler,
                       const std::function<std::optional<PollTime>(PollTime handled_through)>& polled) {
    ModifierPoller poller(source.modifiers());
    poll_log().info("rewrite-key state poller running");
    bool resting = false;
    auto rest_since = ModifierPoller::Clock::now();
    for (;;) {
        const bool hears = source.hears_changes();
        if (resting && (hears || ModifierPoller::Clock::now() - rest_since >= 1s)) {
            // A source that hears changes sleeps on them with no time-out, so
            // that a desktop at rest never wakes this thread; the stop ends
            // the wait at once. One that samples wakes at most once a minute.
            const bool seen = source.wait_for_activity(hears ? std::nullopt : std::optional(60s), stop);
            if (stop.stop_requested()) return;
            // Quiet: the time ran out, or the feed ended (sampled from now on).
            if (!seen) continue;
            resting = false;
            if (!hears && !sleep_unless_stopped(stop, kPeriod)) return;
        } else if (hears) {
            // A change is taken at once; without one the poll keeps time
            // for the settle window and the hold.
            (void)source.wait_for_activity(kPeriod, stop);
            if (stop.stop_requested()) return;
        } else if (!sleep_unless_stopped(stop, kPeriod)) {
            return;
        }
        PollInputs in = inputs();
        const bool settling = in.recorder_settling;
        const auto now = ModifierPoller::Clock::now();
        for (const auto& e : poller.poll(now, source, in)) handler(e);
        if (settling && !in.recorder_settling) settled();
        const auto look_until = polled ? polled(now) : std::nullopt;
        const bool at_rest = poller.at_rest() && !in.recorder_running && !in.recorder_settling && !in.tutorial_active &&
                             !(look_until && now < *look_until);
        if (at_rest && !resting) rest_since = now;
        resting = at_rest;
    }
}

}  // namespace tarnwick::gui::inline_rewrite
