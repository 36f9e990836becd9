// Who holds the daemon's loopback port: a quick connect test, and a probe of
// /health (without the bearer token) that tells our daemon from another
// program. Only a program proven foreign ever sends the daemon to a
// fallback port.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::gui::sidecar {

struct ForeignFingerprint {
    std::uint16_t status = 0;
    std::optional<std::string> server;
    std::optional<std::string> powered_by;
};

struct PortOwner {
    enum class Kind { Ours, Foreign, Unknown };
    Kind kind = Kind::Unknown;
    ForeignFingerprint fingerprint;  // Foreign only
    // "Ours", "Unknown", or "Foreign { status: 404, server: \"..\", powered_by: none }".
    std::string text() const;
};

// A TCP connection to 127.0.0.1:port is established within 250 ms.
bool port_is_bound(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::milliseconds(250));

// Whether a listening socket could be bound to 127.0.0.1:port right now (a
// port held by another socket, even one that accepts nothing, cannot).
bool port_can_be_bound(std::uint16_t port);

// Ours when the listener answers the challenge of /health with the proof
// that it holds our API token (the token is never sent, 1.5 s); Foreign when
// it answers without a valid proof; Unknown when nothing answers or no
// token can be had. Never fails.
PortOwner probe_port_owner(std::uint16_t port);

// The port in a file such as effective-port: trimmed, an optional "+",
// digits, at most 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view text);
std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file);

// The port-conflict notice record "<configured> <fallback> <unix secs>\n":
// true when it suppresses a notice for this pair at `now` (less than seven
// days old).
bool conflict_notice_suppressed(std::string_view record, std::uint16_t configured, std::uint16_t fallback,
                                std::int64_t now);

}  // namespace tarnwick::gui::sidecar
