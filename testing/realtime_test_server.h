// The realtime transcription test server: a stand-in for the hosted service
// on a loopback port, which a test runs in its own process or as the
// program `tarnwick_realtime_sim`, and whose port an end-to-end run hands the
// desktop program (TARNWICK_E2E_REALTIME_PORT): a websocket server that
// answers the client's session, audio, commit and clear messages with canned events, counts what it saw, and can be
// steered into the failure modes the link must survive (a server that never
// completes the upgrade, one that falls silent, cut connections, late or
// overlong transcripts, a rejected vocabulary prompt).
//
// A plain HTTP request on the same port steers and reads it:
//   GET  /realtime                                   the status document
//   POST /realtime?mode=&transcript_delay_ms=&transcript=   configure
//   POST /realtime/drop, POST /realtime/mute         cut or silence connections
// so that a test harness (or the program's test control) can reach it by
// its port alone. `tarnwick_realtime_sim` runs one and prints its port.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tarnwick::testing {

inline constexpr std::string_view kSimTranscript = "Tarnwick e2e dictation.";
inline constexpr std::string_view kSimOverlongTranscript =
    "Thanks for watching. Please like and subscribe, and see you in the next video, where we go through the "
    "quarterly roadmap, the hiring plan and the launch party on Friday.";

class RealtimeTestServer {
public:
    // Listens on 127.0.0.1:`port` (0: a free port) and serves on a thread of
    // its own until destroyed.
    static Result<std::unique_ptr<RealtimeTestServer>> start(std::uint16_t port = 0);
    ~RealtimeTestServer();
    RealtimeTestServer(const RealtimeTestServer&) = delete;
    RealtimeTestServer& operator=(const RealtimeTestServer&) = delete;

    std::uint16_t port() const;
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

    // mode: "normal", "blackhole" or "mute"; transcript: none/"normal" or
    // "overlong". Errors: "unknown mode {}", "unknown transcript {}".
    Result<void> configure(std::string_view mode, std::uint64_t transcript_delay_ms,
                           const std::optional<std::string>& transcript);
    void drop_connections();
    void mute_connections();
    // {"accepted","commits","handshakes","mode","transcript","transcript_delay_ms","url"}
    nlohmann::json status_json() const;

    // While down, the port stays taken but every connection is closed at
    // once (open ones included): a service that is not there.
    void set_down(bool down);
    // The text a commit answers with in place of the canned ones.
    void set_transcript(std::string text);
    // Answers a session.update that carries a prompt with the service's
    // rejection of the prompt parameter.
    void set_reject_prompt(bool reject);
    // The session.update messages received, as parsed JSON, in order.
    std::vector<nlohmann::json> session_updates() const;
    // Audio messages received, and the samples they carried in total.
    std::uint64_t appends() const;
    std::uint64_t appended_samples() const;
    // The samples of those the client's clears dropped from its buffer.
    std::uint64_t cleared_samples() const;

    struct Impl;

private:
    RealtimeTestServer() = default;
    std::shared_ptr<Impl> impl_;
};

// The stand-in as a child process (`tarnwick_realtime_sim` of the build):
// its port from its first line, 0 when it did not start. It serves until
// its input, which this object holds, closes.
class RealtimeSimProcess {
public:
    RealtimeSimProcess();
    ~RealtimeSimProcess();
    RealtimeSimProcess(const RealtimeSimProcess&) = delete;
    RealtimeSimProcess& operator=(const RealtimeSimProcess&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int pid_ = -1;
    int to_child_ = -1;
    std::uint16_t port_ = 0;
};

// Standard base64 (padded) decoding; none for text that is not valid base64.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace tarnwick::testing
