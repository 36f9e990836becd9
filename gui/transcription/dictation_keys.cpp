// The dictation key as the key poll sees it: a hold, a quick tap, a double
// tap that latches hands-free, the chords with the rewrite key and Control,
// and the keys that spoil a hold.
#include "gui/transcription/dictation_state.h"

namespace tarnwick::gui::transcription {

using namespace dictation_parts;

bool Dictation::State::modifier_in(const Down& down, std::uint8_t code) {
    return code >= 1 && code <= 8 && down.test(static_cast<std::size_t>(platform::kModifierRow[code]));
}

std::vector<platform::Key> Dictation::State::followed_keys() {
    std::vector<platform::Key> keys(platform::kModifierRow.begin() + 1, platform::kModifierRow.end());
    for (const auto k : platform::typing_keys()) keys.push_back(k);
    return keys;
}

bool Dictation::State::key_down(std::uint8_t code) {
    if (code == 0 || code > 8 || !deps.input) return false;
    const platform::Key k = platform::kModifierRow[code];
    return deps.input->keys_down(std::span(&k, 1)).front();
}

bool Dictation::State::rewrite_key_held() {
    const auto rk = rewrite_key();
    return rk && *rk != sw->trigger_key() && key_down(*rk);
}

bool Dictation::State::rewrite_key_held(const Down& down) {
    const auto rk = rewrite_key();
    return rk && *rk != sw->trigger_key() && modifier_in(down, *rk);
}

bool Dictation::State::latch_key_down(const Down& down) {
    const auto rk = rewrite_key();
    if (sw->trigger_key() == kLeftControl || (rk && *rk == kLeftControl)) return false;
    return modifier_in(down, kLeftControl);
}

bool Dictation::State::interfering(const Down& down, std::uint8_t current) {
    for (const auto k : platform::typing_keys())
        if (down.test(static_cast<std::size_t>(k))) return true;
    const auto rk = rewrite_key();
    for (std::uint8_t m : {1, 2, 3, 4, 5, 6, 8})
        if (m != current && !(rk && *rk == m) && modifier_in(down, m)) return true;
    return false;
}

void Dictation::State::start_poll() {
    if (!deps.input || poll_started.exchange(true)) return;
    poll_running = true;
    if (spawn("transcription-fn-poll", [this](std::stop_token st) {
            poll_loop(st);
            poll_running = false;
        })) {
        poll_log().info("transcription modifier + Tarnwick modifier + latch chord poller running");
        return;
    }
    poll_running = false;
    if (stopping) return;
    poll_log().error("spawn fn poll thread");
    std::fputs("spawn fn poll thread\n", stderr);
    std::abort();
}

void Dictation::State::follow_key(KeyPoll& p, std::uint8_t key, const Down& down) {
    p.current = key;
    p.was_down = modifier_in(down, key);
    p.press_active = p.chorded = p.rewrite_was_down = p.latch_was_down = false;
}

void Dictation::State::key_step(KeyPoll& p, const Down& down, Clock::time_point at) {
    if (!modifier_in(down, p.current)) {
        if (p.was_down && p.press_active) release_press(p.chorded, at);
        p.was_down = p.press_active = p.chorded = p.rewrite_was_down = p.latch_was_down = false;
        return;
    }
    const bool spoiled = interfering(down, p.current);
    const bool rewrite_now = rewrite_key_held(down);
    const bool latch_now = latch_key_down(down);
    if (!p.was_down) {
        p.pressed_at = at;
        if (spoiled) {
            p.chorded = true;
        } else {
            on_key_press(at);
            p.chorded = false;
            // With dictation off the key is the user's own again: a
            // lone Alt tap opens the menu bar as it would without us.
            if (p.current >= 1 && p.current <= 4 && sw->enabled()) send_menu_mask();
        }
        p.late_logged = false;
        p.press_active = true;
    } else if (p.press_active && spoiled && !p.chorded) {
        const auto held = ms_between(p.pressed_at, at);
        if (held <= 600) {
            p.chorded = true;
        } else if (!p.late_logged) {
            poll_log().info("transcription modifier: key pressed {}ms into the hold — ignored, dictation continues",
                            held);
            p.late_logged = true;
        }
    }
    if (p.press_active) {
        if (rewrite_now && !p.rewrite_was_down) on_dictation_chord();
        if (latch_now && !p.latch_was_down) on_latch_chord();
    }
    p.rewrite_was_down = rewrite_now;
    p.latch_was_down = latch_now;
    p.was_down = true;
}

void Dictation::State::poll_loop(std::stop_token st) {
    const auto keys_asked = followed_keys();
    platform::FedKeys keys(deps.input, keys_asked, "the dictation key");
    KeyPoll p;
    const Down first = keys.fed() ? keys.state() : keys.look(keys_asked);
    follow_key(p, sw->trigger_key(), first);
    p.rewrite_was_down = p.was_down && rewrite_key_held(first);
    p.latch_was_down = p.was_down && latch_key_down(first);
    if (fed_poll(st, p, keys)) sampled_poll(st, p, keys, keys_asked);
}

bool Dictation::State::fed_poll(const std::stop_token& st, KeyPoll& p, platform::FedKeys& keys) {
    while (keys.fed()) {
        if (!keys.wait(std::nullopt, st)) {
            if (st.stop_requested()) return false;
            continue;
        }
        // A key chosen while the poller slept stood then as it stood
        // before these changes (no key moved unheard).
        if (const std::uint8_t k = sw->trigger_key(); k != p.current) follow_key(p, k, keys.state());
        for (const auto& c : keys.take()) key_step(p, c.after, c.at);
    }
    return !st.stop_requested();
}

void Dictation::State::sampled_poll(const std::stop_token& st, KeyPoll& p, platform::FedKeys& keys,
                                    const std::vector<platform::Key>& keys_asked) {
    auto up_since = Clock::now();
    while (!st.stop_requested()) {
        if (std::uint8_t k = sw->trigger_key(); k != p.current) {
            Down down;
            while (true) {
                down = keys.look(keys_asked);
                if (!sleep_unless_stopped(st, deps.timing.poll)) return;
                if (sw->trigger_key() == k) break;
                k = sw->trigger_key();
            }
            follow_key(p, k, down);
        }
        const Down down = keys.look(keys_asked);
        key_step(p, down, now());
        if (!modifier_in(down, p.current)) {
            if (Clock::now() - up_since >= std::chrono::seconds(1)) {
                (void)keys.wait(std::chrono::minutes(1), st);
                // A key chosen while the poller slept stood then as it
                // stood before the sleep (no key moved unheard): so the
                // press that woke the poller is the new key's first.
                if (const std::uint8_t k = sw->trigger_key(); k != p.current) {
                    p.current = k;
                    p.was_down = modifier_in(down, k);
                }
            }
            if (!sleep_unless_stopped(st, deps.timing.poll)) return;
            continue;
        }
        up_since = Clock::now();
        if (!sleep_unless_stopped(st, deps.timing.poll)) return;
    }
}

void Dictation::State::send_menu_mask() {
    const platform::KeyRecord strokes[] = {platform::KeyRecord::press(platform::Key::menu_mask),
                                           platform::KeyRecord::release(platform::Key::menu_mask)};
    const auto sent = deps.input->send_input(strokes);
    if (!sent || *sent < 2) {
        static const auto keys_log = log::get("tarnwick_lib::shortcut_keys::x11");
        keys_log.warn("dictation key: menu mask key not sent (sent={})", sent ? *sent : 0);
    }
}

void Dictation::State::on_key_press(Clock::time_point at) {
    bool tap = false;
    if (!sw->enabled() || (deps.key_capture_active && deps.key_capture_active())) {
        double_tap = false;
    } else if (latch_stamp.exchange(0) != 0) {
        ends_latch = true;
        tap = true;
    } else {
        std::optional<Clock::time_point> last;
        {
            MutexLock lock(cells_mu);
            last = std::exchange(last_quick_release, std::nullopt);
        }
        if (last && ms_between(*last, at) <= kDoubleTapMs) {
            double_tap = true;
            txn_log().info("[txn] hands-free: double tap — this press latches if released quickly");
        } else {
            double_tap = false;
        }
    }
    if (tap) {
        spawn("dictation key down", [this](std::stop_token) { hands_free_stop("tap"); });
    } else if (mark_press(at)) {
        spawn("dictation key down", [this](std::stop_token) { begin_session({}); });
    }
}

void Dictation::State::on_latch_chord() {
    if (!sw->enabled() || (deps.key_capture_active && deps.key_capture_active())) return;
    if (latch_stamp == 0) {
        if (!chord_latch.exchange(true))
            txn_log().info("[txn] hands-free: latch chord — this press keeps recording on release");
        return;
    }
    txn_log().info("[txn] hands-free: latch chord while locked — sending");
    spawn("dictation hands-free stop", [this](std::stop_token) { hands_free_stop("chord"); });
}

void Dictation::State::on_dictation_chord() {
    MutexLock lock(active_mu);
    if (!active) {
        if (!chord_before_session.exchange(true))
            txn_log().info("transcription chord: dictation key+Tarnwick modifier detected before session ready — latched until session start");
        return;
    }
    if (!active->cells->chained.exchange(true))
        txn_log().info("transcription chord: dictation key+Tarnwick modifier detected — will fire tarnwick on release");
}

void Dictation::State::release_press(bool chorded, std::optional<Clock::time_point> at_or_now) {
    const Clock::time_point at = at_or_now.value_or(now());
    if (chorded) {
        txn_log().info("transcription modifier: chorded press — cancelling without Tarnwick fallback");
        cancel_hold("modifier_chord");
        return;
    }
    press_in_progress = false;
    chord_before_session = false;
    if (ends_latch.exchange(false)) {
        chord_latch = false;
        double_tap = false;
        return;
    }
    const std::uint8_t key = sw->trigger_key();
    std::optional<Clock::time_point> start;
    {
        MutexLock lock(cells_mu);
        start = std::exchange(press_start_cell, std::nullopt);
    }
    const bool was_voice = voice_hold.exchange(false);
    // Read, not cleared yet: a start under way asks `still_held()`, and a
    // press about to latch must read as held until the latch stands, or
    // that start gives the recording up in between.
    const bool chord_l = chord_latch.load();
    const bool dtap = double_tap.load();
    auto session = active_copy();
    if (session) start = session->pressed_at;
    bool quick = false;
    if (!start) {
        last_hold_ms = UINT64_MAX;
    } else {
        quick = ms_between(*start, at) < kQuickMs;
        last_hold_ms = ms_between(*start, at);
    }
    const bool already_released = session && session->cells->released;
    if ((chord_l || (dtap && quick)) && sw->enabled() && !already_released && !was_voice) {
        const auto gen = latch_gen.fetch_add(1);
        latch_stamp = gen;
        chord_latch = false;
        double_tap = false;
        const std::string sid = session ? session->session_id : "";
        txn_log().info("[txn] hands-free: latched (id={}, gen={}) — tap or chord to send", sid, gen);
        analytics("transcription_hands_free_engaged", {{"session_id", sid}});
        emit("tarnwick:transcription-hands-free", {{"session_id", sid}});
        spawn("dictation hands-free ceiling", [this, gen](std::stop_token st) {
            if (!sleep_unless_stopped(st, deps.timing.hands_free_ceiling)) return;
            auto expected = gen;
            if (!latch_stamp.compare_exchange_strong(expected, 0)) return;
            txn_log().warn("[txn] hands-free: latch hit the {}s ceiling — sending what we have",
                           deps.timing.hands_free_ceiling.count() / 1000);
            analytics("transcription_hands_free_timeout", {{"seconds", deps.timing.hands_free_ceiling.count() / 1000}});
            hands_free_stop("timeout");
        });
        return;
    }
    chord_latch = false;
    double_tap = false;
    const auto rk = rewrite_key();
    if (quick && sw->enabled() && !was_voice && !(rk && *rk == key)) {
        MutexLock lock(cells_mu);
        last_quick_release = at;
    }
    emit("tarnwick:transcription-stop", {{"session_id", session ? session->session_id : ""}});
    const bool shared_key = rk && *rk == key;
    if (session) {
        const bool rewrite_if_dropped = quick && shared_key && !was_voice;
        auto ended = end_press(*session, at);
        if (!ended) return;
        auto held = std::make_shared<EndedPress>(std::move(*ended));
        spawn("dictation key up", [this, session = *session, held, rewrite_if_dropped, key](std::stop_token) {
            const auto outcome = finish_press(session, std::move(*held));
            if (outcome == StopOutcome::Dropped && rewrite_if_dropped) {
                txn_log().info("transcription shared modifier: short {} press — firing tarnwick", kModifierDebug[key]);
                if (deps.trigger_rewrite) deps.trigger_rewrite(std::string(kModifierNames[key]));
            }
        });
    } else if (quick && shared_key && !was_voice) {
        txn_log().info("transcription shared modifier: short {} press before session ready — firing tarnwick",
                       kModifierDebug[key]);
        if (deps.trigger_rewrite) deps.trigger_rewrite(std::string(kModifierNames[key]));
    }
}

void Dictation::State::hands_free_stop(const std::string& reason) {
    {
        MutexLock lock(cells_mu);
        press_start_cell.reset();
    }
    auto s = active_copy();
    emit("tarnwick:transcription-stop", {{"session_id", s ? s->session_id : ""}});
    if (!s) {
        txn_log().info("[txn] hands-free stop ({}): no active session", reason);
        return;
    }
    if (reason == "timeout") s->cells->recording_limit_hit = true;
    txn_log().info("[txn] hands-free stop ({}): id={}", reason, s->session_id);
    stop_press(*s);
}

void Dictation::State::cancel_hold(const std::string& reason) {
    if (!press_in_progress && !active_copy()) return;
    if (auto s = active_copy()) {
        const auto started = s->cells->started();
        analytics("transcription_cancelled", {{"session_id", s->session_id},
                                              {"reason", reason},
                                              {"recording_ms", started ? ms_between(*started, now()) : 0},
                                              {"focused_app", s->focused_app}});
    }
    voice_hold = false;
    press_in_progress = false;
    chord_before_session = false;
    {
        MutexLock lock(cells_mu);
        press_start_cell.reset();
    }
    spawn("dictation clear held press", [this](std::stop_token) {
        auto s = active_copy();
        auto p = current_pipeline();
        if (p)
            if (auto c = p->take_capture()) c->stop();
        emit("tarnwick:transcription-stop", {{"session_id", s ? s->session_id : ""}});
        if (!s || !p) return;
        if (auto r = p->handle.clear_press(s->session_id); !r)
            txn_log().warn("transcription cancel: failed to clear chorded hold press: {}", r.error().message());
        // The held press gave nothing to transcribe: it ends here, so the
        // next press of the key can start a session.
        cancel_session(s->session_id, "modifier_chord");
        emit("tarnwick:transcription-done", {{"session_id", s->session_id}, {"status", "cancelled"}});
    });
}

}  // namespace tarnwick::gui::transcription
