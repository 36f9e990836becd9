#include "core/account/listener_proof.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/fake_daemon.h"
#include "testing/loopback.h"

namespace tarnwick::listener_proof {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ListenerProof, ProofBindsTokenPortAndChallenge) {
    const std::string c = new_challenge();
    EXPECT_EQ(c.size(), 32u);
    EXPECT_TRUE(challenge_is_valid(c));
    EXPECT_NE(c, new_challenge());
    const std::string p = proof_for(kToken, 3333, c);
    EXPECT_EQ(p.size(), 64u);
    EXPECT_EQ(p.find(kToken), std::string::npos);
    EXPECT_TRUE(proof_matches(kToken, 3333, c, p));
    struct Case {
        const char* what;
        std::string token;
        std::uint16_t port;
        std::string challenge;
        std::string presented;
    };
    const std::vector<Case> wrong = {
        {"another token", std::string(64, 'f'), 3333, c, p},
        {"relayed from another port", kToken, 3334, c, p},
        {"another challenge", kToken, 3333, new_challenge(), p},
        {"cut short", kToken, 3333, c, p.substr(0, 63)},
        {"empty", kToken, 3333, c, ""},
    };
    for (const auto& w : wrong) EXPECT_FALSE(proof_matches(w.token, w.port, w.challenge, w.presented)) << w.what;
    for (const char* bad : {"", "abc", "zzzzzzzzzzzzzzzzzzzz", "0123456789abcdef 0"}) EXPECT_FALSE(challenge_is_valid(bad));
    EXPECT_FALSE(challenge_is_valid(std::string(129, 'a')));
}

TEST(ListenerProof, ListenerOwnerIsReadFromProcNetTcp) {
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    auto line = [](const char* local, const char* state, const char* uid) {
        return std::string("   0: ") + local + " 00000000:0000 " + state +
               " 00000000:00000000 00:00000000 00000000  " + uid + "        0 4242 1 0000000000000000 100 0 0 10 0\n";
    };
    struct Case {
        const char* what;
        std::string text;
        std::optional<unsigned> uid;
    };
    const std::vector<Case> cases = {
        {"loopback listener", header + line("0100007F:0D05", "0A", "1001"), 1001},
        {"wildcard listener", header + line("00000000:0D05", "0A", "0"), 0},
        {"another port", header + line("0100007F:0D06", "0A", "1001"), std::nullopt},
        {"not listening", header + line("0100007F:0D05", "01", "1001"), std::nullopt},
        {"another address", header + line("0501A8C0:0D05", "0A", "1001"), std::nullopt},
        {"ipv6 loopback", header + line("00000000000000000000000001000000:0D05", "0A", "7"), 7},
        {"ipv6 wildcard", header + line("00000000000000000000000000000000:0D05", "0A", "8"), 8},
        {"ipv4-mapped loopback", header + line("0000000000000000FFFF00000100007F:0D05", "0A", "9"), 9},
        {"garbage", header + "nonsense\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(listener_uid_in(c.text, 3333), c.uid) << c.what;
}

TEST(ListenerProof, OwnListenerBelongsToThisUser) {
    // An IPv4 and an IPv6 loopback listener; after closing, nothing listens.
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "ipv4" : "ipv6");
        const int fd = ::socket(family, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_storage st{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&st);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&st);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&st), len) != 0) {
            ::close(fd);
            continue;  // no IPv6 loopback on this machine
        }
        ASSERT_EQ(::listen(fd, 4), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&st), &len);
        const std::uint16_t port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&st)->sin_port)
                                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&st)->sin6_port);
        const auto uid = listener_uid(port);
        ::close(fd);
        if (!uid) GTEST_SKIP() << "this machine does not report listening sockets";
        EXPECT_EQ(*uid, ::geteuid());
        EXPECT_EQ(listener_uid(port), std::nullopt);
    }
}

TEST(ListenerProof, OnlyAHolderOfTheTokenIsOurs) {
    testing::FakeDaemon daemon(kToken);
    auto ours = verify_daemon(daemon.port(), kToken);
    EXPECT_EQ(ours.verdict, Verdict::ours) << ours.why;
    EXPECT_NE(ours.body.find("tarnwick_d"), std::string::npos);

    // A squatter answering /health exactly as the daemon does.
    testing::FakeDaemon squatter;
    squatter.prove_listener(false);
    auto foreign = verify_daemon(squatter.port(), kToken);
    EXPECT_EQ(foreign.verdict, Verdict::foreign);
    EXPECT_EQ(foreign.why, "it gave no proof of the API token");
    for (const auto& r : squatter.requests()) {
        EXPECT_EQ(r.path(), "/health");
        EXPECT_FALSE(r.header("authorization").has_value());
        EXPECT_EQ(r.target.find(kToken), std::string::npos);
        EXPECT_TRUE(challenge_is_valid(r.header("x-tarnwick-challenge").value_or("")));
    }
    // A holder of the token that does not answer as the daemon.
    testing::FakeDaemon other(kToken);
    other.on("/health", testing::DaemonReply{200, R"({"status":"ok","service":"other"})"});
    EXPECT_EQ(verify_daemon(other.port(), kToken).verdict, Verdict::foreign);

    const testing::ClosedLoopbackPort closed_port;
    const std::uint16_t closed = closed_port.port();
    EXPECT_EQ(verify_daemon(closed, kToken).verdict, Verdict::unreachable);
}

// A bare listener on `port` of the loopback address that never answers;
// -1 when the port cannot be taken.
int bare_listener(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(ListenerProof, AKeptProofHoldsOnlyForTheSocketThatGaveIt) {
    KeptProof kept;
    std::uint16_t port = 0;
    {
        testing::FakeDaemon daemon(kToken);
        port = daemon.port();
        if (!listener_socket(port)) GTEST_SKIP() << "this machine does not report listening sockets";
        EXPECT_EQ(kept.check(port, kToken).verdict, Verdict::ours);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(kept.check(port, kToken).verdict, Verdict::ours);
        // One proof for the daemon while its socket listens.
        EXPECT_EQ(daemon.requests_to("/health").size(), 1u);
        EXPECT_TRUE(kept.holds(port, kToken));
        EXPECT_FALSE(kept.holds(port, std::string(64, 'f')));
        EXPECT_FALSE(kept.holds(static_cast<std::uint16_t>(port + 1), kToken));
        // Another token is proved anew (and fails), which drops the proof.
        EXPECT_EQ(kept.check(port, std::string(64, 'f')).verdict, Verdict::foreign);
        EXPECT_FALSE(kept.holds(port, kToken));
        EXPECT_EQ(kept.check(port, kToken).verdict, Verdict::ours);
        // A failed connection drops it too; a fresh /health proves again.
        kept.forget();
        const auto fresh = kept.prove(port, kToken);
        EXPECT_EQ(fresh.verdict, Verdict::ours);
        EXPECT_NE(fresh.body.find("tarnwick_d"), std::string::npos);
        EXPECT_EQ(daemon.requests_to("/health").size(), 4u);
    }
    // Another program takes the port once the daemon has stopped: the proof
    // does not pass to it, and it has to prove itself (which it cannot).
    const int squatter = bare_listener(port);
    if (squatter < 0) GTEST_SKIP() << "the port was taken by someone else meanwhile";
    EXPECT_FALSE(kept.holds(port, kToken));
    EXPECT_NE(kept.check(port, kToken, std::chrono::milliseconds(300)).verdict, Verdict::ours);
    EXPECT_FALSE(kept.holds(port, kToken));
    ::close(squatter);
}

}  // namespace
}  // namespace tarnwick::listener_proof
