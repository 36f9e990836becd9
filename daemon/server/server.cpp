#include "daemon/server/server.h"

// g++ 12 misreads Asio's recycling allocator for large coroutine frames as a
// mismatched new/delete pair; the frame is allocated and freed by the same
// class-specific operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <array>
#include <atomic>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "base/mutex.h"
#include "base/thread_name.h"
#include "core/account/listener_proof.h"
#include "daemon/server/clients.h"
#include "daemon/server/app_state_cell.h"
#include "daemon/server/batch.h"
#include "daemon/server/http_request.h"
#include "daemon/server/reply.h"
#include "daemon/server/routes.h"
#include "daemon/server/server_log.h"

namespace tarnwick::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct ServerConnection;

struct ServerHandle::Impl {
    explicit Impl(asio::io_context& ctx) : io(ctx), acceptor(asio::make_strand(ctx)) {}

    // The daemon's loop, where routes start their background work.
    asio::io_context& io;
    tcp::acceptor acceptor;
    // The server's threads' loops, each serving its share of the
    // connections, and the threads running them.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<std::thread> threads;
    // The accept loop's view of the listening socket (a duplicated
    // descriptor), on the first loop.
    std::vector<std::unique_ptr<asio::posix::stream_descriptor>> listeners;
    // Which loop the next connection that needs a coroutine goes to.
    std::atomic<std::size_t> next_loop{0};
    // Keep the loops other than the accepting one running while they have
    // no connection; let go when the server stops.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle_loops;
    // Held while a connection is given to a loop from outside the loops'
    // threads (a request answered on the pool that goes on): the loops are
    // not destroyed meanwhile, and once `loops_open` is false nothing is
    // given to them any more.
    Mutex handover_mu;
    bool loops_open GUARDED_BY(handover_mu) = true;
    ServerConfig config;
    std::string token;
    std::uint16_t port = 0;
    // Connections holding a slot of max_connections.
    std::atomic<std::size_t> active{0};
    std::atomic<bool> stopped{false};
    // `on_ended` was called.
    std::atomic<bool> ended_told{false};
    // Every open connection, oldest first: at the cap the oldest one that
    // has not sent a complete head (or is only draining after its reply) is
    // closed to make room.
    Mutex conns_mu;
    std::list<std::weak_ptr<ServerConnection>> conns GUARDED_BY(conns_mu);
};

namespace {

using Shared = ServerHandle::Impl;

// Why a connection ended without a reply; nothing when it ended normally.
struct Outcome {
    error_code ec;
    std::string text;
};

}  // namespace

struct ServerConnection : std::enable_shared_from_this<ServerConnection> {
    ServerConnection(tcp::socket s, std::shared_ptr<Shared> sh)
        : sock(std::move(s)), deadline(sock.get_executor()), shared(std::move(sh)) {}

    tcp::socket sock;
    asio::steady_timer deadline;
    std::shared_ptr<Shared> shared;
    bool timed_out = false;
    // The deadline in force while the server waits for the client; none
    // while it works on a request. The timer is started only when no wait
    // of it would come in time, and on running out it looks at the deadline
    // in force: a kept connection's requests, each with a later deadline,
    // then cost no timer operation apiece.
    std::optional<std::chrono::steady_clock::time_point> due;
    bool timer_waiting = false;
    std::chrono::steady_clock::time_point timer_at{};
    // The reply just written leaves the connection open for the next
    // request.
    bool keep_open = false;
    // A byte of the request in progress has arrived.
    bool started = false;
    // Between two requests with nothing of the next one come yet: closed
    // when the server stops.
    std::atomic<bool> idle{false};
    // A reply to HEAD carries the head only (with the body's length).
    bool head_only = false;
    // The whole request, body included, has been read: nothing the client
    // announced is still on its way.
    bool request_read = false;
    // May be closed to make room: true while the head is being read and
    // while draining after the reply; false from a complete head until the
    // reply is written.
    std::atomic<bool> evictable{true};
    std::atomic<bool> evicted{false};
    // Still counted in Shared::active.
    std::atomic<bool> counted{true};
    std::list<std::weak_ptr<ServerConnection>>::iterator entry;
    bool listed = false;
    // What the socket's reads go into: with the connection, not in each
    // request's coroutine, whose frame is allocated anew for every request
    // of a kept connection and would then be a large block each time.
    std::array<char, kReadBufferSize> read_buf{};
    // The head as read so far, and the bytes read past it.
    HeadParser parser;
    std::string pending;
    // A reply begun before the coroutine started: what the socket did not
    // take yet.
    bool reply_started = false;
    std::string unsent;
    bool client_recorded = false;
    // Set while a pool thread hands the kept connection to its loop
    // without waking it: its deadline is armed and its wait for the next
    // request not yet begun.
    std::atomic<bool> handing_over{false};

    // Closes the reading side when the client takes longer than `d`.
    void arm(std::chrono::milliseconds d) { arm_at(std::chrono::steady_clock::now() + d); }
    void arm_at(std::chrono::steady_clock::time_point t) {
        due = t;
        if (!timer_waiting || timer_at > t) start_timer(t);
    }
    void disarm() { due.reset(); }
    void start_timer(std::chrono::steady_clock::time_point t) {
        timer_waiting = true;
        timer_at = t;
        deadline.expires_at(t);
        deadline.async_wait([weak = weak_from_this(), t](error_code ec) {
            auto self = weak.lock();
            // A wait cancelled for an earlier one leaves that one running.
            if (!self || ec || self->timer_at != t) return;
            // The wait it would cut short is not begun yet: looked at again
            // a moment later.
            if (self->handing_over.load(std::memory_order_acquire)) {
                self->start_timer(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
                return;
            }
            self->timer_waiting = false;
            if (!self->due) return;
            if (*self->due > std::chrono::steady_clock::now()) {
                self->start_timer(*self->due);
                return;
            }
            self->timed_out = true;
            error_code ignored;
            self->sock.cancel(ignored);
        });
    }

    // Makes the connection ready for its next request, starting with what
    // was read past the last one (a client may send its next request
    // before it has read the reply).
    void next_request() {
        parser = HeadParser();
        head_only = false;
        request_read = false;
        keep_open = false;
        client_recorded = false;
        reply_started = false;
        unsent.clear();
        timed_out = false;
        evictable = true;
        std::string ahead = std::move(pending);
        pending.clear();
        started = !ahead.empty();
        if (started) {
            std::size_t used = 0;
            parser.feed(ahead, used);
            if (parser.state() == HeadParser::State::done) pending = ahead.substr(used);
        }
        idle = !started;
    }
};

namespace {

using Connection = ServerConnection;

void release_slot(Connection& c) {
    if (c.counted.exchange(false)) --c.shared->active;
}

// Ends a connection from another thread: its coroutine sees the socket
// cancelled and closes it.
void close_from_outside(const std::shared_ptr<Connection>& victim) {
    asio::post(victim->sock.get_executor(), [victim] {
        victim->timed_out = true;
        error_code ignored;
        victim->deadline.cancel();
        victim->sock.cancel(ignored);
        victim->sock.shutdown(tcp::socket::shutdown_both, ignored);
    });
}

// Closes the oldest connection that has not sent a complete head or is only
// draining, so that /health and authenticated clients keep being served
// while idle or trickling clients fill the cap. False when every connection
// is busy with a request.
bool evict_oldest(Shared& sh) {
    std::shared_ptr<Connection> victim;
    {
        MutexLock lock(sh.conns_mu);
        for (auto& weak : sh.conns) {
            auto c = weak.lock();
            if (c && c->evictable.load() && !c->evicted.load()) {
                victim = std::move(c);
                break;
            }
        }
        if (!victim) return false;
        victim->evicted = true;
    }
    release_slot(*victim);
    close_from_outside(victim);
    return true;
}

bool is_client_gone(const error_code& ec) {
    namespace e = asio::error;
    return ec == e::connection_reset || ec == e::connection_aborted || ec == e::not_connected ||
           ec == e::broken_pipe || ec == e::eof;
}

std::string default_health(std::string_view status, const std::string& version) {
    return dump_json(nlohmann::json{{"service", "tarnwick_d"}, {"status", status}, {"version", version}});
}

std::string health_reply(const Shared& sh, const RequestHead& head, AfterReply after) {
    const ServerConfig& c = sh.config;
    std::string body;
    if (c.state->ready()) body = c.health_ok ? c.health_ok() : default_health("ok", c.version);
    else body = c.health_starting ? c.health_starting() : default_health("starting", c.version);
    // A client that asks proves this is the daemon holding the token before
    // it sends the token anywhere; the token itself never leaves.
    std::string proof;
    if (head.challenge && listener_proof::challenge_is_valid(*head.challenge))
        proof = fmt::format("{}: {}\r\n", listener_proof::kProofHeader,
                            listener_proof::proof_for(sh.token, sh.port, *head.challenge));
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}{}\r\n{}",
                       body.size(), proof, connection_line(after), body);
}

// Writes as much of `out` as the socket takes at once, without waiting; a
// reply on loopback nearly always fits, which spares a trip through the
// reactor. Whatever is left is written asynchronously by the caller.
std::size_t write_now(Connection& c, std::string_view out, error_code& ec) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t n = c.sock.write_some(asio::buffer(out.substr(done)), ec);
        if (ec) break;
        done += n;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return done;
}

// Writes the reply. A connection kept open then waits for the next request.
// Otherwise, when the client may still be sending (an announced body not
// read, or bytes waiting unread), the server stops sending and reads
// whatever the client still sends, until it closes, a read fails or the
// drain limit passes, so the client reads the reply instead of a reset;
// with nothing unread the connection is closed at once, which sends no
// reset.
asio::awaitable<std::optional<Outcome>> finish_reply(Connection& c, std::string_view rest);

asio::awaitable<std::optional<Outcome>> send_reply(Connection& c, const std::string& reply) {
    error_code ec;
    std::string_view out = reply;
    if (c.head_only) out = out.substr(0, out.find("\r\n\r\n") + 4);
    const std::size_t written = write_now(c, out, ec);
    if (ec) co_return Outcome{ec, ec.message()};
    co_return co_await finish_reply(c, out.substr(written));
}

// Writes what is left of a reply, then closes or drains as above.
asio::awaitable<std::optional<Outcome>> finish_reply(Connection& c, std::string_view rest) {
    error_code ec;
    if (!rest.empty())
        co_await asio::async_write(c.sock, asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Outcome{ec, ec.message()};
    if (c.keep_open) co_return std::nullopt;
    c.evictable = true;
    if (c.request_read && c.sock.available(ec) == 0 && !ec) co_return std::nullopt;
    c.sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) co_return Outcome{ec, ec.message()};
    c.arm(c.shared->config.drain_limit);
    while (true) {
        co_await c.sock.async_read_some(asio::buffer(c.read_buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    c.disarm();
    co_return std::nullopt;
}

asio::awaitable<RouteResult> route(const Shared& sh, const RequestHead& head, std::string_view body,
                                   const RouteContext& ctx) {
    const RouteTable& routes = *sh.config.routes;
    try {
        RouteResult result;
        if (head.path == "/batch")
            result = fitted_reply(api::routes::post_batch, co_await run_batch(body, routes, ctx), ctx.e2e_mode);
        else if (head.method == "POST") result = co_await routes.dispatch_post(head.path, body, ctx);
        else result = co_await routes.dispatch_get(head.path, head.query, ctx);
        co_return result;
    } catch (const std::exception& e) {
        // A route that throws is a bug in that route; the client still gets
        // an answer and the daemon keeps serving.
        server_log().error("Route {} {} failed: {}", head.method, head.path, e.what());
        co_return std::unexpected(RouteError(e.what()));
    } catch (const BlockingPool::Closed& closed) {
        // The daemon is shutting down: the route's work was not done, and
        // the client is told so rather than left without an answer.
        co_return std::unexpected(RouteError(closed.what()));
    }
}

// Reads what has arrived, without waiting, into the connection's head.
// False when the head is still incomplete (nothing more to read now); a
// socket error ends the reading with `ec` set.
bool read_arrived(Connection& c, error_code& ec) {
    char buf[kReadBufferSize];
    while (c.parser.state() == HeadParser::State::need_more) {
        const std::size_t n = c.sock.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            return false;
        }
        if (ec == asio::error::eof) {
            ec = {};
            c.parser.finish();
            break;
        }
        if (ec) return true;
        c.started = true;
        c.idle = false;
        std::size_t used = 0;
        c.parser.feed(std::string_view(buf, n), used);
        if (c.parser.state() == HeadParser::State::done) c.pending.assign(buf + used, n - used);
    }
    return true;
}

// What a finished head is answered with when nothing needs awaiting: the
// refusals, /health, and "still starting up". Nothing when the request
// needs its body read or a route run; an outcome without reply when the
// connection ends unanswered.
struct Immediate {
    std::optional<std::string> reply;
    std::optional<Outcome> ended;
};
template <class R>
std::optional<Immediate> immediate_answer(const Shared& sh, R& c) {
    if (c.parser.state() == HeadParser::State::failed) {
        switch (c.parser.failure()) {
            case HeadFailure::too_large:
                server_log().debug("Refused an oversized request: {} code={}", "Request header fields too large", 431);
                return Immediate{format_error_reply(431, "Request header fields too large"), std::nullopt};
            case HeadFailure::bad_request_line:
                server_log().debug("Bad request line (non-UTF-8): stream did not contain valid UTF-8");
                return Immediate{format_error_reply(400, "Bad Request"), std::nullopt};
            case HeadFailure::too_few_words: return Immediate{format_error_reply(400, "Bad Request"), std::nullopt};
            case HeadFailure::bad_header_line:
            case HeadFailure::none: break;
        }
        return Immediate{std::nullopt, Outcome{asio::error::invalid_argument, "header line did not contain valid UTF-8"}};
    }
    const RequestHead& head = c.parser.head();
    c.head_only = head.method == "HEAD";
    if (auto r = check_access(head, sh.token)) return Immediate{format_error_reply(r->status, r->message), std::nullopt};
    return std::nullopt;
}

// Whether the connection stays open after this request's reply: only for
// an HTTP/1.1 client that did not ask to close, once nothing it announced
// is left unread, and while the server serves.
template <class R>
AfterReply after_reply(const Shared& sh, R& c) {
    c.keep_open = c.request_read && c.parser.head().persistent() && !sh.stopped.load();
    return c.keep_open ? AfterReply::keep_open : AfterReply::close;
}

// The part of a request after the access gate that needs no waiting:
// recording the client, the POST gate, /health and "still starting up".
// Nothing when the body must be read or a route run.
template <class R>
std::optional<std::string> answer_without_waiting(const Shared& sh, R& c) {
    const RequestHead& head = c.parser.head();
    if (auto r = check_post(head)) {
        if (r->status == 431 || r->status == 413)
            server_log().debug("Refused an oversized request: {} code={}", r->message, r->status);
        return format_error_reply(r->status, r->message);
    }
    const bool has_body = head.method == "POST" && head.content_length > 0 && head.path != "/health";
    if (has_body) return std::nullopt;
    // A body announced for /health is not read: the reply is then followed
    // by draining what the client still sends.
    c.request_read = head.content_length == 0;
    if (head.path == "/health") return health_reply(sh, head, after_reply(sh, c));
    if (!sh.config.state->ready())
        return format_error_reply(503, "Tarnwick is still starting up", std::string("daemon_starting"));
    return std::nullopt;
}

template <class R>
void record_client(const Shared& sh, R& c) {
    if (c.client_recorded) return;
    c.client_recorded = true;
    const RequestHead& head = c.parser.head();
    if (auto& clients = sh.config.clients) {
        if (head.mcp_client && head.path != "/health") clients->activity.record(*head.mcp_client, "tool");
        else if (head.user_agent) clients->activity.record(*head.user_agent, head.path == "/health" ? "probe" : "http");
    }
}

// Reads one request and answers it. Nothing when it ended normally: then
// `keep_open` says whether another request may follow. On a kept
// connection, a client that closes or stays silent before sending anything
// of a next request ends it normally.
// The rest of a request whose head is read and that is not answered at
// once: its body, then its route.
asio::awaitable<std::optional<Outcome>> serve_routed(Connection& c, std::chrono::steady_clock::time_point deadline_at,
                                                     bool armed) {
    const Shared& sh = *c.shared;
    char* const buf = c.read_buf.data();
    error_code ec;
    const RequestHead& head = c.parser.head();
    std::string body;
    if (head.method == "POST" && head.content_length > 0 && head.path != "/health") {
        std::size_t want = std::size_t(head.content_length);
        // What came past the body is the start of the next request.
        if (c.pending.size() > want) {
            body.assign(c.pending, 0, want);
            c.pending.erase(0, want);
        } else {
            body = std::move(c.pending);
            c.pending.clear();
        }
        // Grows with what arrives rather than with what was announced.
        body.reserve(std::min(want, std::size_t(1) << 20));
        // Past the token check, a large body gets time for its size (1 ms
        // per KiB); the deadline is still one, never renewed by a chunk.
        if (body.size() < want) {
            c.arm_at(deadline_at + std::chrono::milliseconds(want / 1024));
            armed = true;
        }
        while (body.size() < want) {
            std::size_t n = co_await c.sock.async_read_some(
                asio::buffer(buf, std::min(kReadBufferSize, want - body.size())), asio::redirect_error(asio::use_awaitable, ec));
            if (c.timed_out) co_return Outcome{asio::error::timed_out, "request body not received in time"};
            if (ec == asio::error::eof) co_return Outcome{ec, "early eof"};
            if (ec) co_return Outcome{ec, ec.message()};
            body.append(buf, n);
        }
    }
    if (armed) c.disarm();
    c.request_read = head.content_length == 0 || body.size() == head.content_length;
    if (!sh.config.state->ready()) {
        std::string reply = format_error_reply(503, "Tarnwick is still starting up", std::string("daemon_starting"));
        co_return co_await send_reply(c, reply);
    }

    RouteContext ctx{sh.config.settings, sh.config.state->get(), sh.config.e2e_mode, sh.config.blocking,
                     sh.config.state->db(), sh.config.state->search(), sh.config.clients, &sh.io};
    RouteResult result = co_await route(sh, head, body, ctx);
    const AfterReply after = after_reply(sh, c);
    std::string reply = result ? format_json_reply(*result, after) : format_route_error(result.error(), after);
    co_return co_await send_reply(c, reply);
}

// Serves the connection's requests one after another until one of them
// closes it. A request's head is read, and a request answered at once is
// answered, in this coroutine's own frame: a coroutine per request has its
// frame (a few kilobytes, more than the runtime keeps for reuse) allocated
// and freed again for every request of a kept connection.
asio::awaitable<std::optional<Outcome>> serve_connection(std::shared_ptr<Connection> conn) {
    Connection& c = *conn;
    const Shared& sh = *c.shared;
    char* const buf = c.read_buf.data();
    {
        error_code ec;
        c.sock.non_blocking(true, ec);
    }
    if (c.reply_started) {
        if (auto ended = co_await finish_reply(c, c.unsent)) co_return ended;
        if (!c.keep_open || sh.stopped.load()) co_return std::nullopt;
        c.next_request();
    }
    for (;;) {
        error_code ec;
        const bool kept = c.idle.load();
        // Seen after `idle` was set, so that a stop either finds this
        // connection idle or is seen here. A kept connection whose wait
        // for its next request ran out (or was cut short to make room)
        // before this coroutine began ends here too.
        if (kept && (sh.stopped.load() || c.timed_out)) co_return std::nullopt;

        // One deadline for the whole request, head and body together: a client
        // that trickles bytes cannot stretch it. The timer is only set once the
        // client makes the server wait: a request already received is read at
        // once.
        const auto deadline_at = std::chrono::steady_clock::now() + sh.config.read_timeout;
        bool armed = false;
        while (c.parser.state() == HeadParser::State::need_more) {
            if (!armed) {
                // Right after a reply the client has seldom sent its next
                // request yet; the wait below tries a read first anyway.
                if (kept && !c.started) {
                    c.arm_at(deadline_at);
                    armed = true;
                    continue;
                }
                if (!read_arrived(c, ec)) {
                    c.arm_at(deadline_at);
                    armed = true;
                    continue;
                }
                if (kept && !c.started) co_return std::nullopt;
                if (ec) co_return Outcome{ec, ec.message()};
                break;
            }
            std::size_t n =
                co_await c.sock.async_read_some(asio::buffer(buf, kReadBufferSize), asio::redirect_error(asio::use_awaitable, ec));
            if (kept && !c.started && (c.timed_out || ec)) co_return std::nullopt;
            if (c.timed_out) co_return Outcome{asio::error::timed_out, "request head not received in time"};
            if (ec == asio::error::eof) {
                c.parser.finish();
                break;
            }
            if (ec) co_return Outcome{ec, ec.message()};
            c.started = true;
            c.idle = false;
            std::size_t used = 0;
            c.parser.feed(std::string_view(buf, n), used);
            if (c.parser.state() == HeadParser::State::done) c.pending.assign(buf + used, n - used);
        }

        c.evictable = false;
        if (auto now = immediate_answer(sh, c)) {
            if (armed) c.disarm();
            if (now->ended) co_return now->ended;
            if (auto ended = co_await send_reply(c, *now->reply)) co_return ended;
        } else {
            record_client(sh, c);
            if (auto reply = answer_without_waiting(sh, c)) {
                if (armed) c.disarm();
                if (auto ended = co_await send_reply(c, *reply)) co_return ended;
            } else if (auto ended = co_await serve_routed(c, deadline_at, armed)) {
                co_return ended;
            }
        }
        if (!c.keep_open || sh.stopped.load()) co_return std::nullopt;
        c.next_request();
    }
}

// A request as read from a descriptor before it has a socket object.
struct Arrived {
    HeadParser parser;
    std::string pending;
    bool head_only = false;
    bool request_read = false;
    std::string unsent;
    bool reply_started = false;
    bool client_recorded = false;
    bool keep_open = false;
};

// A request whose head has already arrived when it is accepted, and that is
// answered without waiting (/health, a refusal, "still starting up"), is
// served right here on the accepted descriptor: no socket object, no
// coroutine, no timer, no hand-over to another thread. True when the
// descriptor is done with (closed); otherwise the request goes on in a
// coroutine from where this left it.
bool serve_arrived(const Shared& sh, int fd, Arrived& a) {
    char buf[kReadBufferSize];
    while (a.parser.state() == HeadParser::State::need_more) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;  // nothing yet, or an error the coroutine meets and reports
        if (n == 0) {
            a.parser.finish();
            break;
        }
        std::size_t used = 0;
        a.parser.feed(std::string_view(buf, std::size_t(n)), used);
        if (a.parser.state() == HeadParser::State::done) a.pending.assign(buf + used, std::size_t(n) - used);
    }
    std::optional<std::string> reply;
    if (auto now = immediate_answer(sh, a)) {
        if (!now->reply) return false;  // the coroutine ends it and logs why
        reply = std::move(now->reply);
    } else {
        record_client(sh, a);
        reply = answer_without_waiting(sh, a);
    }
    if (!reply) return false;
    std::string_view out = *reply;
    if (a.head_only) out = out.substr(0, out.find("\r\n\r\n") + 4);
    std::size_t written = 0;
    while (written < out.size()) {
        const ssize_t n = ::send(fd, out.data() + written, out.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += std::size_t(n);
    }
    a.reply_started = true;
    a.unsent = std::string(out.substr(written));
    // A reply the socket did not take at once, or a client still sending,
    // is finished by the coroutine.
    int unread = 0;
    if (a.keep_open || !a.unsent.empty() || !a.request_read || ::ioctl(fd, FIONREAD, &unread) != 0 || unread != 0)
        return false;
    ::close(fd);
    return true;
}

void log_outcome(const std::optional<Outcome>& o, const tcp::endpoint& peer, bool evicted) {
    if (!o) return;
    std::string p = fmt::format("{}:{}", peer.address().to_string(), peer.port());
    if (evicted)
        server_log().debug("Client closed connection: closed to make room for newer connections peer={}", p);
    else if (is_client_gone(o->ec) || o->ec == asio::error::timed_out)
        server_log().debug("Client closed connection: {} peer={}", o->text, p);
    else
        server_log().error("Connection error: {} peer={}", o->text, p);
}

// The connection object for an accepted descriptor, on `loop`, carrying on
// from where `a` left the request; none (the descriptor closed and its slot
// given back) when the loop does not take the descriptor. The connection
// already holds its slot of max_connections.
std::shared_ptr<Connection> connection_on(const std::shared_ptr<Shared>& sh, asio::io_context& loop, int fd,
                                          const tcp::endpoint& peer, Arrived&& a) {
    error_code ec;
    tcp::socket sock(loop.get_executor());
    sock.assign(peer.protocol(), fd, ec);
    if (ec) {
        server_log().error("Accept error: {}", ec.message());
        ::close(fd);
        --sh->active;
        return nullptr;
    }
    auto conn = std::make_shared<Connection>(std::move(sock), sh);
    conn->parser = std::move(a.parser);
    conn->pending = std::move(a.pending);
    conn->head_only = a.head_only;
    conn->request_read = a.request_read;
    conn->reply_started = a.reply_started;
    conn->unsent = std::move(a.unsent);
    conn->client_recorded = a.client_recorded;
    conn->keep_open = a.keep_open;
    if (conn->parser.state() != HeadParser::State::need_more) conn->evictable = false;
    return conn;
}

void list_connection(Shared& sh, const std::shared_ptr<Connection>& conn) {
    MutexLock lock(sh.conns_mu);
    conn->entry = sh.conns.insert(sh.conns.end(), conn);
}

// Closes the connection, unlists it and gives back its slot.
void end_connection(Shared& sh, Connection& conn) {
    error_code ignored;
    conn.sock.close(ignored);
    {
        MutexLock lock(sh.conns_mu);
        sh.conns.erase(conn.entry);
    }
    release_slot(conn);
}

// Runs the connection's coroutine on its loop; when it ends, the
// connection ends.
void spawn_connection(const std::shared_ptr<Shared>& sh, const std::shared_ptr<Connection>& conn,
                      const tcp::endpoint& peer) {
    auto exec = conn->sock.get_executor();
    asio::co_spawn(exec, serve_connection(conn),
                   [conn, peer, sh](std::exception_ptr e, std::optional<Outcome> outcome) {
                       // Nothing thrown may leave the server's thread,
                       // whose loop would end with it.
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               outcome = Outcome{asio::error::fault, ex.what()};
                           } catch (...) {
                               outcome = Outcome{asio::error::fault, "the connection ended on an unknown exception"};
                           }
                       }
                       log_outcome(outcome, peer, conn->evicted.load());
                       end_connection(*sh, *conn);
                   });
}

// Gives an accepted connection whose request is not answered yet (or whose
// reply is not finished) to a coroutine on `loop`, from where `a` left it.
void serve_in_loop(const std::shared_ptr<Shared>& sh, asio::io_context& loop, int fd, const tcp::endpoint& peer,
                   Arrived&& a) {
    auto conn = connection_on(sh, loop, fd, peer, std::move(a));
    if (!conn) return;
    list_connection(*sh, conn);
    spawn_connection(sh, conn, peer);
}

// Gives a connection whose reply was written whole from outside the loops
// and that stays open, with nothing of a next request read yet, to `loop`
// without waking it: its deadline for the next request is armed and a wait
// for the client's next bytes (or its closing) is begun from here, and the
// loop's thread starts the connection's coroutine only when the client
// sends or closes, the deadline passes, or the server ends the connection.
// Handing over with a coroutine instead woke the loop's thread once for
// that and once more for the client.
void wait_in_loop(const std::shared_ptr<Shared>& sh, asio::io_context& loop, int fd, const tcp::endpoint& peer,
                  Arrived&& a) {
    auto conn = connection_on(sh, loop, fd, peer, std::move(a));
    if (!conn) return;
    Connection& c = *conn;
    // As after a reply written by the coroutine: idle, between requests.
    c.reply_started = false;
    c.next_request();
    {
        error_code ignored;
        c.sock.non_blocking(true, ignored);
    }
    // The deadline first: from here on this thread touches neither the
    // timer nor, once the wait is begun, anything of the connection but
    // its atomics, so that the loop's thread may take it over at once.
    c.handing_over.store(true, std::memory_order_relaxed);
    c.arm(sh->config.read_timeout);
    // Listed before the wait begins, so that the coroutine's end finds its
    // entry; a stop or an eviction that sees it meanwhile shuts the socket,
    // which the wait then sees.
    list_connection(*sh, conn);
    // A look at the next byte, left unread: the coroutine reads the
    // request itself, into the same buffer. Unlike a bare readiness wait,
    // the look is tried at once, so bytes that came before the wait began
    // are not missed.
    // A client that closes, or a connection that fails, ran out of time or
    // was ended by the server, before anything of a next request came ends
    // normally, as a kept connection's coroutine would end it: no coroutine
    // is started for that.
    c.sock.async_receive(asio::buffer(c.read_buf.data(), 1), asio::socket_base::message_peek,
                         [sh, conn, peer](error_code ec, std::size_t) {
                             if (ec) end_connection(*sh, *conn);
                             else spawn_connection(sh, conn, peer);
                         });
    conn->handing_over.store(false, std::memory_order_release);
    // A stop that went over the connections before this one was listed:
    // the connection ends as one it had found idle.
    if (sh->stopped.load()) close_from_outside(conn);
}

asio::io_context& next_loop(Shared& sh) {
    return *sh.loops[sh.next_loop.fetch_add(1, std::memory_order_relaxed) % sh.loops.size()];
}

// A request answered by a route's one blocking step, run on the pool: the
// state of the request as read at accept, and the descriptor.
struct StepRequest {
    std::shared_ptr<Shared> sh;
    int fd = -1;
    tcp::endpoint peer;
    Arrived a;
};

// Writes the step's reply from the pool thread on the descriptor, as
// serve_arrived does, and closes it when nothing is left to do; a reply the
// socket does not take at once, a client still sending, or a connection
// kept for a next request goes on in a coroutine on one of the loops.
void finish_step(StepRequest& s, const RouteResult& result) {
    Shared& sh = *s.sh;
    const AfterReply after = after_reply(sh, s.a);
    const std::string reply = result ? format_json_reply(*result, after) : format_route_error(result.error(), after);
    std::size_t written = 0;
    while (written < reply.size()) {
        const ssize_t n = ::send(s.fd, reply.data() + written, reply.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += std::size_t(n);
    }
    s.a.reply_started = true;
    s.a.unsent = reply.substr(written);
    int unread = 0;
    if (!s.a.keep_open && s.a.unsent.empty() && ::ioctl(s.fd, FIONREAD, &unread) == 0 && unread == 0) {
        ::close(s.fd);
        --sh.active;
        return;
    }
    MutexLock lock(sh.handover_mu);
    if (!sh.loops_open) {
        // The server's threads have ended: as with its other connections,
        // what is left is dropped.
        ::close(s.fd);
        --sh.active;
        return;
    }
    if (s.a.keep_open && s.a.unsent.empty() && s.a.pending.empty())
        wait_in_loop(s.sh, next_loop(sh), s.fd, s.peer, std::move(s.a));
    else
        serve_in_loop(s.sh, next_loop(sh), s.fd, s.peer, std::move(s.a));
}

// A complete GET whose route is one blocking step is run on the pool
// straight from the accept loop, and answered from the pool's thread: one
// hand-over for the request instead of three (to a loop, from it to the
// pool, and back to the loop for the reply), each a thread to wake. False
// when the request is not of that kind; it then goes to a coroutine.
bool serve_step_on_pool(const std::shared_ptr<Shared>& sh, int fd, const tcp::endpoint& peer, Arrived& a) {
    BlockingPool* pool = sh->config.blocking;
    if (!pool || a.reply_started || a.parser.state() != HeadParser::State::done || !a.request_read) return false;
    const RequestHead& head = a.parser.head();
    if (head.method != "GET" || !sh->config.state->ready() || !sh->config.routes->has_get_step(head.path)) return false;
    ++sh->active;
    auto s = std::make_shared<StepRequest>(StepRequest{sh, fd, peer, std::move(a)});
    pool->post(
        [s] {
            const Shared& shared = *s->sh;
            const RequestHead& h = s->a.parser.head();
            RouteResult result;
            try {
                RouteContext ctx{shared.config.settings, shared.config.state->get(), shared.config.e2e_mode,
                                 shared.config.blocking, shared.config.state->db(), shared.config.state->search(),
                                 shared.config.clients, &shared.io};
                result = shared.config.routes->run_get_step(h.path, h.query, ctx);
            } catch (const std::exception& e) {
                // As for a route run by a coroutine: a bug in that route,
                // answered, and the daemon keeps serving.
                server_log().error("Route {} {} failed: {}", h.method, h.path, e.what());
                result = std::unexpected(RouteError(e.what()));
            } catch (...) {
                server_log().error("Route {} {} failed", h.method, h.path);
                result = std::unexpected(RouteError("the route ended on an unknown exception"));
            }
            finish_step(*s, result);
        },
        [s] { finish_step(*s, std::unexpected(RouteError(BlockingPool::Closed().what()))); });
    return true;
}

// The one accept loop, on the first loop's thread. A request that arrived
// complete and needs no waiting (/health above all) is answered right
// here; a complete GET whose route is one blocking step goes to the pool,
// which answers it; any other connection goes to the loops in turn and
// stays on that loop's thread. A single loop waits on the listening socket:
// with one per thread, each arriving connection woke them all, and all but
// one then met an empty queue.
asio::awaitable<void> accept_loop(std::shared_ptr<Shared> sh, asio::posix::stream_descriptor& listener) {
    while (!sh->stopped.load()) {
        if (sh->active.load() >= sh->config.max_connections && !evict_oldest(*sh)) {
            asio::steady_timer wait(listener.get_executor(), std::chrono::milliseconds(5));
            error_code ignored;
            co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            continue;
        }
        // Connections already waiting are taken without a trip through the
        // reactor; the loop waits only when there is none.
        error_code ec;
        tcp::endpoint peer;
        socklen_t peer_len = static_cast<socklen_t>(peer.capacity());
        const int fd = ::accept4(listener.native_handle(), peer.data(), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (sh->stopped.load()) {
            if (fd >= 0) ::close(fd);
            break;
        }
        if (fd < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                co_await listener.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            } else if (err != EINTR && err != ECONNABORTED) {
                server_log().error("Accept error: {}", std::strerror(err));
                // A lack of descriptors or memory passes; do not spin on it.
                asio::steady_timer wait(listener.get_executor(), std::chrono::milliseconds(5));
                co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            continue;
        }
        peer.resize(peer_len);
        Arrived arrived;
        if (serve_arrived(*sh, fd, arrived)) continue;
        if (serve_step_on_pool(sh, fd, peer, arrived)) continue;
        // The connection stays on the thread of the loop it is given.
        ++sh->active;
        serve_in_loop(sh, next_loop(*sh), fd, peer, std::move(arrived));
    }
}

}  // namespace

ServerHandle::ServerHandle() = default;
ServerHandle::ServerHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerHandle::ServerHandle(ServerHandle&&) noexcept = default;
ServerHandle& ServerHandle::operator=(ServerHandle&& o) noexcept {
    if (this != &o) {
        end_threads();
        impl_ = std::move(o.impl_);
    }
    return *this;
}
ServerHandle::~ServerHandle() { end_threads(); }

// The loops are stopped, their threads joined, and what was left on them
// (connections still open, with their coroutines) is dropped with the loops,
// before the listening views that live on them.
void ServerHandle::end_threads() noexcept {
    if (!impl_) return;
    auto sh = std::move(impl_);
    sh->stopped = true;
    for (auto& l : sh->loops) l->stop();
    for (auto& t : sh->threads)
        if (t.joinable()) t.join();
    sh->threads.clear();
    sh->idle_loops.clear();
    sh->listeners.clear();
    {
        MutexLock lock(sh->handover_mu);
        sh->loops_open = false;
        sh->loops.clear();
    }
}

std::uint16_t ServerHandle::port() const { return impl_ ? impl_->port : 0; }

std::size_t ServerHandle::connections() const { return impl_ ? impl_->active.load() : 0; }

void ServerHandle::stop() {
    if (!impl_) return;
    auto sh = impl_;
    sh->stopped = true;
    asio::post(sh->acceptor.get_executor(), [sh] {
        error_code ignored;
        sh->acceptor.close(ignored);
    });
    for (auto& l : sh->listeners)
        asio::post(l->get_executor(), [sh, l = l.get()] {
            error_code ignored;
            l->close(ignored);
        });
    for (auto& g : sh->idle_loops) g.reset();
    // Kept connections waiting for a next request end now; those in the
    // middle of a request finish it and close.
    MutexLock lock(sh->conns_mu);
    for (auto& weak : sh->conns)
        if (auto c = weak.lock(); c && c->idle.load()) close_from_outside(c);
}

Result<ServerHandle> start_server(asio::io_context& io, ServerConfig config) {
    if (!config.load_token || !config.state || !config.routes)
        return fail("the API server needs a token source, a state cell and a route table");
    auto sh = std::make_shared<Shared>(io);
    error_code ec;
    if (config.listen_fd >= 0) {
        sh->acceptor.assign(tcp::v4(), config.listen_fd, ec);
        if (ec) return fail(fmt::format("cannot use the listening socket: {}", ec.message()));
    } else {
        auto addr = asio::ip::make_address(config.bind_address, ec);
        if (ec) return fail(fmt::format("bad listen address {}: {}", config.bind_address, ec.message()));
        tcp::endpoint ep(addr, config.port);
        sh->acceptor.open(ep.protocol(), ec);
        // Lets a restarted server take its port while old connections linger
        // in TIME_WAIT; a live listener still keeps the port.
        if (!ec) sh->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) sh->acceptor.bind(ep, ec);
        if (!ec) sh->acceptor.listen(128, ec);
        if (ec) return fail(fmt::format("cannot listen on {}:{}: {}", config.bind_address, config.port, ec.message()));
    }

    auto token = config.load_token();
    if (!token) {
        server_log().error("Cannot load API token, refusing to start MCP server: {}", token.error().to_string());
        sh->acceptor.close(ec);
        return fail(token.error());
    }
    sh->token = std::move(*token);
    sh->config = std::move(config);

    auto local = sh->acceptor.local_endpoint(ec);
    if (ec) {
        server_log().info("MCP server listening (serving /health while the daemon boots)");
    } else {
        sh->port = local.port();
        server_log().info("MCP server listening (serving /health while the daemon boots) addr={}:{}",
                          local.address().to_string(), local.port());
    }
    // The kernel hands over a connection once its first bytes have come:
    // nearly every request is then complete when it is accepted and is
    // answered at once (see serve_arrived), and a client that connects and
    // sends nothing waits in the kernel, not in a slot of this server.
    {
        const int defer_s = 1;
        ::setsockopt(sh->acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_s, sizeof defer_s);
    }
    sh->acceptor.non_blocking(true, ec);
    if (ec) return fail(fmt::format("cannot serve on {}:{}: {}", sh->config.bind_address, sh->port, ec.message()));
    const auto on_end = [sh](std::exception_ptr e) {
        if (sh->stopped.load()) return;
        std::string outcome = "ended without error";
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                outcome = fmt::format("threw an exception: {}", ex.what());
            } catch (...) {
                outcome = "threw an unknown exception";
            }
            server_log().error("Accept loop ended: {}", outcome);
        }
        if (sh->config.on_ended && !sh->ended_told.exchange(true)) sh->config.on_ended(outcome);
    };
    for (std::size_t i = 0; i < std::max<std::size_t>(1, sh->config.accept_loops); ++i)
        sh->loops.emplace_back(std::make_unique<asio::io_context>(1));
    // The listening socket moves to the accepting loop. The acceptor gives
    // it up rather than keeping a copy: a descriptor it still held would
    // stay registered with the daemon's main loop, whose threads would then
    // wake for every connection that arrives and find nothing to do.
    const int fd = sh->acceptor.release(ec);
    if (ec || fd < 0)
        return fail(fmt::format("cannot serve on {}:{}: {}", sh->config.bind_address, sh->port, ec.message()));
    sh->listeners.push_back(std::make_unique<asio::posix::stream_descriptor>(sh->loops.front()->get_executor(), fd));
    asio::co_spawn(sh->listeners.front()->get_executor(), accept_loop(sh, *sh->listeners.front()), on_end);
    for (std::size_t i = 1; i < sh->loops.size(); ++i)
        sh->idle_loops.push_back(asio::make_work_guard(sh->loops[i]->get_executor()));
    // Each loop runs until the server stops and its connections (and, on the
    // first, the accept loop) have ended.
    for (auto& loop : sh->loops)
        sh->threads.emplace_back([l = loop.get()] {
            name_this_thread("api-server");
            l->run();
        });
    return ServerHandle(sh);
}

}  // namespace tarnwick::server
