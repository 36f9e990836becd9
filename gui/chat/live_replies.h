// Which chat replies are being written at this moment. Every chat turn that
// knows its thread and its generation holds an entry for as long as it
// runs; each change raises the version and is announced to the pages as
// "tarnwick:chat-live", and a page that has just opened asks for the
// current state with the command `chat_live_replies`. Kept in memory only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::chat {

struct LiveReply {
    std::string thread_id;
    std::string generation_id;
    bool operator==(const LiveReply&) const = default;
};

struct LiveRepliesSnapshot {
    std::uint64_t version = 0;
    std::vector<LiveReply> replies;
    // {"version": n, "replies": [{"threadId", "generationId"}...]}.
    nlohmann::json to_json() const;
};

class LiveReplies;

// Held by a running chat turn; releasing it (or destroying it) takes the
// turn's entry out. Move-only; releasing twice does nothing the second time.
class LiveReplyGuard {
public:
    LiveReplyGuard() = default;
    LiveReplyGuard(LiveReplyGuard&& o) noexcept;
    LiveReplyGuard& operator=(LiveReplyGuard&& o) noexcept;
    LiveReplyGuard(const LiveReplyGuard&) = delete;
    LiveReplyGuard& operator=(const LiveReplyGuard&) = delete;
    ~LiveReplyGuard() { release(); }

    void release();
    bool holds_entry() const { return entry_.has_value(); }

private:
    friend class LiveReplies;
    LiveReplyGuard(std::shared_ptr<LiveReplies> owner, LiveReply entry)
        : owner_(std::move(owner)), entry_(std::move(entry)) {}
    std::shared_ptr<LiveReplies> owner_;
    std::optional<LiveReply> entry_;
};

class LiveReplies : public std::enable_shared_from_this<LiveReplies> {
public:
    // `host` receives the announcements; null announces nothing.
    explicit LiveReplies(HostServices* host) : host_(host) {}

    // Enters a reply that is being written. A missing or empty id enters
    // nothing, announces nothing and gives a guard without an entry.
    LiveReplyGuard enter(const std::optional<std::string>& thread_id, const std::optional<std::string>& generation_id);

    LiveRepliesSnapshot snapshot() const;

private:
    friend class LiveReplyGuard;
    void leave(const LiveReply& entry);
    void announce(const LiveRepliesSnapshot& s) const;

    HostServices* host_;
    mutable Mutex mu_;
    LiveRepliesSnapshot state_ GUARDED_BY(mu_);
};

// `chat_live_replies`: the current snapshot.
void register_live_reply_commands(CommandTable& table, std::shared_ptr<LiveReplies> live);

}  // namespace tarnwick::gui::chat
