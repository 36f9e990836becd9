#include "daemon/capture/loop.h"

#include <algorithm>
#include <array>

#include <thread>

#include "base/log.h"
#include "base/unicode.h"
#include "core/privacy/redact.h"
#include "core/text/programs.h"
#include "core/text/snapshot_key.h"
#include "daemon/capture/dedup.h"
#include "platform/automation.h"
#include "daemon/capture/health.h"
#include "daemon/capture/store.h"
#include "daemon/capture/windows.h"
#include "daemon/db/db.h"
#include "daemon/runtime/state.h"

namespace tarnwick::capture {

namespace {

using namespace std::chrono_literals;

const log::Logger& logger() {
    static const log::Logger l = log::get("tarnwick_d::capture");
    return l;
}

std::int64_t unix_s(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

using text::iequals_ascii;

void redact_frame_fields(const redact::Redactor& r, CaptureFrame& f) {
    f.title = redact::redact_text(r, f.title);
    if (f.url) f.url = redact::redact_url(r, *f.url);
    if (f.focused) {
        auto& fe = *f.focused;
        fe.name = redact::redact_text(r, fe.name);
        for (auto& a : fe.ancestor_path) a = redact::redact_text(r, a);
        if (fe.raw) {
            cut_field_excerpts(fe, &r);
            return;
        }
        if (fe.text_near_cursor) fe.text_near_cursor = redact::redact_text(r, *fe.text_near_cursor);
        if (fe.field_value) fe.field_value = redact::redact_text(r, *fe.field_value);
    }
}

}  // namespace

void CaptureLoop::redact_frame(CaptureFrame& f) {
    auto r = d_.state->redactor();
    if (!r->enabled()) {
        if (f.focused) cut_field_excerpts(*f.focused, nullptr);
        return;
    }
    redact_frame_fields(*r, f);
    if (last_redacted_.by == r && last_redacted_.raw == f.content) {
        f.content = last_redacted_.masked;
        return;
    }
    std::string masked = redact::redact_text(*r, f.content);
    last_redacted_ = {r, std::move(f.content), masked};
    f.content = std::move(masked);
}

// The desktop's own programs are the program table's.
bool is_lock_screen(std::string_view app) { return text::is_lock_screen(app); }

bool is_system_chrome(std::string_view app) { return text::is_system_chrome(app); }

bool is_storage_full_error(const Error& e) {
    if (auto code = db::sqlite_primary_code(e); code && *code == 13) return true;
    return text::to_lower_ascii(e.to_string()).find("disk is full") != std::string::npos;
}

void record_focus_event(db::Db& db, std::int64_t ts, std::string_view app, std::string_view title) {
    auto r = db.write([&](db::Connection& c) { return record_event(c, ts, "focus", app, title, std::nullopt, 0, 0, ""); });
    if (!r) logger().warn("events: could not record 'focus' event: {}", r.error().to_string());
}

CaptureLoop::CaptureLoop(LoopDeps deps)
    : d_(std::move(deps)),
      clock_(d_.clock ? *d_.clock : system_clock()),
      start_(clock_.steady()),
      coalescer_(std::make_shared<Coalescer>(d_.coalesce_window)) {
    d_.process.sightings = d_.sightings.get();
    d_.process.memo = &memo_;
    if (!d_.live) d_.live = std::make_shared<CaptureLive>();
    d_.process.field_observations = &d_.live->field_observations;
    // The seconds in front go to disk with the held sightings, in one
    // transaction, rather than beside them in one of their own.
    if (d_.sightings && d_.tracker)
        d_.process.ride_along = [this]() -> std::optional<RideAlong> {
            auto w = LedgerWrite::take(*d_.tracker, since_start());
            if (!w) return std::nullopt;
            return RideAlong{[w = *w](db::Connection& c) { return w.write(c); },
                             [w = *w, tracker = d_.tracker](bool ok) { w.done(*tracker, ok); }};
        };
    logger().info("Starting capture loop (realtime \u2014 back-to-back accessibility walks)");
}

std::chrono::nanoseconds CaptureLoop::since_start() const { return clock_.steady() - start_; }

std::chrono::nanoseconds CaptureLoop::slow_rest(std::chrono::nanoseconds elapsed) {
    if (elapsed < 300ms) return 0ns;
    return std::min<std::chrono::nanoseconds>(4 * (elapsed - 300ms), 20s);
}

std::chrono::milliseconds CaptureLoop::backoff(std::uint32_t n) {
    if (n < 3) return 0ms;
    std::uint32_t exp = std::min<std::uint32_t>(n - 3, 16);
    return std::min<std::chrono::milliseconds>(500ms * (1LL << exp), 60s);
}

void CaptureLoop::index_held_change() {
    if (!d_.sightings) return;
    if (auto o = d_.sightings->take_indexable(); o && d_.on_indexable) d_.on_indexable(*o);
}

CycleStep CaptureLoop::cycle() {
    auto& tracker = *d_.tracker;
    if (!recovered_) {
        recovered_ = true;
        if (auto r = d_.db->write([](db::Connection& c) { return Sightings::recover(c); }); !r)
            logger().warn("capture: could not add the last run's held time to its rows: {}", r.error().to_string());
    }
    // Held sightings reach the disk on time also while nothing is read
    // (idle, away, paused).
    if (d_.sightings && d_.sightings->due(clock_.steady()))
        if (auto f = d_.sightings->flush_due(*d_.db, d_.process.activity_capacity, clock_.steady(),
                                             &d_.process.ride_along);
            !f)
            logger().warn("capture: could not store the last-seen time: {}", f.error().to_string());
    index_held_change();
    std::int64_t pause = d_.state->capture_paused_until();
    bool paused = pause != 0;
    if (paused || !d_.state->capture_window_open()) {
        // Nothing read before the pause may be credited with what happens
        // during it (clipboard copies, live routes).
        if (paused) {
            d_.live->latest.clear();
            d_.live->health.paused_rests.fetch_add(1);
        }
        bool had = tracker.reset_and_take(since_start());
        flush_foreground(tracker, *d_.db, since_start(), 60s, had);
        CycleStep s;
        s.kind = paused ? CycleKind::rest_paused : CycleKind::rest_outside_window;
        s.sleep = paused ? 200ms : 2000ms;
        return s;
    }

    double idle = d_.source->idle_seconds().value_or(0.0);
    auto fg = d_.source->foreground_window();
    // Nothing is left to read once the desktop session is gone; the loop
    // ends and the daemon stops with it.
    if (d_.source->session_ended()) return CycleStep{CycleKind::session_ended};
    bool has_window = fg.has_value();
    // Nothing the capture can name is in front (a program without a tree
    // on Wayland, a locked screen): the window read last is not named as
    // the one in front any more.
    if (!has_window) d_.live->latest.clear();
    enum { active, idle_c, away } cls;
    if (has_window) cls = idle < 1.0 ? active : idle < 300.0 ? idle_c : away;
    else cls = idle < 1.0 ? idle_c : away;

    auto now_mono = since_start();
    auto f1 = d_.source->foreground_window();
    auto f2 = d_.source->foreground_window();
    auto wall_us = std::chrono::duration_cast<std::chrono::microseconds>(clock_.now().time_since_epoch()).count();
    tracker.tick(now_mono, wall_us, f2 ? f1 : std::nullopt);
    bool changed = f2 && f1 && *f1 > 0 && tracker.last_window() != f1;

    if (cls == idle_c) {
        flush_foreground(tracker, *d_.db, now_mono, 60s, false);
        // Idle cycles read nothing, so what the user typed last into a
        // window resting after a costly reading is read once as the user
        // goes idle.
        if (!changed && !d_.source->end_rest(idle)) {
            d_.live->meter.add(PowerSlot::idle_skips);
            return CycleStep{CycleKind::idle_skip, 1000ms};
        }
    } else if (cls == away && f2) {
        flush_foreground(tracker, *d_.db, now_mono, 60s, false);
        if (!changed) {
            d_.live->meter.add(PowerSlot::away_skips);
            return CycleStep{CycleKind::away_skip, 2000ms};
        }
    } else if (cls == away) {
        double idle_again = d_.source->idle_seconds().value_or(0.0);
        bool had = walk_away_trim(tracker, *d_.db, idle_again, wall_us);
        flush_foreground(tracker, *d_.db, since_start(), 60s, had);
        d_.live->meter.add(PowerSlot::away_skips);
        return CycleStep{CycleKind::walk_away, 2000ms};
    }
    return walk(clock_.steady());
}

CycleStep CaptureLoop::walk(std::chrono::steady_clock::time_point walk_start) {
    auto& tracker = *d_.tracker;
    // While readings are held the seconds in front ride along with their
    // writes, at least as often.
    if (!(d_.sightings && d_.sightings->holding() && d_.sightings->interval() <= 5s))
        flush_foreground(tracker, *d_.db, since_start(), 5s, false);
    std::int64_t walk_window = d_.source->foreground_window().value_or(0);
    CycleStep step;
    step.kind = CycleKind::walk;
    step.walk_window = walk_window;

    auto read = d_.source->read_frame();
    const std::int64_t now_s = unix_s(clock_.now());
    auto& health = d_.live->health;
    std::optional<TrackSubject> subject;
    std::size_t content_len = 0;
    bool processed_ok = false;
    std::string app, title;

    if (!read) {
        logger().warn("Capture failed: {} reason=tick", read.error().to_string());
        health.record_failure(now_s);
        step.error = true;
        step.outcome = "failed";
    } else {
        CaptureFrame f = std::move(*read);
        f.captured_at = clock_.now();
        if (is_browser_app(f.app)) {
            d_.live->meter.add(PowerSlot::web_frames);
            if (!f.url) d_.live->meter.add(PowerSlot::web_frames_no_url);
        }
        bool empty = f.title.empty() && f.content == f.app && !f.url;
        health.record_frame(now_s, empty);
        f.app = snapshot_key::app_name_from_exe(f.app);
        redact_frame(f);
        auto site = snapshot_key::site_key(f.url, f.app);
        app = f.app;
        title = f.title;
        std::string_view content = text::trim_ws(f.content);
        if (f.private_window || d_.state->is_blacklisted(f.app, f.title, f.url, site)) {
            // Never published, and the slot is emptied: a blacklisted or
            // private window stays out of everything that reads it, and a
            // copy made in it is not credited to the window before.
            d_.live->latest.clear();
            logger().debug("Frame dropped by blacklist reason=tick");
            step.outcome = "blacklisted";
        } else if (is_system_chrome(f.app) || content.empty() || iequals_ascii(content, text::trim_ws(f.app)) ||
                   iequals_ascii(content, text::trim_ws(f.title))) {
            logger().debug("Frame dropped (system chrome / low signal) reason=tick");
            step.outcome = empty ? "empty" : "low_signal";
            d_.live->latest.set(f);
            if (!is_system_chrome(f.app) && !timetrack::is_ignored_app(f.app))
                subject = TrackSubject{f.app, f.title, site};
        } else if (f.app.size() == 8 && iequals_ascii(f.app, "tarnwick")) {
            logger().debug("Frame dropped (Tarnwick self \u2014 chat recorded from handler) reason=tick");
            step.outcome = "own_app";
            d_.live->latest.set(f);
        } else {
            d_.live->latest.set(f);
            subject = TrackSubject{f.app, f.title, site};
            content_len = f.content.size();
            auto r = process_frame(*d_.db, *coalescer_, std::move(f), d_.process, clock_.steady());
            if (!r) {
                step.error = true;
                step.outcome = "failed";
                content_len = 0;
                if (is_storage_full_error(r.error())) {
                    if (health.mark_storage_full(now_s)) {
                        logger().error("Failed to process captured frame: {} reason=tick", r.error().to_string());
                        auto cp = d_.db->write([](db::Connection& c) { return db::wal_checkpoint_truncate(c); });
                        if (!cp) logger().warn("storage-full: WAL reclaim failed: {}", cp.error().to_string());
                        else if (!*cp) logger().warn("storage-full: WAL checkpoint could not fully complete (db busy)");
                        else logger().info("storage-full: truncated WAL to reclaim disk space");
                    }
                } else {
                    logger().error("Failed to process captured frame: {} reason=tick", r.error().to_string());
                }
            } else {
                processed_ok = true;
                step.outcome = "stored";
                if (r->kind != FrameOutcome::Kind::empty) health.clear_storage_full("tick");
                if (r->kind == FrameOutcome::Kind::indexable && d_.on_indexable) d_.on_indexable(*r);
                index_held_change();
            }
        }
    }

    tracker.observe(walk_window > 0 ? std::optional<std::int64_t>(walk_window) : std::nullopt, subject);

    auto elapsed = clock_.steady() - walk_start;
    auto elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    auto& meter = d_.live->meter;
    meter.record_walk(elapsed_ms);
    if (step.error) meter.add(PowerSlot::walk_errors);
    auto rest = slow_rest(elapsed);
    if (rest > 0ns) {
        meter.add(PowerSlot::slow_rests);
        meter.add(PowerSlot::slow_rest_ms,
                  static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(rest).count()));
    }
    // Only sizes and timings here: titles, addresses and text stay out of
    // the log even after redaction.
    logger().trace("capture elapsed_ms={} fps={} content_len={}", elapsed_ms, elapsed_ms ? 1000 / elapsed_ms : 0,
                   content_len);

    if (processed_ok && content_len != 0 && last_focus_app_ != app) {
        last_focus_app_ = app;
        record_focus_event(*d_.db, now_s, app, title);
    }

    auto pad = elapsed <= 200ms ? std::chrono::nanoseconds(200ms) - elapsed : 0ns;
    step.pace = std::max(pad, rest);

    if (step.error) {
        error_cycles_ = error_cycles_ == UINT32_MAX ? error_cycles_ : error_cycles_ + 1;
        step.backoff = backoff(error_cycles_);
        if (error_cycles_ == 3 || (error_cycles_ >= 3 && error_cycles_ % 50 == 0))
            logger().warn(
                "capture: persistent frame errors \u2014 backing off to avoid a CPU/log/telemetry spin "
                "consecutive_errors={} backoff_ms={}",
                error_cycles_, step.backoff.count());
    } else {
        error_cycles_ = 0;
    }
    if (++cycles_ % 200 == 0) coalescer_->prune(clock_.steady());
    return step;
}

boost::asio::awaitable<Result<void>> run_loop(BlockingPool& pool, std::shared_ptr<CaptureLoop> loop,
                                      std::shared_ptr<CaptureSource> source, std::stop_token stop) {
    // The blocking jobs capture plain pointers: this frame keeps both alive,
    // and g++ 12 destroys a lambda written inside a co_await expression
    // twice, which would drop a captured shared_ptr's count twice.
    CaptureLoop* lp = loop.get();
    CaptureSource* src = source.get();
    BlockingPool* pp = &pool;
    const std::stop_token* sp = &stop;
    // The cycles and the waits between them run on one blocking thread for
    // a stretch, and the task takes over once per stretch: a hand-off
    // between the runtime and the pool for every cycle and every slice of a
    // wait woke several threads each time, most of the daemon's wake-ups at
    // five cycles a second. Waits are cut into slices, so that a window
    // switch ends a walk's wait and a closing pool ends the stretch.
    constexpr auto kStretch = std::chrono::seconds(30);
    constexpr std::chrono::nanoseconds kSlice = 250ms;
    // Set by the stretch that found the desktop session gone.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool>* ep = ended.get();
    for (;;) {
        if (ep->load()) co_return fail("the desktop session ended: no window can be read any more", "session_ended");
        co_await run_blocking(pool, [lp, src, pp, ep, sp, kStretch, kSlice] {
            // The walks of this stretch let a read the user waits on go
            // first on the accessibility connection they share.
            const platform::BackgroundReads background;
            const auto until = std::chrono::steady_clock::now() + kStretch;
            // False once the pool is closing: the daemon stops. The rest
            // is one wait that the close ends, so a resting loop wakes once
            // a round, not every slice.
            auto nap = [pp](std::chrono::nanoseconds d) { return !pp->wait_closed_for(d); };
            // An idle or away user's rest: a cycle a second (or two) asked
            // the X server for the idle time and slept again, most of a
            // resting daemon's wake-ups. It lasts until a key or button is
            // used, and no shorter than the cycle's own pace, so that the
            // user who comes back is seen as soon as before; a window that
            // comes to the front by itself, or a pointer moved without a
            // click, is seen at the rest's end.
            auto rest = [pp, src, sp, nap](std::chrono::nanoseconds pace) {
                const auto from = std::chrono::steady_clock::now();
                if (!sp->stop_requested() && !src->wait_for_input(kIdleRestAtMost, *sp) && !sp->stop_requested())
                    return !pp->closed();
                const auto left = pace - (std::chrono::steady_clock::now() - from);
                return left <= 0ns ? !pp->closed() : nap(left);
            };
            for (;;) {
                CycleStep step = lp->cycle();
                if (step.kind == CycleKind::session_ended) {
                    ep->store(true);
                    return;
                }
                if (step.kind == CycleKind::idle_skip || step.kind == CycleKind::away_skip ||
                    step.kind == CycleKind::walk_away) {
                    if (!rest(step.sleep)) return;
                } else if (step.kind != CycleKind::walk) {
                    if (!nap(step.sleep)) return;
                } else {
                    for (auto left = step.pace; left > 0ns;) {
                        if (left <= kSlice) {
                            if (!nap(left)) return;
                            break;
                        }
                        if (!nap(kSlice)) return;
                        left -= kSlice;
                        if (src->foreground_window().value_or(0) != step.walk_window) break;
                        // A slow first look at a big page buys a long wait;
                        // what the user types meanwhile is read without
                        // waiting it out, as reading it again asks only about
                        // what changed (the window's own rest still bounds
                        // how often).
                        if (auto idle = src->idle_seconds(); idle && src->end_rest(*idle)) break;
                    }
                    if (step.backoff > 0ms && !nap(step.backoff)) return;
                }
                if (std::chrono::steady_clock::now() >= until) return;
            }
        });
    }
}

}  // namespace tarnwick::capture
