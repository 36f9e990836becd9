// Sockets of the fake peers: a listener on a loopback port the system
// chooses, and a blocking send of a whole reply.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::testing {

// A listening socket on 127.0.0.1 (backlog 16) and its port; throws when
// none can be opened.
int listen_on_loopback(std::uint16_t& port);
// Sends every byte unless the peer goes away.
void send_all_bytes(int fd, const std::string& data);

}  // namespace tarnwick::testing
