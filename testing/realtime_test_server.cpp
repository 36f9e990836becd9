#include "testing/realtime_test_server.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <deque>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.h"
#include "base/mutex.h"
#include "testing/build_paths.h"

namespace tarnwick::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

const auto& sim_log() {
    static const auto l = log::get("tarnwick_lib::e2e::realtime");
    return l;
}

constexpr auto kTick = std::chrono::milliseconds(50);

std::string query_value(std::string_view query, std::string_view key) {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        const auto amp = query.find('&', pos);
        const auto part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        const auto eq = part.find('=');
        if (part.substr(0, eq) == key) return eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return {};
}

bool has_key(std::string_view query, std::string_view key) {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        const auto amp = query.find('&', pos);
        const auto part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (part.substr(0, part.find('=')) == key) return true;
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return false;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t v = 0;
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                if (i + 4 != text.size() || k < 2) return std::nullopt;
                ++pad;
                v <<= 6;
                continue;
            }
            if (pad) return std::nullopt;
            const auto d = alphabet.find(c);
            if (d == std::string_view::npos) return std::nullopt;
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<char>((v >> 16) & 0xFF));
        if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

struct RealtimeTestServer::Impl {
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::thread thread;

    std::atomic<std::uint16_t> port{0};
    std::atomic<std::uint8_t> mode{0};  // normal, blackhole, mute
    std::atomic<std::uint64_t> transcript_delay_ms{0};
    std::atomic<bool> overlong{false};
    std::atomic<std::uint64_t> accepted{0}, handshakes{0}, drop_generation{0}, mute_generation{0}, next_item{0};
    std::atomic<std::uint64_t> appends{0}, appended_samples{0}, cleared_samples{0};
    std::atomic<bool> reject_prompt{false};
    std::atomic<bool> down{false};
    mutable Mutex mu;
    std::vector<std::uint64_t> commits GUARDED_BY(mu);
    std::vector<nlohmann::json> session_updates GUARDED_BY(mu);
    std::optional<std::string> transcript_override GUARDED_BY(mu);

    std::string transcript_now() const {
        MutexLock lock(mu);
        if (transcript_override) return *transcript_override;
        return std::string(overlong ? kSimOverlongTranscript : kSimTranscript);
    }

    nlohmann::json status() const {
        nlohmann::json commit_list = nlohmann::json::array();
        {
            MutexLock lock(mu);
            for (auto c : commits) commit_list.push_back(c);
        }
        static constexpr const char* modes[] = {"normal", "blackhole", "mute"};
        return {{"url", port ? nlohmann::json("ws://127.0.0.1:" + std::to_string(port.load())) : nlohmann::json(nullptr)},
                {"mode", modes[mode.load() % 3]},
                {"accepted", accepted.load()},
                {"handshakes", handshakes.load()},
                {"transcript_delay_ms", transcript_delay_ms.load()},
                {"transcript", overlong ? "overlong" : "normal"},
                {"commits", std::move(commit_list)}};
    }

    Result<void> configure(std::string_view m, std::uint64_t delay, const std::optional<std::string>& transcript) {
        std::uint8_t mv = 0;
        if (m == "normal")
            mv = 0;
        else if (m == "blackhole")
            mv = 1;
        else if (m == "mute")
            mv = 2;
        else
            return fail("unknown mode " + std::string(m));
        bool ov = false;
        if (transcript && *transcript == "overlong")
            ov = true;
        else if (transcript && *transcript != "normal")
            return fail("unknown transcript " + *transcript);
        mode = mv;
        transcript_delay_ms = delay;
        overlong = ov;
        sim_log().info("e2e: realtime stand-in mode={} transcript_delay_ms={} overlong={}", m, delay, ov);
        return {};
    }

    awaitable<void> accept_loop() {
        while (true) {
            beast::error_code ec;
            tcp::socket s(ioc);
            co_await acceptor.async_accept(s, asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(ioc, serve(std::move(s)), asio::detached);
        }
    }

    awaitable<void> serve_control(tcp::socket& s, const http::request<http::string_body>& req) {
        const std::string target(req.target());
        const auto q = target.find('?');
        const std::string path = target.substr(0, q);
        const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
        http::response<http::string_body> res;
        res.version(11);
        res.set(http::field::content_type, "application/json");
        res.keep_alive(false);
        nlohmann::json body;
        res.result(http::status::ok);
        if (req.method() == http::verb::get && path == "/realtime") {
            body = status();
        } else if (req.method() == http::verb::post && path == "/realtime") {
            std::uint64_t delay = 0;
            try {
                delay = std::stoull(query_value(query, "transcript_delay_ms"));
            } catch (...) {
                delay = 0;
            }
            std::optional<std::string> transcript;
            if (has_key(query, "transcript")) transcript = query_value(query, "transcript");
            if (auto r = configure(query_value(query, "mode"), delay, transcript); !r) {
                res.result(http::status::bad_request);
                body = {{"error", r.error().message()}};
            } else {
                body = status();
            }
        } else if (req.method() == http::verb::post && path == "/realtime/drop") {
            ++drop_generation;
            sim_log().info("e2e: realtime stand-in dropping open connections");
            body = status();
        } else if (req.method() == http::verb::post && path == "/realtime/mute") {
            ++mute_generation;
            sim_log().info("e2e: realtime stand-in muting open connections");
            body = status();
        } else {
            res.result(http::status::not_found);
            body = {{"error", "no such route"}};
        }
        res.body() = body.dump();
        res.prepare_payload();
        beast::error_code ec;
        co_await http::async_write(s, res, asio::redirect_error(use_awaitable, ec));
        s.shutdown(tcp::socket::shutdown_both, ec);
    }

    struct Conn {
        explicit Conn(tcp::socket s) : ws(std::move(s)), writer_wake(ws.get_executor()) {}
        websocket::stream<tcp::socket> ws;
        asio::steady_timer writer_wake;
        std::deque<std::string> outbox;
        std::vector<std::pair<Clock::time_point, std::string>> pending;
        std::uint64_t buffered = 0;
        bool muted = false, closed = false;
        std::uint64_t drop_snapshot = 0, mute_snapshot = 0;
    };

    void send(const std::shared_ptr<Conn>& c, nlohmann::json event) {
        c->outbox.push_back(event.dump());
        c->writer_wake.cancel();
    }

    awaitable<void> writer(std::shared_ptr<Conn> c) {
        while (!c->closed) {
            while (!c->outbox.empty() && !c->muted && !c->closed) {
                const std::string text = std::move(c->outbox.front());
                c->outbox.pop_front();
                beast::error_code ec;
                c->ws.text(true);
                co_await c->ws.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
                if (ec) {
                    close(c);
                    co_return;
                }
            }
            c->writer_wake.expires_after(std::chrono::hours(24));
            beast::error_code ec;
            co_await c->writer_wake.async_wait(asio::redirect_error(use_awaitable, ec));
        }
    }

    void close(const std::shared_ptr<Conn>& c) {
        if (c->closed) return;
        c->closed = true;
        beast::error_code ec;
        c->ws.next_layer().close(ec);
        c->writer_wake.cancel();
    }

    awaitable<void> ticker(std::shared_ptr<Conn> c) {
        asio::steady_timer t(ioc);
        while (!c->closed) {
            t.expires_after(kTick);
            beast::error_code ec;
            co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
            if (drop_generation > c->drop_snapshot) {
                c->pending.clear();
                close(c);
                co_return;
            }
            if (mute_generation > c->mute_snapshot) c->muted = true;
            if (c->muted) continue;
            const auto now = Clock::now();
            std::vector<std::pair<Clock::time_point, std::string>> keep;
            for (auto& p : c->pending) {
                if (p.first <= now) {
                    c->outbox.push_back(std::move(p.second));
                } else {
                    keep.push_back(std::move(p));
                }
            }
            c->pending = std::move(keep);
            if (!c->outbox.empty()) c->writer_wake.cancel();
        }
    }

    void handle(const std::shared_ptr<Conn>& c, std::string_view text) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return;
        auto t = j.find("type");
        if (t == j.end() || !t->is_string()) return;
        const std::string type = *t;
        if (type == "session.update") {
            bool has_prompt = false;
            {
                MutexLock lock(mu);
                session_updates.push_back(j);
            }
            try {
                has_prompt = j.at("session").at("audio").at("input").at("transcription").contains("prompt");
            } catch (...) {
            }
            if (has_prompt && reject_prompt) {
                send(c, {{"type", "error"},
                         {"error",
                          {{"code", "invalid_value"},
                           {"message", "This model does not support prompts."},
                           {"param", "session.audio.input.transcription.prompt"}}}});
                return;
            }
            send(c, {{"type", "session.updated"}});
        } else if (type == "input_audio_buffer.append") {
            std::string audio;
            if (auto a = j.find("audio"); a != j.end() && a->is_string()) audio = *a;
            const auto bytes = decode_base64(audio);
            const std::uint64_t samples = bytes ? bytes->size() / 2 : 0;
            c->buffered += samples;
            ++appends;
            appended_samples += samples;
        } else if (type == "input_audio_buffer.clear") {
            cleared_samples += c->buffered;
            c->buffered = 0;
            send(c, {{"type", "input_audio_buffer.cleared"}});
        } else if (type == "input_audio_buffer.commit") {
            if (c->buffered == 0) {
                send(c, {{"type", "error"},
                         {"error", {{"code", "input_audio_buffer_commit_empty"}, {"message", "buffer is empty"}}}});
                return;
            }
            {
                MutexLock lock(mu);
                commits.push_back(c->buffered);
            }
            c->buffered = 0;
            const std::string item = "item_" + std::to_string(++next_item);
            nlohmann::json completed = {{"type", "conversation.item.input_audio_transcription.completed"},
                                        {"item_id", item},
                                        {"transcript", transcript_now()}};
            send(c, {{"type", "input_audio_buffer.committed"}, {"item_id", item}});
            const auto delay = transcript_delay_ms.load();
            if (delay == 0)
                send(c, std::move(completed));
            else
                c->pending.push_back({Clock::now() + std::chrono::milliseconds(delay), completed.dump()});
        }
    }

    awaitable<void> serve(tcp::socket s) {
        ++accepted;
        const auto drop_snapshot = drop_generation.load();
        const auto mute_snapshot = mute_generation.load();
        if (down) {
            beast::error_code ec;
            s.close(ec);
            co_return;
        }
        if (mode == 1) {
            asio::steady_timer t(ioc);
            while (drop_generation <= drop_snapshot) {
                t.expires_after(kTick);
                beast::error_code ec;
                co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
            }
            beast::error_code ec;
            s.close(ec);
            co_return;
        }
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        beast::error_code ec;
        co_await http::async_read(s, buffer, req, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        if (!websocket::is_upgrade(req)) {
            co_await serve_control(s, req);
            co_return;
        }
        auto c = std::make_shared<Conn>(std::move(s));
        c->drop_snapshot = drop_snapshot;
        c->mute_snapshot = mute_snapshot;
        co_await c->ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        ++handshakes;
        if (mode == 2) c->muted = true;
        asio::co_spawn(ioc, writer(c), asio::detached);
        asio::co_spawn(ioc, ticker(c), asio::detached);
        beast::flat_buffer in;
        asio::steady_timer idle(ioc);
        while (!c->closed) {
            if (c->muted) {
                idle.expires_after(kTick);
                co_await idle.async_wait(asio::redirect_error(use_awaitable, ec));
                continue;
            }
            in.clear();
            co_await c->ws.async_read(in, asio::redirect_error(use_awaitable, ec));
            if (ec) {
                close(c);
                co_return;
            }
            if (c->muted || !c->ws.got_text()) continue;
            handle(c, beast::buffers_to_string(in.data()));
        }
    }
};

Result<std::unique_ptr<RealtimeTestServer>> RealtimeTestServer::start(std::uint16_t port) {
    std::unique_ptr<RealtimeTestServer> sim(new RealtimeTestServer());
    sim->impl_ = std::make_shared<Impl>();
    auto& impl = *sim->impl_;
    beast::error_code ec;
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    impl.acceptor.open(ep.protocol(), ec);
    if (!ec) impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl.acceptor.bind(ep, ec);
    if (!ec) impl.acceptor.listen(128, ec);
    if (ec) {
        sim_log().warn("e2e: realtime stand-in failed to bind: {}", ec.message());
        return fail("realtime stand-in failed to bind: " + ec.message());
    }
    impl.port = impl.acceptor.local_endpoint().port();
    sim_log().info("e2e: realtime stand-in on 127.0.0.1:{}", impl.port.load());
    asio::co_spawn(impl.ioc, impl.accept_loop(), asio::detached);
    impl.thread = std::thread([p = sim->impl_.get()] { p->ioc.run(); });
    return sim;
}

RealtimeTestServer::~RealtimeTestServer() {
    if (!impl_) return;
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t RealtimeTestServer::port() const { return impl_->port; }
Result<void> RealtimeTestServer::configure(std::string_view mode, std::uint64_t delay,
                                          const std::optional<std::string>& transcript) {
    return impl_->configure(mode, delay, transcript);
}
void RealtimeTestServer::drop_connections() {
    ++impl_->drop_generation;
    sim_log().info("e2e: realtime stand-in dropping open connections");
}
void RealtimeTestServer::mute_connections() {
    ++impl_->mute_generation;
    sim_log().info("e2e: realtime stand-in muting open connections");
}
nlohmann::json RealtimeTestServer::status_json() const { return impl_->status(); }
void RealtimeTestServer::set_transcript(std::string text) {
    MutexLock lock(impl_->mu);
    impl_->transcript_override = std::move(text);
}
void RealtimeTestServer::set_reject_prompt(bool reject) { impl_->reject_prompt = reject; }
void RealtimeTestServer::set_down(bool down) {
    impl_->down = down;
    if (down) ++impl_->drop_generation;
}
std::vector<nlohmann::json> RealtimeTestServer::session_updates() const {
    MutexLock lock(impl_->mu);
    return impl_->session_updates;
}
std::uint64_t RealtimeTestServer::appends() const { return impl_->appends; }
std::uint64_t RealtimeTestServer::appended_samples() const { return impl_->appended_samples; }
std::uint64_t RealtimeTestServer::cleared_samples() const { return impl_->cleared_samples; }

RealtimeSimProcess::RealtimeSimProcess() {
    const std::string program = built("testing/tarnwick_realtime_sim");
    // Closed on exec: no other program a test starts holds the input open,
    // so that closing it here ends the stand-in.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        ::execl(program.c_str(), "tarnwick_realtime_sim", nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    if (pid_ < 0) {
        ::close(out[0]);
        return;
    }
    FILE* f = ::fdopen(out[0], "r");
    unsigned p = 0;
    if (f && std::fscanf(f, "port %u", &p) == 1 && p <= 65535) port_ = static_cast<std::uint16_t>(p);
    if (f) std::fclose(f);
    else ::close(out[0]);
}

RealtimeSimProcess::~RealtimeSimProcess() {
    if (to_child_ >= 0) ::close(to_child_);
    if (pid_ <= 0) return;
    // It ends when its input closes; one that does not within ten seconds is
    // ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tarnwick::testing
