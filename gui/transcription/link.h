// The realtime transcription link: one supervised websocket to the hosted
// transcription service (or the local test peer), fed through a bounded
// command queue. The link connects as soon as it starts, reconnects with a
// growing back-off, keeps an idle socket alive with pings, replaces it after
// a suspend or when it is old, and turns the service's transcripts into
// events. Dictation talks to it only through a `LinkHandle`.
//
// The socket code (Boost.Beast over TLS with OpenSSL) runs on one thread of
// the link's own; the handle may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "gui/transcription/link_wire.h"

namespace tarnwick::gui::transcription::ws {

struct Audio {
    std::vector<std::int16_t> samples;
};
struct PressStart {
    std::string id;
};
struct Commit {
    std::string id;
};
struct Clear {
    std::string id;
};
struct Connect {
    std::string reason;
};
struct Vocab {
    std::string prompt;
};
struct PromptRejected {};
using LinkCommand = std::variant<Audio, PressStart, Commit, Clear, Connect, Vocab, PromptRejected>;

// "audio", "start_press", "commit_press", "clear_press", "connect", ...
std::string_view command_name(const LinkCommand& c);

struct LinkStatus {
    std::uint64_t attempt = 0;
    bool connected = false;
    bool operator==(const LinkStatus&) const = default;
};

enum class EndKind { Recycle, Retry, Closed };

// The bounded queue (256 commands) between the senders and the link, the
// latest status, the recycle request and the counter of audio the link had
// to drop. Shared by the handle's clones and the link.
class LinkShared {
public:
    static constexpr std::size_t kCapacity = 256;

    enum class Push { Ok, TimedOut, Closed };
    Push push(LinkCommand c, std::chrono::milliseconds wait);
    bool try_push(LinkCommand c);
    std::optional<LinkCommand> try_pop();
    // The next command when it is audio.
    std::optional<Audio> try_pop_audio();
    bool empty() const;
    void close();
    bool closed() const;

    LinkStatus status() const;
    // Publishes a value and wakes every waiter.
    void publish(LinkStatus s);
    // Waits until the status satisfies `pred` or `deadline` passes or the
    // link is gone; answers whether `pred` held.
    bool wait_status(const std::function<bool(const LinkStatus&)>& pred,
                     std::chrono::steady_clock::time_point deadline);

    // Asks the link to drop its socket and connect anew; kept until a stage
    // of the link takes it.
    void request_recycle();
    bool take_recycle() { return recycle_.exchange(false); }

    std::atomic<std::uint64_t> dropped_audio{0};  // audio the link discarded while not live
    std::atomic<std::uint64_t> gap_frames{0};     // live frames that never reached the queue

    // Called (outside the lock) after each push, close and recycle request:
    // the link's thread wakes up. Audio joining a queue that is not empty
    // wakes nobody: the link empties the queue before it sleeps.
    void set_waker(std::function<void()> waker);

private:
    void wake();

    mutable Mutex mu_;
    CondVar room_cv_, status_cv_;
    std::deque<LinkCommand> queue_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
    LinkStatus status_ GUARDED_BY(mu_);
    std::atomic<bool> recycle_{false};
    std::function<void()> waker_;
};

// What dictation holds of one link session; cheap to copy.
class LinkHandle {
public:
    LinkHandle() = default;
    explicit LinkHandle(std::shared_ptr<LinkShared> shared) : shared_(std::move(shared)) {}

    // Queues one command, waiting at most 2 s for room (10 s for audio).
    // Errors: "ws command queue timed out: {kind}", "ws command queue closed: {kind}".
    Result<void> send_command(LinkCommand c) const;
    Result<void> send_audio(std::vector<std::int16_t> samples) const;
    Result<void> start_press(std::string id) const { return send_command(PressStart{std::move(id)}); }
    Result<void> commit_press(std::string id) const { return send_command(Commit{std::move(id)}); }
    Result<void> clear_press(std::string id) const { return send_command(Clear{std::move(id)}); }
    // Never waits; false when the queue is full or closed.
    bool try_send_audio(std::vector<std::int16_t> samples) const;
    // Connected at once, or after asking the link to connect, within `wait`.
    bool connect_before_press(std::chrono::milliseconds wait) const;
    // Asks for a new socket and waits for it (an attempt after the current one).
    bool fresh_socket(std::chrono::milliseconds wait) const;

    LinkStatus status() const { return shared_->status(); }
    LinkShared& shared() const { return *shared_; }
    explicit operator bool() const { return shared_ != nullptr; }

private:
    std::shared_ptr<LinkShared> shared_;
};

// What every link of one run of the program shares: the prompt gate (a
// rejected prompt stays off for the rest of the run) and the instant of the
// last failed-connection report (at most one every ten minutes).
struct LinkRun {
    PromptGate gate;
    Mutex report_mu;
    std::optional<std::chrono::steady_clock::time_point> last_report GUARDED_BY(report_mu);
};

// What the link needs of the program.
struct LinkDeps {
    // The gateway's base address ("https://..."), read before every attempt;
    // empty when none is configured.
    std::function<std::string()> gateway_base;
    // The local test peer's port (0: none), read before every attempt.
    std::function<std::uint16_t()> test_port = [] { return std::uint16_t{0}; };
    // The credential for the gateway (blocking; run off the socket thread).
    std::function<Result<std::string>(const std::string& gateway_base)> access_token;
    // The vocabulary prompt, or none; bounded by its own time-out.
    std::function<std::optional<std::string>()> vocab_prompt;
    std::shared_ptr<LinkRun> run = std::make_shared<LinkRun>();
    // Front-end events (the completed transcripts among them).
    std::function<void(const std::string&, const nlohmann::json&)> emit;
    std::function<void(const std::string&, const nlohmann::json&)> analytics;
    SleepDetector::Source clock = SleepDetector::system_readings;
    // The wait before the vocabulary task's attempts (15 s; tests shorten it).
    std::chrono::milliseconds vocab_retry = std::chrono::seconds(15);
};

// One running link session: its thread, its socket, its tasks. Dropping it
// ends the session at whatever it was doing and closes the queue, so every
// sender learns that the link is gone.
class Link {
public:
    static std::unique_ptr<Link> start(LinkDeps deps);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    LinkHandle handle() const { return LinkHandle(shared_); }

    struct Impl;

private:
    Link() = default;
    std::shared_ptr<LinkShared> shared_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::gui::transcription::ws
