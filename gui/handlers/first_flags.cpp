#include "gui/handlers/first_flags.h"


#include "base/log.h"
#include "gui/handlers/flag_commands.h"

namespace tarnwick::gui::handlers {

namespace {

const log::Logger& aquarium_log() {
    static const auto l = log::get("tarnwick_lib::aquarium");
    return l;
}

long long whole_ms(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : ms;
}

}  // namespace

// One answer, from the fetch task to the choice: success or an error text.
struct FirstFlagAnswer::Channel {
    Mutex m;
    CondVar cv;
    std::optional<Result<void>> answer GUARDED_BY(m);
    bool sender_gone GUARDED_BY(m) = false;
    bool receiver_gone GUARDED_BY(m) = false;
};

FirstFlagAnswer::FirstFlagAnswer(Deps d) : d_(std::move(d)) {}

FirstFlagAnswer::~FirstFlagAnswer() {
    MutexLock l(mutex_);
    if (pending_) {
        MutexLock cl(pending_->m);
        pending_->receiver_gone = true;
    }
}

bool FirstFlagAnswer::arm(bool test_mode, bool has_test_flags_address) {
    if (test_mode && !has_test_flags_address) return false;
    if (!d_.store || !d_.fetch || !d_.spawn) return false;
    const auto state = d_.store->snapshot();
    for (const auto& e : d_.store->list_effective())
        if (e.name == "aquarium_redesign" &&
            (e.source == flags::FlagSource::env || e.source == flags::FlagSource::override_))
            return false;
    if (state.remote_fetched_at) return false;

    auto ch = std::make_shared<Channel>();
    const auto asked = d_.now();
    // The sender's end: whatever happens to the task, the choice learns
    // that it is gone.
    struct Sender {
        std::shared_ptr<Channel> ch;
        ~Sender() {
            {
                MutexLock l(ch->m);
                ch->sender_gone = true;
            }
            ch->cv.notify_all();
        }
    };
    std::shared_ptr<Sender> sender(new Sender{ch});
    d_.spawn([sender, asked, store = d_.store, fetch = d_.fetch, now = d_.now] {
        Result<void> answer = [&]() -> Result<void> {
            auto got = fetch();
            if (!got) return fail(got.error().message());
            if (auto r = store_remote_answers(*store, *got); !r) return fail("not saved: " + r.error().message());
            return {};
        }();
        bool late = false;
        {
            MutexLock l(sender->ch->m);
            late = sender->ch->receiver_gone;
            if (!late) sender->ch->answer = std::move(answer);
        }
        sender->ch->cv.notify_all();
        if (late)
            aquarium_log().info("aquarium: the first flag answer came {} ms after it was asked, too late for this launch",
                                whole_ms(now() - asked));
    });
    MutexLock l(mutex_);
    if (pending_) {
        MutexLock cl(pending_->m);
        pending_->receiver_gone = true;
    }
    pending_ = ch;
    asked_at_ = asked;
    return true;
}

FirstFlagAnswer::Choice FirstFlagAnswer::choose() {
    std::shared_ptr<Channel> ch;
    std::optional<Clock::time_point> asked;
    {
        MutexLock l(mutex_);
        if (chosen_) return *chosen_;
        ch = std::move(pending_);
        pending_.reset();
        asked = asked_at_;
    }
    Choice c;
    if (ch) {
        const auto elapsed = d_.now() - *asked;
        const Clock::duration budget = d_.budget;
        const auto remaining = elapsed < Clock::duration::zero() ? budget
                               : elapsed >= budget               ? Clock::duration::zero()
                                                                 : budget - elapsed;
        MutexLock l(ch->m);
        ch->cv.wait_for(ch->m, remaining, [&]() REQUIRES(ch->m) { return ch->answer.has_value() || ch->sender_gone; });
        const long long n = whole_ms(d_.now() - *asked);
        if (ch->answer && *ch->answer) c.said = fmt::format("aquarium: first flag answer in {} ms", n);
        else if (ch->answer)
            c.said = fmt::format("aquarium: no first flag answer after {} ms: {}", n, ch->answer->error().message());
        else if (ch->sender_gone)
            c.said = fmt::format("aquarium: no first flag answer after {} ms: the fetch stopped without an answer", n);
        else
            c.said = fmt::format("aquarium: no first flag answer within {} ms; this launch runs the panel", n);
        ch->receiver_gone = true;
        l.unlock();
        aquarium_log().info("{}", c.said);
    }
    c.aquarium = d_.store && d_.store->is_enabled("aquarium_redesign");
    MutexLock l(mutex_);
    if (!chosen_) chosen_ = c;
    return *chosen_;
}

}  // namespace tarnwick::gui::handlers
