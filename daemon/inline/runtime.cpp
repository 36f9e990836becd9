#include "daemon/inline/runtime.h"

#include <unistd.h>

#include <algorithm>

#include "base/unicode.h"
#include "daemon/inline/cancel.h"
#include "daemon/inline/inline_text.h"
#include "daemon/inline/clipboard_ops.h"
#include "base/thread_name.h"

namespace tarnwick::inline_windows {

using namespace std::chrono_literals;

log::Logger& ilog() {
    static log::Logger l = log::get("tarnwick_d::inline::field_access");
    return l;
}

Runtime::Runtime()
    : clock_(std::shared_ptr<const Clock>(&system_clock(), [](const Clock*) {})),
      sleep_([](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::attach(platform::Services services, std::shared_ptr<const Clock> clock, Sleep sleep, bool background) {
    MutexLock lk(mu_);
    services_ = std::make_shared<const platform::Services>(std::move(services));
    if (clock) clock_ = std::move(clock);
    if (sleep) sleep_ = std::move(sleep);
    background_ = background;
    if (background_ && !restorer_.joinable()) restorer_ = std::thread([this] {
            name_this_thread("inline-restore");
            restorer_loop();
        });
}

void Runtime::set_context_sources(ContextSources sources) {
    MutexLock lk(mu_);
    sources_ = std::move(sources);
}

void Runtime::set_refiner(Refiner refiner) {
    MutexLock lk(mu_);
    refiner_ = std::move(refiner);
}

Refiner Runtime::refiner() const {
    MutexLock lk(mu_);
    return refiner_;
}

void Runtime::set_event_sink(EventSink sink) {
    MutexLock lk(mu_);
    events_ = std::move(sink);
}

EventSink Runtime::event_sink() const {
    MutexLock lk(mu_);
    return events_;
}

void Runtime::shutdown() {
    {
        MutexLock lk(stop_mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    stop_cv_.notify_all();
    {
        // The restorer looks at the stop under this lock before it waits, so
        // taking it here means it either sees the stop or is already waiting
        // when the notice comes.
        MutexLock lk(restore_mu_);
    }
    restore_cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    if (restorer_.joinable()) restorer_.join();
    // Whatever is still waiting goes back now rather than never.
    std::multimap<std::chrono::steady_clock::time_point, ClipboardSnapshot> left;
    {
        MutexLock lk(restore_mu_);
        left.swap(restores_);
    }
    for (auto& [at, snap] : left) clip::restore_now(*this, snap);
}

std::shared_ptr<const platform::Services> Runtime::services() const {
    MutexLock lk(mu_);
    return services_;
}

std::int64_t Runtime::wall_ms() const { return std::max<std::int64_t>(0, unix_ms(clock_->now())); }

ContextSources Runtime::context_sources() const {
    MutexLock lk(mu_);
    return sources_;
}

std::uint64_t Runtime::register_target(RetainedTarget t) {
    t.target_id = next_target_.fetch_add(1);
    const std::uint64_t id = t.target_id;
    MutexLock lk(targets_mu_);
    if (targets_.size() >= 8) targets_.erase(targets_.begin());
    targets_.push_back(std::move(t));
    return id;
}

std::optional<RetainedTarget> Runtime::take_target(std::uint64_t id) {
    MutexLock lk(targets_mu_);
    for (auto it = targets_.begin(); it != targets_.end(); ++it) {
        if (it->target_id == id) {
            RetainedTarget t = std::move(*it);
            targets_.erase(it);
            return t;
        }
    }
    return std::nullopt;
}

std::optional<RetainedTarget> Runtime::peek_target(std::uint64_t id) const {
    MutexLock lk(targets_mu_);
    for (const auto& t : targets_)
        if (t.target_id == id) return t;
    return std::nullopt;
}

void Runtime::release_target(std::uint64_t id) {
    MutexLock lk(targets_mu_);
    std::erase_if(targets_, [id](const RetainedTarget& t) { return t.target_id == id; });
}

std::vector<std::uint64_t> Runtime::target_ids() const {
    MutexLock lk(targets_mu_);
    std::vector<std::uint64_t> out;
    for (const auto& t : targets_) out.push_back(t.target_id);
    return out;
}

void Runtime::remember_original_field(platform::ElementPtr e, std::int32_t pid) {
    MutexLock lk(original_mu_);
    original_ = OriginalField{std::move(e), pid};
}

std::optional<Runtime::OriginalField> Runtime::original_field() const {
    MutexLock lk(original_mu_);
    return original_;
}

std::optional<Runtime::Verdict> Runtime::verdict() const {
    MutexLock lk(verdict_mu_);
    return verdict_;
}

void Runtime::store_verdict(Verdict v) {
    MutexLock lk(verdict_mu_);
    verdict_ = v;
}

void Runtime::ensure_watcher() {
    if (!background_) return;
    if (watcher_started_.exchange(true)) return;
    watcher_ = std::thread([this] {
        name_this_thread("inline-watch");
        watcher_loop();
    });
}

void Runtime::watcher_loop() {
    inline_cancel::WatchMemory m;
    MutexLock lk(stop_mu_);
    while (!stopping_) {
        lk.unlock();
        const auto wait = inline_cancel::poll_once(*this, m);
        lk.lock();
        stop_cv_.wait_for(stop_mu_, wait, [this]() REQUIRES(stop_mu_) { return stopping_; });
    }
}

bool Runtime::take_poke(std::int32_t pid) {
    const auto now = mono();
    MutexLock lk(poke_mu_);
    if (pokes_.size() > 64)
        std::erase_if(pokes_, [&](const auto& p) { return now - p.second >= 10s; });
    for (auto& p : pokes_) {
        if (p.first != pid) continue;
        if (now - p.second < 10s) return false;
        p.second = now;
        return true;
    }
    pokes_.emplace_back(pid, now);
    return true;
}

void Runtime::schedule_restore(ClipboardSnapshot s, std::chrono::milliseconds delay) {
    {
        MutexLock lk(restore_mu_);
        restores_.emplace(mono() + delay, std::move(s));
    }
    restore_cv_.notify_all();
}

void Runtime::read_late_feed(bool keep) {
    if (!late_feed_) return;
    for (const auto& c : late_feed_->take())
        if (keep && c.down) late_presses_.push_back(c.at);
}

std::optional<bool> Runtime::pressed_between(std::chrono::steady_clock::time_point from,
                                             std::chrono::steady_clock::time_point to) {
    if (!late_feed_ || !late_feed_->alive()) return std::nullopt;
    return std::any_of(late_presses_.begin(), late_presses_.end(), [&](auto p) { return p > from && p <= to; });
}

void Runtime::guard_late_copies(LateCopyGuard g) {
    if (g.outstanding == 0) return;
    auto sv = services();
    std::size_t n = 0;
    {
        MutexLock lk(late_mu_);
        if (!late_feed_ && sv && sv->input) {
            std::vector<platform::Key> keys(platform::typing_keys().begin(), platform::typing_keys().end());
            for (auto k : {platform::Key::pointer_left, platform::Key::pointer_middle, platform::Key::pointer_right})
                keys.push_back(k);
            late_feed_ = sv->input->open_key_feed(keys);
        }
        // The read's own keys are behind it: what the feed holds now is
        // theirs, and presses count from here.
        read_late_feed(false);
        g.since = std::chrono::steady_clock::now();
        // Without a feed the answer is known by its text alone.
        if (!late_feed_ && g.texts.empty()) return;
        late_.push_back(std::move(g));
        n = late_.size();
    }
    {
        MutexLock lk(restore_mu_);
        late_pending_ = n;
    }
    restore_cv_.notify_all();
}

std::size_t Runtime::check_late_copies() {
    auto sv = services();
    if (!sv || !sv->clipboard) return 0;
    platform::Clipboard& cb = *sv->clipboard;
    std::size_t taken = 0, left = 0;
    {
        MutexLock lk(late_mu_);
        if (late_held_ > 0) return 0;
        const auto now = mono();
        std::erase_if(late_, [&](const LateCopyGuard& g) { return g.ended || g.outstanding == 0 || now >= g.until; });
        // The feed is read before the clipboard: a press it tells came
        // before any change the clipboard tells after it.
        read_late_feed(true);
        const auto self = static_cast<std::int32_t>(::getpid());
        for (auto& g : late_) {
            const auto changes = cb.changes_since(g.sequence);
            // Whether the clipboard holds a late answer now.
            bool answer_on_top = false;
            for (std::size_t i = 0; i < changes.size() && !g.ended; ++i) {
                const auto& c = changes[i];
                g.sequence = c.sequence;
                if (c.owner && *c.owner == self) {
                    // This program's own write (a paste, a put back): the
                    // paste's snapshot gives the user's content back after it.
                    answer_on_top = false;
                    continue;
                }
                const bool last = i + 1 == changes.size();
                bool answer = c.owner && *c.owner == g.pid && g.outstanding > 0;
                if (answer) {
                    if (auto pressed = pressed_between(g.since, c.at)) {
                        answer = !*pressed;
                    } else {
                        // No feed: only the content on top can be read, and
                        // it is an answer when it is a text of the read's.
                        const auto text = last ? clip::read_text(cb) : std::nullopt;
                        const std::string t = text ? inline_text::without_cr(*text) : std::string();
                        answer = !t.empty() && std::find(g.texts.begin(), g.texts.end(), t) != g.texts.end();
                    }
                }
                if (answer) {
                    --g.outstanding;
                    ++taken;
                    answer_on_top = true;
                    continue;
                }
                // Somebody copied something: that is the user's now, and
                // presses before it were theirs for it.
                answer_on_top = false;
                g.since = c.at;
                if (!last) {
                    ilog().info("inline read: the user copied something that a later change covered before it could "
                                "be read; the clipboard is left as it is");
                    g.ended = true;
                    break;
                }
                ClipboardSave user = clip::save(cb);
                if (cb.sequence_number() != c.sequence || !user.readable) {
                    ilog().info("inline read: the user's copy changed while it was read; the clipboard is left as it is");
                    g.ended = true;
                    break;
                }
                g.user = std::move(user);
                ilog().info("inline read: the clipboard changed while a copy was still unanswered; it is the user's "
                            "content now");
            }
            if (!g.ended && answer_on_top) {
                const bool back = clip::put_back(cb, g.user);
                ilog().warn("inline read: a copy the read had given up on came late; the user's clipboard {}",
                            back ? "was put back" : "could not be put back");
            }
        }
        std::erase_if(late_, [&](const LateCopyGuard& g) { return g.ended || g.outstanding == 0; });
        left = late_.size();
        if (late_.empty()) {
            late_feed_.reset();
            late_presses_.clear();
        } else {
            auto oldest = late_.front().since;
            for (const auto& g : late_) oldest = std::min(oldest, g.since);
            std::erase_if(late_presses_, [&](auto p) { return p <= oldest; });
        }
    }
    {
        MutexLock lk(restore_mu_);
        late_pending_ = left;
    }
    return taken;
}

void Runtime::hold_late_copies() {
    MutexLock lk(late_mu_);
    read_late_feed(true);
    ++late_held_;
}

void Runtime::release_late_copies() {
    auto sv = services();
    const std::uint32_t seq = sv && sv->clipboard ? sv->clipboard->sequence_number() : 0;
    MutexLock lk(late_mu_);
    if (late_held_ > 0) --late_held_;
    // The held copy's own keys are behind it and are no presses of the
    // user's; its answer is no late one.
    read_late_feed(false);
    for (auto& g : late_) g.sequence = seq;
}

void Runtime::run_due_restores() {
    (void)check_late_copies();
    // A snapshot is due when the program that pasted has read what was put
    // there and then read nothing more for a moment (it may read the text
    // more than once, and other flavours after it), or at its deadline when
    // no read was seen. One whose field is watched waits for the watch (or
    // the deadline): the field showing the paste is the sure sign.
    std::optional<std::uint64_t> reads;
    if (auto sv = services(); sv && sv->clipboard) reads = sv->clipboard->reads_by_others();
    std::vector<ClipboardSnapshot> due;
    {
        MutexLock lk(restore_mu_);
        const auto now = mono();
        for (auto it = restores_.begin(); it != restores_.end();) {
            auto& snap = it->second;
            if (snap.reads_at_paste && reads && *reads > snap.reads_seen.value_or(*snap.reads_at_paste)) {
                snap.reads_seen = *reads;
                snap.read_seen = now;
                if (!snap.first_read_seen) snap.first_read_seen = now;
            }
            const bool read_done = !snap.field_watched && snap.read_seen &&
                                   (now - *snap.read_seen >= clip::read_grace ||
                                    now - *snap.first_read_seen >= clip::read_limit);
            if (it->first <= now || read_done) {
                due.push_back(std::move(snap));
                it = restores_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& s : due) clip::restore_now(*this, s);
}

void Runtime::restorer_loop() {
    std::uint32_t seen = 0;
    for (;;) {
        bool watch_clipboard = false;
        {
            MutexLock lk(restore_mu_);
            auto stop = [this] {
                MutexLock g(stop_mu_);
                return stopping_;
            };
            if (stop()) return;
            // Nothing to restore: sleep until something is scheduled (or the
            // stop), rather than waking five times a second to find nothing.
            if (restores_.empty() && late_pending_ == 0)
                restore_cv_.wait(restore_mu_, [&]() REQUIRES(restore_mu_) {
                    return !restores_.empty() || late_pending_ > 0 || stop();
                });
            else if (restores_.empty())
                watch_clipboard = true;
            else
                // Looked at often while a paste may be reading the content.
                restore_cv_.wait_for(restore_mu_, std::min<std::chrono::steady_clock::duration>(
                                                      restores_.begin()->first - mono(), 40ms));
            if (stop()) return;
        }
        auto sv = services();
        // Only guards watch: they look as each change comes (a user's copy
        // is read at once, before anything can cover it), and at least
        // every 40 ms for the stop, a restore and the guards' ends.
        if (watch_clipboard) {
            if (sv && sv->clipboard) (void)sv->clipboard->wait_for_change(seen, 40ms);
            else std::this_thread::sleep_for(40ms);
        }
        run_due_restores();
        if (sv && sv->clipboard) seen = sv->clipboard->sequence_number();
    }
}

}  // namespace tarnwick::inline_windows
