// Load-test host for the API server: serves either the daemon's server or a
// minimal reference HTTP server on a loopback port, for bench/http_load.sh
// to drive with wrk side by side.
//
//   http_bench daemon PORT [THREADS]     the daemon's server (token "bench-token"),
//                              on THREADS server threads (2 unless given)
//   http_bench reference PORT  the reference server: reads one head, answers
//                              a fixed JSON body and closes, on the same
//                              runtime shape (Asio coroutines, 2 threads)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "daemon/app/route_setup.h"
#include "daemon/server/app_state_cell.h"
#include "daemon/server/server.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {


asio::awaitable<void> reference_connection(tcp::socket sock) {
    static const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
        "{\"status\":\"ok\"}";
    boost::system::error_code ec;
    asio::streambuf buf(65536);
    co_await asio::async_read_until(sock, buf, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(sock, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    sock.shutdown(tcp::socket::shutdown_send, ec);
    char drain[1024];
    while (!ec) co_await sock.async_read_some(asio::buffer(drain), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> reference_accept(tcp::acceptor& acceptor, asio::io_context& io) {
    while (true) {
        tcp::socket sock(asio::make_strand(io));
        boost::system::error_code ec;
        co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) continue;
        auto exec = sock.get_executor();
        asio::co_spawn(exec, reference_connection(std::move(sock)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s daemon|reference PORT [THREADS]\n", argv[0]);
        return 2;
    }
    // The runtime's threads (2 unless given).
    const int threads_wanted = argc == 4 ? std::max(1, std::atoi(argv[3])) : 2;
    std::string_view mode = argv[1];
    auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    asio::io_context io;
    tarnwick::server::ServerHandle server;
    tcp::acceptor acceptor(io);
    if (mode == "daemon") {
        auto table = tarnwick::app::build_route_table();
        if (!table) return 1;
        tarnwick::server::ServerConfig cfg;
        cfg.port = port;
        cfg.load_token = [] { return tarnwick::Result<std::string>("bench-token"); };
        cfg.state = std::make_shared<tarnwick::server::AppStateCell>();
        cfg.state->publish(nullptr);
        cfg.routes = std::make_shared<tarnwick::server::RouteTable>(std::move(*table));
        cfg.version = "bench";
        cfg.accept_loops = static_cast<std::size_t>(threads_wanted);
        auto s = tarnwick::server::start_server(io, std::move(cfg));
        if (!s) {
            std::fprintf(stderr, "%s\n", s.error().to_string().c_str());
            return 1;
        }
        server = std::move(*s);
    } else {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        acceptor.open(ep.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen(128);
        asio::co_spawn(io, reference_accept(acceptor, io), asio::detached);
    }
    // The daemon's server runs on threads of its own; this loop, the
    // daemon's, only waits (the reference server runs on it).
    auto work = asio::make_work_guard(io);
    if (mode != "daemon") work.reset();
    std::vector<std::thread> threads;
    for (int i = 1; i < threads_wanted && mode != "daemon"; ++i) threads.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : threads) t.join();
}
