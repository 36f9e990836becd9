#include "gui/transcription/link.h"

#include <pthread.h>

#include <random>
#include <span>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"

namespace tarnwick::gui::transcription::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using asio::awaitable;
using asio::use_awaitable;

namespace {

const auto& link_log() {
    static const auto l = log::get("tarnwick_lib::transcription::ws");
    return l;
}

std::uint64_t ms_since(Clock::time_point t) {
    const auto now = Clock::now();
    return now > t ? static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(now - t).count()) : 0;
}

}  // namespace

std::string_view command_name(const LinkCommand& c) {
    static constexpr std::string_view names[] = {"audio",   "start_press",  "commit_press",   "clear_press",
                                                 "connect", "update_vocab", "prompt_rejected"};
    return names[c.index()];
}

// ---------------------------------------------------------------------------
// The queue, the status and the handle.

LinkShared::Push LinkShared::push(LinkCommand c, milliseconds wait) {
    {
        MutexLock lock(mu_);
        const auto deadline = Clock::now() + wait;
        while (!closed_ && queue_.size() >= kCapacity)
            if (!room_cv_.wait_until(mu_, deadline) && queue_.size() >= kCapacity && !closed_)
                return Push::TimedOut;
        if (closed_) return Push::Closed;
        queue_.push_back(std::move(c));
    }
    wake();
    return Push::Ok;
}

bool LinkShared::try_push(LinkCommand c) {
    bool wake_link = !std::holds_alternative<Audio>(c);
    {
        MutexLock lock(mu_);
        if (closed_ || queue_.size() >= kCapacity) return false;
        wake_link = wake_link || queue_.empty();
        queue_.push_back(std::move(c));
    }
    if (wake_link) wake();
    return true;
}

std::optional<Audio> LinkShared::try_pop_audio() {
    std::optional<Audio> out;
    {
        MutexLock lock(mu_);
        if (queue_.empty() || !std::holds_alternative<Audio>(queue_.front())) return std::nullopt;
        out = std::move(std::get<Audio>(queue_.front()));
        queue_.pop_front();
    }
    room_cv_.notify_one();
    return out;
}

std::optional<LinkCommand> LinkShared::try_pop() {
    std::optional<LinkCommand> out;
    {
        MutexLock lock(mu_);
        if (queue_.empty()) return std::nullopt;
        out = std::move(queue_.front());
        queue_.pop_front();
    }
    room_cv_.notify_one();
    return out;
}

bool LinkShared::empty() const {
    MutexLock lock(mu_);
    return queue_.empty();
}

void LinkShared::close() {
    {
        MutexLock lock(mu_);
        closed_ = true;
        queue_.clear();
    }
    room_cv_.notify_all();
    status_cv_.notify_all();
}

bool LinkShared::closed() const {
    MutexLock lock(mu_);
    return closed_;
}

LinkStatus LinkShared::status() const {
    MutexLock lock(mu_);
    return status_;
}

void LinkShared::publish(LinkStatus s) {
    {
        MutexLock lock(mu_);
        status_ = s;
    }
    status_cv_.notify_all();
}

bool LinkShared::wait_status(const std::function<bool(const LinkStatus&)>& pred, Clock::time_point deadline) {
    MutexLock lock(mu_);
    while (true) {
        if (pred(status_)) return true;
        if (closed_) return false;
        if (!status_cv_.wait_until(mu_, deadline)) return pred(status_);
    }
}

void LinkShared::request_recycle() {
    recycle_ = true;
    wake();
}

void LinkShared::set_waker(std::function<void()> waker) {
    MutexLock lock(mu_);
    waker_ = std::move(waker);
}

void LinkShared::wake() {
    std::function<void()> w;
    {
        MutexLock lock(mu_);
        w = waker_;
    }
    if (w) w();
}

namespace {

Result<void> push_result(LinkShared::Push p, std::string_view kind) {
    switch (p) {
        case LinkShared::Push::Ok: return {};
        case LinkShared::Push::TimedOut: return fail("ws command queue timed out: " + std::string(kind));
        case LinkShared::Push::Closed: break;
    }
    return fail("ws command queue closed: " + std::string(kind));
}

}  // namespace

Result<void> LinkHandle::send_command(LinkCommand c) const {
    const std::string kind(command_name(c));
    return push_result(shared_->push(std::move(c), std::chrono::seconds(2)), kind);
}

Result<void> LinkHandle::send_audio(std::vector<std::int16_t> samples) const {
    return push_result(shared_->push(Audio{std::move(samples)}, std::chrono::seconds(10)), "audio");
}

bool LinkHandle::try_send_audio(std::vector<std::int16_t> samples) const {
    return shared_->try_push(Audio{std::move(samples)});
}

bool LinkHandle::connect_before_press(milliseconds wait) const {
    const auto now_status = shared_->status();
    if (now_status.connected) return true;
    const auto target = now_status.attempt == UINT64_MAX ? UINT64_MAX : now_status.attempt + 1;
    if (auto r = send_command(Connect{"press"}); !r) {
        link_log().warn("[txn] ws: failed to request connect before press: {}", r.error().message());
        return false;
    }
    shared_->wait_status([&](const LinkStatus& s) { return s.attempt >= target && s.connected; }, Clock::now() + wait);
    return shared_->status().connected;
}

bool LinkHandle::fresh_socket(milliseconds wait) const {
    const auto before = shared_->status().attempt;
    shared_->request_recycle();
    return shared_->wait_status([&](const LinkStatus& s) { return s.attempt > before && s.connected; },
                                Clock::now() + wait);
}

// ---------------------------------------------------------------------------
// The socket.

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One open (or opening) websocket, plain or over TLS.
struct Socket {
    std::unique_ptr<asio::ssl::context> tls_ctx;  // outlives the stream that uses it
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> tls;

    void close_now() {
        beast::error_code ec;
        if (plain) beast::get_lowest_layer(*plain).socket().close(ec);
        if (tls) beast::get_lowest_layer(*tls).socket().close(ec);
    }
};

struct ParsedUrl {
    bool secure = false;
    std::string host, port, host_header, target;
};

std::optional<ParsedUrl> parse_ws_url(const std::string& url, std::string& error) {
    ParsedUrl u;
    std::string_view rest = url;
    if (rest.starts_with("wss://")) {
        u.secure = true;
        rest.remove_prefix(6);
    } else if (rest.starts_with("ws://")) {
        rest.remove_prefix(5);
    } else {
        error = "unsupported URL scheme";
        return std::nullopt;
    }
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    u.host_header = std::string(authority);
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            error = "invalid IPv6 address";
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) {
        error = "empty host";
        return std::nullopt;
    }
    u.host = std::string(host);
    u.port = port.empty() ? (u.secure ? "443" : "80") : std::string(port);
    if (u.port.find_first_not_of("0123456789") != std::string::npos) {
        error = "invalid port number";
        return std::nullopt;
    }
    u.target = target.empty() || target[0] != '/' ? "/" + std::string(target) : std::string(target);
    if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
    return u;
}

bool is_loopback_host(std::string_view host) {
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// The client's upgrade request carries exactly the standard headers.
template <class Ws>
void prepare(Ws& ws) {
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    ws.text(true);
}

template <class Ws>
awaitable<beast::error_code> write_text(Ws& ws, const std::string& text) {
    beast::error_code ec;
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
    co_return ec;
}

template <class Ws>
awaitable<beast::error_code> write_ping(Ws& ws) {
    beast::error_code ec;
    co_await ws.async_ping({}, asio::redirect_error(use_awaitable, ec));
    co_return ec;
}

awaitable<beast::error_code> socket_write(Socket& s, const std::string& text) {
    if (s.plain) co_return co_await write_text(*s.plain, text);
    co_return co_await write_text(*s.tls, text);
}

awaitable<beast::error_code> socket_ping(Socket& s) {
    if (s.plain) co_return co_await write_ping(*s.plain);
    co_return co_await write_ping(*s.tls);
}

struct ConnectError {
    bool rate_limited = false;
    std::optional<std::uint64_t> retry_after;
    std::string message;
};

// One connection attempt's outcome, filled on the link thread.
struct Attempt {
    bool finished = false;
    bool abandoned = false;
    std::shared_ptr<Socket> socket;  // while opening, for abandoning; the result after
    bool prompt_sent = false;
    std::optional<ConnectError> error;
};

// One live connection's shared parts.
struct Connection {
    std::shared_ptr<Socket> socket;
    SessionTracker tracker;
    std::atomic<std::uint64_t> inbound{0};
    bool reader_done = false;
    bool reader_failed = false;
    std::string reader_error;
    bool aborted = false;
    // The press this socket streams (from its start to its commit or clear)
    // and the audio messages it carried of it.
    std::optional<std::string> press_id;
    std::uint64_t press_frames = 0;
};

}  // namespace

struct Link::Impl {
    LinkDeps deps;
    std::shared_ptr<LinkShared> shared;
    asio::thread_pool blocking{2};
    asio::io_context ioc{1};
    std::thread thread;
    // The link thread's wake-up: set by every event, consumed by the waits.
    bool wake_pending = false;
    asio::steady_timer* wake_timer = nullptr;
    std::mt19937 rng{std::random_device{}()};

    void local_wake() {
        wake_pending = true;
        if (wake_timer) wake_timer->cancel();
    }

    // Waits until an event or `deadline`.
    awaitable<void> wait_until(Clock::time_point deadline) {
        if (wake_pending) {
            wake_pending = false;
            co_return;
        }
        asio::steady_timer timer(ioc, deadline);
        wake_timer = &timer;
        beast::error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        wake_timer = nullptr;
        wake_pending = false;
    }

    // Runs a blocking call on the link's blocking threads.
    // The caller resumes on the link thread: the answer is posted back to it
    // and wakes a timer there.
    template <class T>
    awaitable<T> blocking_call(std::function<T()> f) {
        auto result = std::make_shared<std::optional<T>>();
        auto done = std::make_shared<asio::steady_timer>(ioc, Clock::time_point::max());
        asio::post(blocking, [this, f = std::move(f), result, done] {
            auto value = f();
            asio::post(ioc, [result, done, value = std::move(value)]() mutable {
                *result = std::move(value);
                done->cancel();
            });
        });
        beast::error_code ec;
        while (!*result) co_await done->async_wait(asio::redirect_error(use_awaitable, ec));
        co_return std::move(**result);
    }

    awaitable<void> supervise();
    awaitable<void> connect(RealtimeTarget target, std::shared_ptr<Attempt> a);
    awaitable<void> read_loop(std::shared_ptr<Connection> c);
    awaitable<std::variant<EndKind, std::string>> control_loop(const std::string& deployment,
                                                               std::shared_ptr<Connection> c);
    awaitable<std::optional<std::string>> timed_send(Connection& c, const std::string* text, const char* label);
    awaitable<std::optional<std::string>> timed_send(Connection& c, std::span<const std::string> texts,
                                                     const char* label);
    awaitable<milliseconds> backoff_wait(milliseconds wait, milliseconds current);
    awaitable<void> vocab_task(std::string deployment);
    void report_failure(const std::string& text, std::uint64_t backoff_ms);
};

std::unique_ptr<Link> Link::start(LinkDeps deps) {
    std::unique_ptr<Link> link(new Link());
    link->shared_ = std::make_shared<LinkShared>();
    link->impl_ = std::make_unique<Impl>();
    auto* impl = link->impl_.get();
    impl->deps = std::move(deps);
    if (!impl->deps.run) impl->deps.run = std::make_shared<LinkRun>();
    impl->shared = link->shared_;
    impl->shared->set_waker([impl] { asio::post(impl->ioc, [impl] { impl->local_wake(); }); });
    asio::co_spawn(impl->ioc, impl->supervise(), asio::detached);
    impl->thread = std::thread([impl] {
        // Named for what it does, not after the thread that started it.
        (void)::pthread_setname_np(::pthread_self(), "dictation link");
        try {
            impl->ioc.run();
        } catch (const std::exception& e) {
            link_log().error("[txn] ws: link thread ended: {}", e.what());
        }
    });
    return link;
}

Link::~Link() {
    if (!impl_) return;
    shared_->set_waker(nullptr);
    shared_->close();
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->blocking.join();
}

// ---------------------------------------------------------------------------
// The supervisor.

void Link::Impl::report_failure(const std::string& detail, std::uint64_t backoff_ms) {
    auto& run = *deps.run;
    {
        MutexLock lock(run.report_mu);
        const auto now = Clock::now();
        if (run.last_report && (now < *run.last_report || now - *run.last_report < std::chrono::seconds(600))) return;
        run.last_report = now;
    }
    if (deps.analytics)
        deps.analytics("transcription_ws_connect_failed",
                       nlohmann::json{{"detail", std::string(text::truncate_chars(detail, 160))}, {"backoff_ms", backoff_ms}});
}

awaitable<milliseconds> Link::Impl::backoff_wait(milliseconds wait, milliseconds current) {
    const auto deadline = Clock::now() + wait;
    SleepDetector detector(deps.clock);
    auto last_check = Clock::now();
    while (true) {
        if (shared->take_recycle()) {
            link_log().info("[txn] ws: backoff cut short by a recycle request");
            co_return next_backoff(current);
        }
        while (auto cmd = shared->try_pop()) {
            if (std::holds_alternative<Audio>(*cmd)) {
                ++shared->dropped_audio;
            } else if (std::holds_alternative<PressStart>(*cmd)) {
                co_return next_backoff(current);
            } else if (auto* c = std::get_if<Connect>(&*cmd)) {
                link_log().info("[txn] ws: backoff cut short by connect request (reason={})", c->reason);
                co_return next_backoff(current);
            }
        }
        const auto next = std::min(last_check + std::chrono::seconds(5), deadline);
        if (Clock::now() < next) {
            co_await wait_until(next);
            continue;
        }
        last_check = Clock::now();
        if (detector.check()) {
            link_log().info("[txn] ws: woke from sleep — reconnecting now");
            co_return kFirstBackoff;
        }
        if (Clock::now() >= deadline) co_return next_backoff(current);
    }
}

awaitable<void> Link::Impl::supervise() {
    milliseconds backoff = kFirstBackoff;
    std::uint64_t attempt = 0;
    while (true) {
        // 1. Drain.
        bool press_waiting = false;
        while (auto cmd = shared->try_pop()) {
            if (std::holds_alternative<Audio>(*cmd))
                ++shared->dropped_audio;
            else if (std::holds_alternative<Connect>(*cmd))
                press_waiting = true;
        }
        // 2. Target.
        std::string base = deps.gateway_base ? deps.gateway_base() : std::string();
        while (!base.empty() && base.back() == '/') base.pop_back();
        std::string error;
        const auto test_port = deps.test_port ? deps.test_port() : std::uint16_t{0};
        auto target = build_target(base, deployment_name(), test_port, &error);
        if (!target) {
            link_log().warn("[txn] ws: config build failed ({}); retrying in {}", error, short_duration(backoff));
            backoff = co_await backoff_wait(backoff, backoff);
            continue;
        }
        // 3. Attempt start.
        if (attempt != UINT64_MAX) ++attempt;
        const auto started = Clock::now();
        SleepDetector detector(deps.clock);
        auto last_check = Clock::now();

        // 4. Connecting.
        const auto hard = started + std::chrono::seconds(8);
        std::optional<Clock::time_point> stall;
        if (press_waiting) stall = started + std::chrono::seconds(2);
        auto a = std::make_shared<Attempt>();
        asio::co_spawn(ioc, connect(*target, a), asio::detached);
        std::optional<std::variant<EndKind, std::string>> end;  // end of this attempt
        std::optional<ConnectError> connect_error;
        while (!a->finished) {
            if (shared->take_recycle()) {
                press_waiting = true;
                if (!stall) stall = started + std::chrono::seconds(2);
            }
            while (auto cmd = shared->try_pop()) {
                if (std::holds_alternative<Audio>(*cmd)) {
                    ++shared->dropped_audio;
                } else if (auto* c = std::get_if<Connect>(&*cmd)) {
                    link_log().info("[txn] ws: connect requested while connecting (reason={})", c->reason);
                    press_waiting = true;
                    if (!stall) stall = started + std::chrono::seconds(2);
                }
            }
            const auto now = Clock::now();
            if (now >= last_check + std::chrono::seconds(5) || now >= hard || (stall && now >= *stall)) {
                last_check = now;
                if (detector.check()) {
                    link_log().info("[txn] ws: slept during connect — starting a fresh attempt");
                    end = EndKind::Retry;
                    break;
                }
                if (now >= hard) {
                    end = std::string("ws connect: no answer within 8s");
                    break;
                }
                if (stall && now >= *stall) {
                    link_log().info("[txn] ws: connect stalled for {}ms with a press waiting — starting a fresh attempt",
                                    ms_since(started));
                    end = EndKind::Retry;
                    break;
                }
            }
            auto next = std::min(last_check + std::chrono::seconds(5), hard);
            if (stall) next = std::min(next, *stall);
            co_await wait_until(next);
        }
        if (!a->finished) {
            a->abandoned = true;
            if (a->socket) a->socket->close_now();
        } else if (a->error) {
            connect_error = a->error;
        }

        bool live_ended = false;
        if (a->finished && !a->error) {
            // 5. Live connection.
            shared->publish({attempt, true});
            if (!a->prompt_sent && deps.run->gate.allowed(target->deployment))
                asio::co_spawn(ioc, vocab_task(target->deployment), asio::detached);
            auto conn = std::make_shared<Connection>();
            conn->socket = a->socket;
            asio::co_spawn(ioc, read_loop(conn), asio::detached);
            auto outcome = co_await control_loop(target->deployment, conn);
            conn->aborted = true;
            conn->socket->close_now();
            if (conn->press_id) {
                // The service's buffer of this press went with the socket: a
                // commit on the next socket would carry only the rest of the
                // press. Counted as a gap, the release replays the press from
                // the audio dictation kept of it.
                const auto lost = std::max<std::uint64_t>(conn->press_frames, 1);
                shared->gap_frames += lost;
                link_log().warn("[txn] ws: the connection ended during press id={}; {} audio message(s) of it are lost",
                                *conn->press_id, lost);
            }
            end = std::move(outcome);
            live_ended = true;
        }

        // 6. End handling.
        const bool long_lived = Clock::now() - started >= std::chrono::seconds(180);
        if (connect_error && connect_error->rate_limited) {
            const std::uint64_t floor_s =
                connect_error->retry_after && *connect_error->retry_after >= 61 ? *connect_error->retry_after : 60;
            const auto floor = floor_s > 3600 ? milliseconds(3600 * 1000) : milliseconds(floor_s * 1000);
            const auto wait = std::max(floor, backoff);
            link_log().warn("[txn] ws: rate-limited on connect ({}); reconnecting in {}", connect_error->message,
                            short_duration(wait));
            shared->publish({attempt, false});
            backoff = co_await backoff_wait(wait, backoff);
            continue;
        }
        std::string failure;
        if (connect_error) failure = connect_error->message;
        if (end && std::holds_alternative<std::string>(*end)) failure = std::get<std::string>(*end);
        if (!failure.empty()) {
            std::uint64_t figure = static_cast<std::uint64_t>(backoff.count());
            if (long_lived) {
                backoff = kFirstBackoff;
                figure = 500;
            }
            report_failure(failure, figure);
            shared->publish({attempt, false});
            if (press_waiting) {
                link_log().warn("[txn] ws: dropped ({}); a press is waiting — retrying now", failure);
                backoff = next_backoff(backoff);
                continue;
            }
            link_log().warn("[txn] ws: dropped ({}); reconnecting in {}", failure, short_duration(backoff));
            backoff = co_await backoff_wait(backoff, backoff);
            continue;
        }
        const auto kind = std::get<EndKind>(*end);
        (void)live_ended;
        if (kind == EndKind::Recycle) {
            link_log().info("[txn] ws: warm recycle after 20min — reconnecting now");
            shared->publish({attempt, false});
            backoff = kFirstBackoff;
        } else if (kind == EndKind::Retry) {
            shared->publish({attempt, false});
        } else {
            if (long_lived) backoff = kFirstBackoff;
            link_log().info("[txn] ws: socket closed; reconnecting in {}", short_duration(backoff));
            shared->publish({attempt, false});
            backoff = co_await backoff_wait(backoff, backoff);
        }
    }
}

// ---------------------------------------------------------------------------
// One connection attempt.

awaitable<void> Link::Impl::connect(RealtimeTarget target, std::shared_ptr<Attempt> a) {
    auto finish = [&](std::optional<ConnectError> e) {
        if (a->abandoned) return;
        a->error = std::move(e);
        a->finished = true;
        local_wake();
    };
    auto other = [](std::string m) { return ConnectError{false, std::nullopt, std::move(m)}; };
    const auto start = Clock::now();

    std::string token = "tarnwick-e2e";
    if (!target.e2e) {
        auto fetch = deps.access_token;
        const std::string base = target.gateway_base;
        std::function<Result<std::string>()> call = [fetch, base]() -> Result<std::string> {
            if (!fetch) return fail("no credential source");
            return fetch(base);
        };
        auto r = co_await blocking_call<Result<std::string>>(std::move(call));
        if (a->abandoned) co_return;
        if (!r) {
            finish(other("not signed in: " + r.error().message()));
            co_return;
        }
        token = std::move(*r);
    }
    const std::string url = target.url + "&token=" + percent_encode(token);
    std::string url_error;
    auto parsed = parse_ws_url(url, url_error);
    if (!parsed) {
        finish(other("build ws request: " + url_error));
        co_return;
    }
    // The credential travels in the query: it goes only over TLS, or to this
    // machine (the local test peer).
    if (!parsed->secure && !target.e2e && !is_loopback_host(parsed->host)) {
        finish(other("build ws request: refusing to send the credential unencrypted to " + parsed->host +
                     " (use an https gateway address)"));
        co_return;
    }

    auto sock = std::make_shared<Socket>();
    if (parsed->secure) {
        sock->tls_ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        sock->tls_ctx->set_default_verify_paths();
        sock->tls_ctx->set_verify_mode(asio::ssl::verify_peer);
        sock->tls = std::make_unique<TlsWs>(ioc, *sock->tls_ctx);
        prepare(*sock->tls);
    } else {
        sock->plain = std::make_unique<PlainWs>(ioc);
        prepare(*sock->plain);
    }
    a->socket = sock;

    beast::error_code ec;
    tcp::resolver resolver(ioc);
    auto results = co_await resolver.async_resolve(parsed->host, parsed->port, asio::redirect_error(use_awaitable, ec));
    if (a->abandoned) co_return;
    if (ec) {
        finish(other("ws connect: " + ec.message()));
        co_return;
    }
    if (results.empty()) {
        finish(other("ws connect: could not resolve to any address"));
        co_return;
    }
    websocket::response_type res;
    if (sock->plain) {
        co_await beast::get_lowest_layer(*sock->plain).async_connect(results, asio::redirect_error(use_awaitable, ec));
        if (!ec && !a->abandoned)
            co_await sock->plain->async_handshake(res, parsed->host_header, parsed->target,
                                                  asio::redirect_error(use_awaitable, ec));
    } else {
        co_await beast::get_lowest_layer(*sock->tls).async_connect(results, asio::redirect_error(use_awaitable, ec));
        if (!ec && !a->abandoned) {
            auto& ssl = sock->tls->next_layer();
            SSL_set_tlsext_host_name(ssl.native_handle(), parsed->host.c_str());
            ssl.set_verify_callback(asio::ssl::host_name_verification(parsed->host));
            co_await ssl.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
        }
        if (!ec && !a->abandoned)
            co_await sock->tls->async_handshake(res, parsed->host_header, parsed->target,
                                                asio::redirect_error(use_awaitable, ec));
    }
    if (a->abandoned) co_return;
    if (ec) {
        const unsigned status = res.result_int();
        if (ec == websocket::error::upgrade_declined && status != 101) {
            ConnectError e;
            e.message = refusal_message(status, res.body());
            if (status == 429) {
                e.rate_limited = true;
                if (auto it = res.find("retry-after"); it != res.end())
                    e.retry_after = parse_retry_after(std::string_view(it->value().data(), it->value().size()));
            }
            finish(std::move(e));
        } else {
            finish(other("ws connect: " + ec.message()));
        }
        co_return;
    }
    link_log().info("[txn] ws: connected in {}ms", ms_since(start));

    std::optional<std::string> prompt;
    if (deps.run->gate.allowed(target.deployment) && deps.vocab_prompt) {
        auto fetch = deps.vocab_prompt;
        prompt = co_await blocking_call<std::optional<std::string>>(std::move(fetch));
        if (a->abandoned) co_return;
    }
    const std::string first = wire_text(session_update(target.deployment, prompt));
    ec = co_await socket_write(*sock, first);
    if (a->abandoned) co_return;
    if (ec) {
        sock->close_now();
        finish(other("send session.update: " + ec.message()));
        co_return;
    }
    link_log().info("[txn] ws: session.update sent (vocab={})", prompt.has_value());
    a->prompt_sent = prompt.has_value();
    finish(std::nullopt);
}

// ---------------------------------------------------------------------------
// The reader of one connection.

awaitable<void> Link::Impl::read_loop(std::shared_ptr<Connection> c) {
    auto count = [c](websocket::frame_type, beast::string_view) { ++c->inbound; };
    if (c->socket->plain)
        c->socket->plain->control_callback(count);
    else
        c->socket->tls->control_callback(count);
    const std::string deployment = deployment_name();
    while (true) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        bool text = false;
        if (c->socket->plain) {
            co_await c->socket->plain->async_read(buffer, asio::redirect_error(use_awaitable, ec));
            text = c->socket->plain->got_text();
        } else {
            co_await c->socket->tls->async_read(buffer, asio::redirect_error(use_awaitable, ec));
            text = c->socket->tls->got_text();
        }
        if (c->aborted) co_return;
        if (ec) {
            if (ec == websocket::error::closed) {
                link_log().info("[txn] ws: server sent close");
            } else if (ec == asio::error::eof) {
            } else {
                link_log().warn("[txn] ws read: {}", ec.message());
                c->reader_failed = true;
                c->reader_error = "ws read: " + ec.message();
            }
            c->reader_done = true;
            local_wake();
            co_return;
        }
        ++c->inbound;
        if (!text) continue;
        const auto data = beast::buffers_to_string(buffer.data());
        auto event = decode_inbound(data);
        if (!event) continue;
        auto fx = apply_event(c->tracker, deps.run->gate, *event, Clock::now(), deployment);
        for (auto& [name, props] : fx.analytics)
            if (deps.analytics) deps.analytics(name, props);
        if (fx.prompt_rejected) shared->try_push(PromptRejected{});
        for (auto& [name, payload] : fx.emits)
            if (deps.emit) deps.emit(name, payload);
    }
}

// ---------------------------------------------------------------------------
// The control loop of one connection.

awaitable<std::optional<std::string>> Link::Impl::timed_send(Connection& c, const std::string* text,
                                                             const char* label) {
    if (text) co_return co_await timed_send(c, std::span<const std::string>(text, 1), label);
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer limit(ioc, std::chrono::seconds(5));
    auto sock = c.socket;
    limit.async_wait([timed_out, sock](beast::error_code ec) {
        if (ec) return;
        *timed_out = true;
        sock->close_now();
    });
    beast::error_code ec = co_await socket_ping(*c.socket);
    limit.cancel();
    if (*timed_out) co_return "send " + std::string(label) + ": timed out after 5s — socket wedged";
    if (ec) co_return "send " + std::string(label) + ": " + ec.message();
    co_return std::nullopt;
}

// The messages one after the other, each within 5 s of the first's start
// (one limit for the lot: the audio that queued up while the link slept
// goes out together).
awaitable<std::optional<std::string>> Link::Impl::timed_send(Connection& c, std::span<const std::string> texts,
                                                             const char* label) {
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer limit(ioc, std::chrono::seconds(5));
    auto sock = c.socket;
    limit.async_wait([timed_out, sock](beast::error_code ec) {
        if (ec) return;
        *timed_out = true;
        sock->close_now();
    });
    beast::error_code ec;
    for (const auto& text : texts) {
        ec = co_await socket_write(*c.socket, text);
        if (ec || *timed_out) break;
    }
    limit.cancel();
    if (*timed_out) co_return "send " + std::string(label) + ": timed out after 5s — socket wedged";
    if (ec) co_return "send " + std::string(label) + ": " + ec.message();
    co_return std::nullopt;
}

awaitable<std::variant<EndKind, std::string>> Link::Impl::control_loop(const std::string& deployment,
                                                                       std::shared_ptr<Connection> c) {
    const auto connected_at = Clock::now();
    auto last_activity = connected_at, last_send = connected_at;
    bool press_active = false;
    std::optional<std::string> deferred_prompt;
    std::optional<std::pair<Clock::time_point, std::uint64_t>> probe;
    SleepDetector detector(deps.clock);
    auto last_check = Clock::now();
    auto& gate = deps.run->gate;

    auto send_deferred = [&](const char* after) -> awaitable<std::optional<std::string>> {
        if (!deferred_prompt) co_return std::nullopt;
        const std::string text = wire_text(session_update(deployment, deferred_prompt));
        deferred_prompt.reset();
        if (auto e = co_await timed_send(*c, &text, "session.update (deferred vocab)")) co_return e;
        last_send = Clock::now();
        link_log().info("[txn] ws: deferred vocab applied after {}", after);
        co_return std::nullopt;
    };

    while (true) {
        // The reader's end and the recycle request end the connection too.
        if (c->reader_done) {
            if (c->reader_failed) co_return c->reader_error;
            co_return EndKind::Closed;
        }
        if (shared->take_recycle()) {
            link_log().info("[txn] ws: recycle requested — dropping the socket and reconnecting");
            co_return EndKind::Recycle;
        }
        if (auto cmd = shared->try_pop()) {
            if (auto* audio = std::get_if<Audio>(&*cmd)) {
                std::vector<std::string> texts{append_message(audio->samples)};
                while (auto more = shared->try_pop_audio()) texts.push_back(append_message(more->samples));
                if (c->press_id) c->press_frames += texts.size();
                if (auto e = co_await timed_send(*c, texts, "append")) co_return *e;
                last_send = Clock::now();
            } else if (auto* p = std::get_if<PressStart>(&*cmd)) {
                press_active = true;
                c->press_id = p->id;
                c->press_frames = 0;
                last_activity = Clock::now();
                probe.reset();
                c->tracker.press_start(p->id, Clock::now());
                link_log().info("[txn] ws: press start id={}", p->id);
            } else if (auto* cm = std::get_if<Commit>(&*cmd)) {
                c->tracker.queue_commit(cm->id, Clock::now());
                c->press_id.reset();
                const std::string text(kCommitMessage);
                if (auto e = co_await timed_send(*c, &text, "commit")) co_return *e;
                last_send = last_activity = Clock::now();
                press_active = false;
                link_log().info("[txn] ws: press commit id={}", cm->id);
                if (auto e = co_await send_deferred("commit")) co_return *e;
            } else if (auto* cl = std::get_if<Clear>(&*cmd)) {
                c->press_id.reset();
                const std::string text(kClearMessage);
                if (auto e = co_await timed_send(*c, &text, "clear")) co_return *e;
                last_send = last_activity = Clock::now();
                press_active = false;
                c->tracker.press_cleared();
                link_log().info("[txn] ws: press clear id={}", cl->id);
                if (auto e = co_await send_deferred("clear")) co_return *e;
            } else if (auto* cn = std::get_if<Connect>(&*cmd)) {
                link_log().info("[txn] ws: connect requested while already connected (reason={}) — reusing socket",
                                cn->reason);
            } else if (auto* v = std::get_if<Vocab>(&*cmd)) {
                if (!gate.allowed(deployment)) continue;
                if (press_active) {
                    deferred_prompt = std::move(v->prompt);
                    continue;
                }
                const std::string text = wire_text(session_update(deployment, v->prompt));
                if (auto e = co_await timed_send(*c, &text, "session.update (vocab)")) co_return *e;
                last_send = Clock::now();
                link_log().info("[txn] ws: vocab prompt applied to live session");
            } else if (std::holds_alternative<PromptRejected>(*cmd)) {
                deferred_prompt.reset();
                const std::string text = wire_text(session_update(deployment, std::nullopt));
                if (auto e = co_await timed_send(*c, &text, "session.update (prompt repair)")) co_return *e;
                last_send = Clock::now();
                link_log().info("[txn] ws: prompt unsupported by deployment — re-sent session.update without it");
            }
            continue;
        }

        const auto ping_due = last_send + std::chrono::seconds(20);
        Clock::time_point deadline = ping_due;
        std::optional<Clock::time_point> recycle_at;
        if (!press_active) {
            recycle_at = std::max(connected_at + std::chrono::seconds(1200), last_activity + std::chrono::seconds(15));
            if (!c->tracker.pending.empty())
                recycle_at = std::max(*recycle_at, c->tracker.pending.back().sent_at + std::chrono::seconds(45));
            deadline = std::min({ping_due, last_check + std::chrono::seconds(5), *recycle_at});
        }
        if (Clock::now() < deadline) {
            co_await wait_until(deadline);
            continue;  // a command, a reader end or a recycle request may be waiting
        }
        if (press_active) {
            if (auto e = co_await timed_send(*c, nullptr, "ping")) co_return *e;
            last_send = Clock::now();
            continue;
        }
        if (recycle_at && Clock::now() >= *recycle_at) co_return EndKind::Recycle;
        last_check = Clock::now();
        if (detector.check()) {
            link_log().info("[txn] ws: post-sleep wake detected — recycling the socket");
            co_return EndKind::Recycle;
        }
        if (probe) {
            const auto inbound = c->inbound.load();
            if (inbound == probe->second && Clock::now() - probe->first >= std::chrono::seconds(10))
                co_return std::string("no reply to a heartbeat in 10s — connection lost");
            if (inbound != probe->second) probe.reset();
        }
        if (Clock::now() - last_send >= std::chrono::seconds(20)) {
            if (auto e = co_await timed_send(*c, nullptr, "ping")) co_return *e;
            last_send = Clock::now();
            if (!probe) probe = std::make_pair(last_send, c->inbound.load());
        }
    }
}

// ---------------------------------------------------------------------------
// The vocabulary prompt for a connection that started without one.

awaitable<void> Link::Impl::vocab_task(std::string deployment) {
    for (int i = 0; i < 4; ++i) {
        asio::steady_timer t(ioc, deps.vocab_retry);
        beast::error_code ec;
        co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
        if (!deps.run->gate.allowed(deployment) || !deps.vocab_prompt) co_return;
        auto fetch = deps.vocab_prompt;
        auto prompt = co_await blocking_call<std::optional<std::string>>(std::move(fetch));
        if (prompt) {
            shared->try_push(Vocab{std::move(*prompt)});
            co_return;
        }
    }
}

}  // namespace tarnwick::gui::transcription::ws
