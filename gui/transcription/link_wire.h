// What the realtime transcription link writes on its socket and how it reads
// what comes back: the session settings, audio and buffer messages, the
// prompt gate, the upgrade refusal texts, the suspend detector, the decoding
// of the service's events and the bookkeeping that matches transcripts to the
// presses that produced them. Everything here is free of sockets and threads,
// so the link's rules can be checked one by one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::gui::transcription::ws {

inline constexpr std::string_view kDefaultDeployment = "gpt-4o-transcribe";

// Where one connection attempt goes.
struct RealtimeTarget {
    std::string gateway_base;  // "https://..." or "http://..."
    std::string url;           // "wss://.../openai/v1/realtime?intent=transcription"
    std::string deployment;
    bool e2e = false;  // the local test peer stands in for the service
};

// The target for a gateway base address (trailing "/" already removed) and
// a test peer port (0: none). Error: "unrecognised gateway scheme in {base}".
std::optional<RealtimeTarget> build_target(std::string_view gateway_base, std::string_view deployment,
                                           std::uint16_t test_port, std::string* error);

// AZURE_REALTIME_DEPLOYMENT when set and valid UTF-8, else the default.
std::string deployment_name();

// Whether a vocabulary prompt may go into the session settings: never for a
// deployment whose name contains "whisper" (any letter case), and not at all
// once the service has rejected the prompt in this run. One gate per run of
// the program, owned by dictation and handed to every link.
class PromptGate {
public:
    bool allowed(std::string_view deployment) const;
    // Clears the gate; true only for the call that cleared it.
    bool reject() { return supported_.exchange(false); }
    bool supported() const { return supported_.load(); }

private:
    std::atomic<bool> supported_{true};
};

// The session settings, members in ascending key order when dumped.
nlohmann::json session_update(std::string_view deployment, const std::optional<std::string>& prompt);
// Compact JSON text with keys sorted and invalid UTF-8 replaced.
std::string wire_text(const nlohmann::json& message);
// Standard base64 (padded) of the samples as 16-bit little-endian bytes.
std::string encode_samples(std::span<const std::int16_t> samples);
// {"audio":...,"type":"input_audio_buffer.append"}
std::string append_message(std::span<const std::int16_t> samples);
inline constexpr std::string_view kCommitMessage = R"({"type":"input_audio_buffer.commit"})";
inline constexpr std::string_view kClearMessage = R"({"type":"input_audio_buffer.clear"})";

// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hex).
std::string percent_encode(std::string_view token);
// A "retry-after" value counts only as a whole unsigned 64-bit decimal
// number (one optional leading "+"); anything else is none.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);
// "ws connect: HTTP {code} {phrase}[: {body}]"; an unknown code's phrase is
// "<unknown status code>".
std::string refusal_message(unsigned status, std::string_view body);

// 0.5 s doubling up to 300 s.
inline constexpr std::chrono::milliseconds kFirstBackoff{500};
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current);
// "500ms", "1s", "64s", "1.5s".
std::string short_duration(std::chrono::milliseconds d);

// Notices that the machine was suspended between two checks: the boot-time
// clock (which counts the time spent suspended) ran ahead of the monotonic
// clock (which does not) by more than 30 s. Each suspend is reported once.
class SleepDetector {
public:
    struct Readings {
        std::chrono::nanoseconds boot{0};  // CLOCK_BOOTTIME
        std::chrono::nanoseconds mono{0};  // CLOCK_MONOTONIC
    };
    using Source = std::function<Readings()>;
    static Readings system_readings();

    explicit SleepDetector(Source source = system_readings);
    bool check();
    // The monotonic reading of the last check (or of creation).
    std::chrono::nanoseconds last_mono() const { return last_.mono; }

private:
    Source source_;
    Readings last_;
};

// One text message from the service, as far as the link reads it.
struct InboundEvent {
    std::string type;
    std::optional<std::string> transcript, delta, transcript_delta, item_id;
    std::optional<nlohmann::json> error;
};
// None for anything that is not one JSON object with a string `type`, whose
// known string members are strings or null, and whose members are unique.
std::optional<InboundEvent> decode_inbound(std::string_view text);

struct PendingCommit {
    std::string session_id;
    std::optional<std::string> item_id;
    std::chrono::steady_clock::time_point sent_at;
    bool acknowledged = false;
};

// The presses of one connection as the control loop and the reader see them.
struct SessionTracker {
    std::deque<PendingCommit> pending;  // at most 16
    std::optional<std::string> active_session_id;
    std::optional<std::chrono::steady_clock::time_point> active_since, first_delta_at;

    static constexpr std::size_t kMaxPending = 16;

    void press_start(std::string id, std::chrono::steady_clock::time_point now);
    // Queued before the commit goes out; the oldest goes when 16 wait.
    void queue_commit(std::string id, std::chrono::steady_clock::time_point now);
    void press_cleared();
    // The active press's id after its commits left `pending`.
    std::optional<std::string> take_active_session();
    // Milliseconds from the press start to its first delta, when `id` is the
    // active press (which then ends).
    std::optional<std::uint64_t> finish_session(const std::string& id);
};

// What handling one event asks of the link besides the tracker changes.
struct EventEffects {
    std::vector<std::pair<std::string, nlohmann::json>> emits;      // front-end events
    std::vector<std::pair<std::string, nlohmann::json>> analytics;  // product analytics
    bool prompt_rejected = false;                                   // send PromptRejected
};

// Applies one event (the tracker is the connection's; the gate the run's).
EventEffects apply_event(SessionTracker& tracker, PromptGate& gate, const InboundEvent& event,
                         std::chrono::steady_clock::time_point now, std::string_view deployment);

}  // namespace tarnwick::gui::transcription::ws

namespace tarnwick::gui::transcription::vocab {

inline constexpr std::string_view kHeader = "Transcribed dictation, with standard punctuation and capitalization.";

std::string build_prompt(const std::vector<std::string>& names);
// The names of the two wiki list replies: people first, then projects,
// sorted by mention count (stable), case-insensitive duplicates dropped,
// at most 10.
std::vector<std::string> pick_names(const nlohmann::json& people, const nlohmann::json& projects);
// Whether a transcript is the service repeating its prompt back.
bool is_prompt_echo(std::string_view transcript, const std::vector<std::string>& names);

}  // namespace tarnwick::gui::transcription::vocab
