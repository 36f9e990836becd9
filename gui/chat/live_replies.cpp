#include "gui/chat/live_replies.h"

#include <algorithm>

#include "base/log.h"

namespace tarnwick::gui::chat {

nlohmann::json LiveRepliesSnapshot::to_json() const {
    nlohmann::json out;
    out["version"] = version;
    out["replies"] = nlohmann::json::array();
    for (const auto& r : replies) {
        nlohmann::json one;
        one["threadId"] = r.thread_id;
        one["generationId"] = r.generation_id;
        out["replies"].push_back(std::move(one));
    }
    return out;
}

LiveReplyGuard::LiveReplyGuard(LiveReplyGuard&& o) noexcept
    : owner_(std::move(o.owner_)), entry_(std::move(o.entry_)) {
    o.entry_.reset();
}

LiveReplyGuard& LiveReplyGuard::operator=(LiveReplyGuard&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
        entry_ = std::move(o.entry_);
        o.entry_.reset();
    }
    return *this;
}

void LiveReplyGuard::release() {
    if (!entry_ || !owner_) return;
    auto entry = std::move(*entry_);
    entry_.reset();
    owner_->leave(entry);
    owner_.reset();
}

LiveReplyGuard LiveReplies::enter(const std::optional<std::string>& thread_id,
                                  const std::optional<std::string>& generation_id) {
    if (!thread_id || thread_id->empty() || !generation_id || generation_id->empty()) return {};
    LiveReply entry{*thread_id, *generation_id};
    LiveRepliesSnapshot copy;
    {
        MutexLock l(mu_);
        state_.replies.push_back(entry);
        ++state_.version;
        copy = state_;
    }
    announce(copy);  // never under the lock
    return LiveReplyGuard(shared_from_this(), std::move(entry));
}

void LiveReplies::leave(const LiveReply& entry) {
    LiveRepliesSnapshot copy;
    {
        MutexLock l(mu_);
        auto gone = std::erase(state_.replies, entry);
        if (gone > 0) ++state_.version;
        copy = state_;
    }
    // Announced even when nothing was removed: the pages order snapshots by
    // version, so an unchanged one does no harm.
    announce(copy);
}

LiveRepliesSnapshot LiveReplies::snapshot() const {
    MutexLock l(mu_);
    return state_;
}

void LiveReplies::announce(const LiveRepliesSnapshot& s) const {
    if (host_ == nullptr) return;
    try {
        host_->emit("tarnwick:chat-live", s.to_json());
    } catch (const std::exception& e) {
        log::get("tarnwick_lib::chat").warn("chat: live replies not announced: {}", e.what());
    }
}

void register_live_reply_commands(CommandTable& table, std::shared_ptr<LiveReplies> live) {
    register_command(table, "chat_live_replies", [live](const nlohmann::json&, CommandContext&) -> Result<nlohmann::json> {
        return live->snapshot().to_json();
    });
}

}  // namespace tarnwick::gui::chat
