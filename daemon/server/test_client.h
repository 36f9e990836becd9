// Raw loopback socket client for the server tests: sends bytes exactly as
// given and reads the whole answer until the server closes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::server::testing {

struct RawReply {
    std::string raw;  // everything received
    int status = 0;   // 0 when nothing parseable came back
    std::string head;
    std::string body;
};

// Connects, sends `request`, optionally closes the sending side, and reads
// until the server closes (or 10 s pass, which fails the reading test).
RawReply exchange(std::uint16_t port, std::string_view request, bool close_send = false);

}  // namespace tarnwick::server::testing
