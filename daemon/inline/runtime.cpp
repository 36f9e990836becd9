#include "daemon/inline/runtime.h"

#include "daemon/inline/cancel.h"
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

void Runtime::watch_late_copy(ClipboardSave saved, std::uint32_t sequence, std::chrono::milliseconds watch) {
    {
        MutexLock lk(restore_mu_);
        late_copies_.push_back({std::move(saved), sequence, mono() + watch});
    }
    restore_cv_.notify_all();
}

void Runtime::run_due_restores() {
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
    run_late_copy_watches();
}

void Runtime::run_late_copy_watches() {
    auto sv = services();
    if (!sv || !sv->clipboard) return;
    platform::Clipboard& cb = *sv->clipboard;
    // Not while a copy of ours waits for its answer: the change it waits
    // for may be this one. The next round looks again.
    if (!copy_mu_.try_lock()) return;
    MutexLock copying(copy_mu_, std::adopt_lock);
    std::vector<LateCopyWatch> changed;
    {
        MutexLock lk(restore_mu_);
        const auto now = mono();
        std::erase_if(late_copies_, [&](const LateCopyWatch& w) { return w.until <= now; });
        if (late_copies_.empty()) return;
        const std::uint32_t seq = cb.sequence_number();
        for (auto& w : late_copies_)
            if (w.sequence != seq) changed.push_back(w);
    }
    if (changed.empty()) return;
    // A result of ours written since (it carries our mark): the clipboard
    // is the delivery's now, and is not watched any more.
    if (const auto mark = cb.register_format(platform::exclude_from_monitor_format);
        mark != 0 && cb.is_format_available(mark)) {
        MutexLock lk(restore_mu_);
        late_copies_.clear();
        return;
    }
    // The change is the late answer unless the clipboard holds the user's
    // copy (put back by a copy of ours that came in time).
    const auto now_text = clip::read_text(cb);
    if (now_text != changed.front().saved.text) {
        ilog().info("inline clipboard: a copy answered after its time took the clipboard; the user's copy is put back");
        clip::put_back(cb, changed.front().saved);
    }
    const std::uint32_t seq = cb.sequence_number();
    MutexLock lk(restore_mu_);
    for (auto& w : late_copies_) w.sequence = seq;
}

void Runtime::restorer_loop() {
    for (;;) {
        {
            MutexLock lk(restore_mu_);
            auto stop = [this] {
                MutexLock g(stop_mu_);
                return stopping_;
            };
            if (stop()) return;
            // Nothing to restore: sleep until something is scheduled (or the
            // stop), rather than waking five times a second to find nothing.
            if (restores_.empty() && late_copies_.empty())
                restore_cv_.wait(restore_mu_, [&]() REQUIRES(restore_mu_) {
                    return !restores_.empty() || !late_copies_.empty() || stop();
                });
            else if (restores_.empty())
                restore_cv_.wait_for(restore_mu_, 40ms);
            else
                // Looked at often while a paste may be reading the content.
                restore_cv_.wait_for(restore_mu_, std::min<std::chrono::steady_clock::duration>(
                                                      restores_.begin()->first - mono(), 40ms));
            if (stop()) return;
        }
        run_due_restores();
    }
}

}  // namespace tarnwick::inline_windows
