// The registry of running rewrite sessions and what one session shares with
// other tasks: its cancel flag, the token through which a later gesture takes
// it over, and the slot of its caret overlay.
//
// At most one live session runs at a time: a press is admitted only when
// every registered session has been cancelled (a cancelled one may still be
// winding down), and the writing into a field is serialized on top, so that
// two sessions never write at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace tarnwick::gui::inline_rewrite {

// A session's cancel flag and the wake-up of its waiters.
class CancelState {
public:
    void cancel();
    bool cancelled() const { return flag_.load(); }
    // A cancel because a double tap took the session over for the edit pad:
    // the session yields quietly, which is no cancel by the user.
    void supersede();
    bool superseded() const { return superseded_.load(); }
    // Waits up to `d`; true when the session is cancelled (at once when it
    // already was).
    bool wait_for(std::chrono::milliseconds d);

    // While the returned link lives, a cancel requests a stop of `source`
    // (at once when the session is already cancelled): work that takes a
    // stop token ends at the cancel without a thread watching for it.
    class Link {
    public:
        Link(std::shared_ptr<CancelState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        Link(Link&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
        Link(const Link&) = delete;
        Link& operator=(const Link&) = delete;
        Link& operator=(Link&&) = delete;
        ~Link();

    private:
        std::shared_ptr<CancelState> state_;
        std::uint64_t id_;
    };
    [[nodiscard]] static Link link(const std::shared_ptr<CancelState>& state, std::stop_source source);

private:
    std::atomic<bool> flag_{false};
    std::atomic<bool> superseded_{false};
    Mutex mu_;
    CondVar cv_;
    std::uint64_t next_link_ GUARDED_BY(mu_) = 0;
    std::vector<std::pair<std::uint64_t, std::stop_source>> linked_ GUARDED_BY(mu_);
};

class SessionRegistry;

// The guard of one registry entry; releasing it cancels the session and
// removes the entry.
class SessionSlot {
public:
    SessionSlot(SessionSlot&&) noexcept;
    SessionSlot& operator=(SessionSlot&&) noexcept;
    SessionSlot(const SessionSlot&) = delete;
    SessionSlot& operator=(const SessionSlot&) = delete;
    ~SessionSlot();

    std::uint64_t number() const { return number_; }
    const std::shared_ptr<CancelState>& cancel() const { return cancel_; }
    void release();

private:
    friend class SessionRegistry;
    SessionSlot(std::shared_ptr<SessionRegistry> registry, std::uint64_t number, std::shared_ptr<CancelState> cancel);
    std::shared_ptr<SessionRegistry> registry_;
    std::uint64_t number_ = 0;
    std::shared_ptr<CancelState> cancel_;
};

class SessionRegistry : public std::enable_shared_from_this<SessionRegistry> {
public:
    static constexpr std::size_t kMaxEntries = 4;

    // Never waits; none while a live session has not yet bound its field,
    // or while four entries remain. A caller that knows the process of the
    // field it will work on gives it, so that the session can be cancelled
    // by that process before it has read the field.
    std::optional<SessionSlot> acquire(std::uint32_t pid = 0);
    // Records the field a session works on; false when the session is gone
    // or cancelled, or another session holds the same field key.
    bool bind_field(std::uint64_t session, std::string field_key, std::uint32_t pid);
    // Cancels one session (false when it is not registered) or all.
    bool cancel(std::uint64_t session);
    bool supersede(std::uint64_t session);
    void cancel_all();
    // Cancels every session working on a field of the process; true when
    // there was one.
    bool cancel_by_pid(std::int32_t pid);
    std::size_t size() const;
    // Held while a session writes into a field.
    Mutex& writing() RETURN_CAPABILITY(write_mu_) { return write_mu_; }

private:
    friend class SessionSlot;
    void release(std::uint64_t number);
    struct Entry {
        std::uint64_t number = 0;
        std::shared_ptr<CancelState> cancel;
        bool pending = true;
        std::optional<std::string> field_key;
        std::uint32_t pid = 0;
    };
    mutable Mutex mu_;
    std::vector<Entry> entries_ GUARDED_BY(mu_);
    std::uint64_t next_ GUARDED_BY(mu_) = 1;
    Mutex write_mu_;
};

// Lets a second tap take a session over: registering a session number
// succeeds only while the token is not superseded.
class SupersedeToken {
public:
    bool register_session(std::uint64_t number);
    // Marks the token superseded; the session registered in it, if any.
    std::optional<std::uint64_t> supersede();
    bool superseded() const;
    std::optional<std::chrono::steady_clock::time_point> instant() const;
    void set_instant(std::chrono::steady_clock::time_point t);

private:
    mutable Mutex mu_;
    std::optional<std::uint64_t> session_ GUARDED_BY(mu_);
    bool superseded_ GUARDED_BY(mu_) = false;
    std::optional<std::chrono::steady_clock::time_point> instant_ GUARDED_BY(mu_);
};

// The caret overlay already shown for a session, and when.
struct OverlayShown {
    std::uint64_t overlay = 0;
    std::chrono::steady_clock::time_point at;
};
class CaretOverlaySlot {
public:
    void put(OverlayShown v);
    std::optional<OverlayShown> take();

private:
    Mutex mu_;
    std::optional<OverlayShown> value_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::gui::inline_rewrite
