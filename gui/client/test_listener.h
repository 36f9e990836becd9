// Test helpers of the daemon client: a free loopback port, and a one-shot
// listener that starts late on a chosen port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "core/account/listener_proof.h"
#include "testing/loopback.h"

namespace tarnwick::gui::client::test {

// A port nothing listens on, held for this test program so that no other
// program is given it (a server of the test may still bind it).
inline std::uint16_t free_port() { return tarnwick::testing::reserved_loopback_port(); }

// After `delay`, listens on `port` and answers one request with `reply`
// (a complete HTTP response). With a `token`, it first answers the client's
// listener challenge on /health as the daemon does, on its own connection.
class LateListener {
public:
    LateListener(std::uint16_t port, std::chrono::milliseconds delay, std::string reply, std::string token = {})
        : thread_([=] {
              std::this_thread::sleep_for(delay);
              const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
              int one = 1;
              ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
              sockaddr_in a{};
              a.sin_family = AF_INET;
              a.sin_port = htons(port);
              a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
                  ::close(fd);
                  return;
              }
              timeval tv{5, 0};
              ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
              for (int round = token.empty() ? 1 : 0; round < 2; ++round) {
                  const int c = ::accept(fd, nullptr, nullptr);
                  if (c < 0) break;
                  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                  std::string got;
                  char buf[4096];
                  for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
                      got.append(buf, std::size_t(n));
                  std::string out = reply;
                  if (round == 0) {
                      const std::string key = "X-Tarnwick-Challenge: ";
                      const auto at = got.find(key);
                      const std::string challenge =
                          at == std::string::npos ? "" : got.substr(at + key.size(), got.find("\r\n", at) - at - key.size());
                      const std::string body = R"({"service":"tarnwick_d","status":"ok"})";
                      out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Tarnwick-Proof: " +
                            listener_proof::proof_for(token, port, challenge) +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                  }
                  (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
                  ::close(c);
              }
              ::close(fd);
          }) {}
    ~LateListener() { thread_.join(); }

private:
    std::thread thread_;
};

}  // namespace tarnwick::gui::client::test
