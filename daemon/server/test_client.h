// Raw loopback socket client for the server tests: sends bytes exactly as
// given and reads one reply; a reply that says `Connection: close` (or one
// cut short) is read until the server closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::server::testing {

struct RawReply {
    std::string raw;  // everything received
    int status = 0;   // 0 when nothing parseable came back
    std::string head;
    std::string body;
    // The server closed the connection after the reply. A complete reply
    // without `Connection: close` is followed by a look, without waiting,
    // at whether the connection is still open.
    bool closed = false;
};

// Where the first whole reply in `raw` ends (head and Content-Length bytes
// of body; the head only for a reply to HEAD); 0 while it is incomplete.
std::size_t reply_end(std::string_view raw, bool head_request);

// Connects, sends `request`, optionally closes the sending side, and reads
// a reply as above (at most 10 s, which fails the reading test); with the
// sending side closed, always until the server closes.
RawReply exchange(std::uint16_t port, std::string_view request, bool close_send = false);

}  // namespace tarnwick::server::testing
