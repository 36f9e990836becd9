#include "gui/chat/cancel.h"

#include <string>
#include <vector>

#include "base/unicode.h"

namespace tarnwick::gui::chat {

void Wakeup::wake() {
    // Taking the lock orders the wake after any check a sleeper is making.
    { MutexLock l(m); }
    cv.notify_all();
}

void CancelHandle::cancel() {
    cancelled_.exchange(true);
    std::vector<std::shared_ptr<Wakeup>> live;
    {
        MutexLock l(m_);
        for (const auto& [_, w] : waiters_)
            if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (const auto& w : live) w->wake();
}

std::uint64_t CancelHandle::subscribe(std::shared_ptr<Wakeup> w) {
    MutexLock l(m_);
    waiters_.emplace(next_, std::move(w));
    return next_++;
}

void CancelHandle::unsubscribe(std::uint64_t token) {
    MutexLock l(m_);
    waiters_.erase(token);
}

CancelWatch::CancelWatch(std::shared_ptr<CancelHandle> handle)
    : handle_(std::move(handle)), wakeup_(std::make_shared<Wakeup>()), token_(handle_->subscribe(wakeup_)) {}

CancelWatch::~CancelWatch() { handle_->unsubscribe(token_); }

bool is_transient_stream_error(std::string_view text) {
    const std::string t = text::to_lower_ascii(text);
    if (!t.starts_with("sse:") && !t.starts_with("request failed:")) return false;
    for (const char* phrase : {"error decoding response body", "transport error", "connection", "reset", "timed out",
                               "timeout", "incomplete message", "unexpected eof"})
        if (t.find(phrase) != std::string::npos) return true;
    return false;
}

}  // namespace tarnwick::gui::chat
