// Proof that the program listening on the daemon's loopback port is our
// daemon, run by this user, before any client of ours sends it the bearer
// token, a query or a client name, or trusts what it answers.
//
// Any program can bind the port while the daemon is down and answer /health
// with the daemon's body. So a client asks /health with a fresh random
// challenge (header "X-Tarnwick-Challenge") and no token; the daemon answers
// with "X-Tarnwick-Proof", an HMAC-SHA256 keyed by the token over the
// challenge and the port it listens on. Only a holder of the token can
// answer, and the token itself never travels. Binding the port into the
// proof stops a squatter from relaying a challenge to the real daemon on
// another port. Before connecting at all, the owner of the listening socket
// is read from /proc/net/tcp and tcp6: a listener of another user is foreign
// without being spoken to.
//
//     auto check = listener_proof::verify_daemon(port, token);
//     if (check.verdict != listener_proof::Verdict::ours) { ...nothing is sent... }
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace tarnwick::listener_proof {

inline constexpr std::string_view kChallengeHeader = "X-Tarnwick-Challenge";
inline constexpr std::string_view kProofHeader = "X-Tarnwick-Proof";

// 32 lower-case hex characters from the operating system's random source.
std::string new_challenge();

// A challenge the daemon answers: 16 to 128 hex characters.
bool challenge_is_valid(std::string_view challenge);

// Lower-case hex HMAC-SHA256 keyed by `token` over a fixed label, the port
// and the challenge.
std::string proof_for(std::string_view token, std::uint16_t port, std::string_view challenge);

// Constant-time comparison of a presented proof with the expected one.
bool proof_matches(std::string_view token, std::uint16_t port, std::string_view challenge,
                   std::string_view presented);

enum class Verdict {
    ours,         // answered the challenge and /health as the daemon does
    foreign,      // another user's socket, or no valid proof: nothing may be sent
    unreachable,  // nothing listens, or no complete answer in time
};

struct Check {
    Verdict verdict = Verdict::unreachable;
    // The /health answer (for `ours`, the daemon's health document).
    int status = 0;
    std::string body;
    // Why the listener is foreign or unreachable, for logs and error texts.
    std::string why;
    // Unreachable because the time ran out (rather than refused).
    bool timed_out = false;
    // It answered with a proof, right or wrong: a daemon of ours whose token
    // differs from (or is not) the one asked with gives one, a program that
    // only answers like the daemon gives none.
    bool proof_given = false;
};

// Connects to 127.0.0.1:port and asks /health with a fresh challenge, without
// the token. Blocking; `timeout` bounds the whole exchange.
Check verify_daemon(std::uint16_t port, std::string_view token,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// The user id owning a TCP socket listening on `port` of a loopback or
// wildcard address, from the text of /proc/net/tcp or /proc/net/tcp6.
std::optional<unsigned> listener_uid_in(std::string_view proc_net_tcp, std::uint16_t port);
// The same asked of the kernel's socket report, or read from /proc/net/tcp
// and tcp6 where the report is not available; nothing when no listener is
// listed or neither can be read.
std::optional<unsigned> listener_uid(std::uint16_t port);

// The socket listening on `port` (loopback or wildcard address) as the
// kernel's socket report names it: its owner and its inode, which no other
// socket has while it is open. Nothing when the report cannot be asked or
// lists no listener.
struct ListenerSocket {
    unsigned uid = 0;
    std::uint64_t inode = 0;
    bool operator==(const ListenerSocket&) const = default;
};
std::optional<ListenerSocket> listener_socket(std::uint16_t port);

// A proof kept for as long as it holds: the listener that proved to be our
// daemon (for this port and token) is known by its socket, and while that
// same socket listens on the port, the daemon behind it need not prove
// itself again; a daemon that stops takes its socket with it, so a program
// that takes the port afterwards is never trusted on the old proof. Where
// the kernel's socket report cannot be asked, nothing is kept and every
// check proves anew. Safe to share between threads.
class KeptProof {
public:
    // Ours when the proof kept holds for `port` and `token`; otherwise the
    // listener is proved (verify_daemon) and, when it proves to be ours on
    // the same socket before and after, its proof kept. A kept answer
    // carries no /health status or body.
    Check check(std::uint16_t port, std::string_view token,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    // Proves the listener anew (a fresh /health, whose answer the caller
    // reads), keeping or dropping the proof by the outcome.
    Check prove(std::uint16_t port, std::string_view token,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    // Drops the proof: a connection to the daemon failed.
    void forget();
    // Whether a proof is kept for `port` and `token` and its socket still
    // listens there.
    bool holds(std::uint16_t port, std::string_view token);

private:
    struct Kept {
        std::uint16_t port = 0;
        std::string token;
        ListenerSocket socket;
    };
    Mutex mu_;
    std::optional<Kept> kept_ GUARDED_BY(mu_);
};

// "the program listening on port 3333 is not the Tarnwick daemon (<why>)".
std::string foreign_text(std::uint16_t port, std::string_view why);

}  // namespace tarnwick::listener_proof
