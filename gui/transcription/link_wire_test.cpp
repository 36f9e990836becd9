#include "gui/transcription/link_wire.h"

#include <gtest/gtest.h>

#include "testing/realtime_test_server.h"

namespace tarnwick::gui::transcription {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LinkWire, SessionSettingsAreCompactWithSortedKeys) {
    EXPECT_EQ(ws::wire_text(ws::session_update("gpt-4o-transcribe", std::nullopt)),
              R"({"session":{"audio":{"input":{"format":{"rate":24000,"type":"audio/pcm"},"transcription":{"model":"gpt-4o-transcribe"},"turn_detection":null}},"type":"transcription"},"type":"session.update"})");
    const auto with = ws::wire_text(ws::session_update("m", std::string("Ünïcode\nline\x01")));
    EXPECT_NE(with.find(R"("transcription":{"model":"m","prompt":"Ünïcode\nline\u0001"})"), std::string::npos) << with;
}

TEST(LinkWire, AudioIsLittleEndianBase64) {
    const std::vector<std::int16_t> three{1, -1, 256};
    const auto decoded = tarnwick::testing::decode_base64(ws::encode_samples(three));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, std::string("\x01\x00\xFF\xFF\x00\x01", 6));
    const std::vector<std::int16_t> one{7};
    EXPECT_EQ(ws::encode_samples(one).size(), 4u);
    EXPECT_EQ(ws::encode_samples(one).back(), '=');
    EXPECT_EQ(ws::append_message({}), R"({"audio":"","type":"input_audio_buffer.append"})");
}

TEST(LinkWire, PromptGateRefusesWhisperAndARejectedPrompt) {
    ws::PromptGate gate;
    for (const char* d : {"whisper-1", "WHISPER", "my-WhisPer-x"}) EXPECT_FALSE(gate.allowed(d)) << d;
    EXPECT_TRUE(gate.allowed("gpt-4o-transcribe"));
    EXPECT_TRUE(gate.reject());
    EXPECT_FALSE(gate.reject());
    EXPECT_FALSE(gate.allowed("gpt-4o-transcribe"));
}

TEST(LinkWire, TokenEncodingAndRetryAfter) {
    EXPECT_EQ(ws::percent_encode("a+b/c=d"), "a%2Bb%2Fc%3Dd");
    EXPECT_EQ(ws::percent_encode("Az09-._~"), "Az09-._~");
    struct Case {
        const char* value;
        std::optional<std::uint64_t> want;
    };
    for (const Case& c : std::initializer_list<Case>{{"120", 120},
                                                     {"+5", 5},
                                                     {"18446744073709551615", UINT64_MAX},
                                                     {"18446744073709551616", std::nullopt},
                                                     {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
                                                     {"-5", std::nullopt},
                                                     {"1.5", std::nullopt},
                                                     {"+", std::nullopt},
                                                     {"", std::nullopt}})
        EXPECT_EQ(ws::parse_retry_after(c.value), c.want) << c.value;
    EXPECT_EQ(ws::refusal_message(503, "busy"), "ws connect: HTTP 503 Service Unavailable: busy");
    EXPECT_EQ(ws::refusal_message(429, ""), "ws connect: HTTP 429 Too Many Requests");
    EXPECT_EQ(ws::refusal_message(599, ""), "ws connect: HTTP 599 <unknown status code>");
}

TEST(LinkWire, TargetFromGatewayAndTestPeer) {
    std::string err;
    auto t = ws::build_target("https://gw.example", "dep", 0, &err);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->url, "wss://gw.example/openai/v1/realtime?intent=transcription");
    EXPECT_FALSE(t->e2e);
    t = ws::build_target("http://127.0.0.1:9", "dep", 0, &err);
    EXPECT_EQ(t->url, "ws://127.0.0.1:9/openai/v1/realtime?intent=transcription");
    t = ws::build_target("", "dep", 4567, &err);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->url, "ws://127.0.0.1:4567/openai/v1/realtime?intent=transcription");
    EXPECT_TRUE(t->e2e);
    EXPECT_FALSE(ws::build_target("ftp://x", "dep", 0, &err));
    EXPECT_EQ(err, "unrecognised gateway scheme in ftp://x");
}

TEST(LinkWire, BackoffDoublesToFiveMinutes) {
    std::vector<std::string> seen;
    auto d = ws::kFirstBackoff;
    for (int i = 0; i < 12; ++i) {
        seen.push_back(ws::short_duration(d));
        d = ws::next_backoff(d);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"500ms", "1s", "2s", "4s", "8s", "16s", "32s", "64s", "128s", "256s",
                                              "300s", "300s"}));
}

TEST(LinkWire, SleepDetectorReportsEachSuspendOnce) {
    ws::SleepDetector::Readings now{100s, 100s};
    ws::SleepDetector d([&] { return now; });
    struct Step {
        std::chrono::nanoseconds boot, mono;
        bool want;
    };
    const Step steps[] = {
        {5s, 5s, false},              // an ordinary tick
        {600s, 1s, true},             // ten minutes suspended
        {5s, 5s, false},              // reported once
        {35s, 5s, false},             // exactly 30 s ahead
        {35s + 1ns, 5s, true},        // 30 s and 1 ns
        {-3600s, 5s, false},          // a clock that went back measures from there
        {5s, 5s, false},
    };
    for (const auto& s : steps) {
        now.boot += s.boot;
        now.mono += s.mono;
        EXPECT_EQ(d.check(), s.want) << s.boot.count();
    }
}

TEST(LinkWire, InboundDecoding) {
    EXPECT_TRUE(ws::decode_inbound(R"({"type":"x","other":[1,2]})"));
    for (const char* bad : {"not json", R"({"type":1})", R"({"no":"type"})", R"([1])", R"({"type":"a","type":"b"})",
                            R"({"type":"a","delta":5})", R"({"type":"a"} trailing)"})
        EXPECT_FALSE(ws::decode_inbound(bad)) << bad;
    auto e = ws::decode_inbound(R"({"type":"t","delta":null,"transcript_delta":"hi"})");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->delta);
    EXPECT_EQ(e->transcript_delta, "hi");
}

ws::InboundEvent ev(std::string_view json) { return *ws::decode_inbound(json); }

TEST(LinkWire, TranscriptsAreMatchedToTheirPresses) {
    ws::SessionTracker t;
    ws::PromptGate gate;
    const auto t0 = Clock::now();
    t.press_start("A", t0);
    // A delta before the first: timing and forwarding.
    auto fx = ws::apply_event(t, gate, ev(R"({"type":"conversation.item.input_audio_transcription.delta","delta":""})"), t0, "d");
    EXPECT_TRUE(fx.emits.empty());
    fx = ws::apply_event(t, gate, ev(R"({"type":"conversation.item.input_audio_transcription.delta","delta":"","transcript_delta":"x"})"), t0, "d");
    EXPECT_TRUE(fx.emits.empty()) << "an empty delta stops even with transcript_delta";
    fx = ws::apply_event(t, gate, ev(R"({"type":"conversation.item.input_audio_transcription.delta","transcript_delta":"he"})"), t0 + 300ms, "d");
    ASSERT_EQ(fx.emits.size(), 1u);
    EXPECT_EQ(fx.emits[0].second["delta"], "he");
    t.queue_commit("A", t0 + 1s);
    t.queue_commit("A", t0 + 1s);
    // A completion without item id ends the active press and both its commits.
    fx = ws::apply_event(t, gate, ev(R"({"type":"conversation.item.input_audio_transcription.completed"})"), t0 + 2s, "d");
    ASSERT_EQ(fx.emits.size(), 1u);
    EXPECT_EQ(fx.emits[0].second, (nlohmann::json{{"session_id", "A"}, {"transcript", ""}, {"first_delta_ms", 300}}));
    EXPECT_TRUE(t.pending.empty());

    // Acknowledgements in order; a completion by item id for an earlier press
    // leaves the newer press active.
    t.queue_commit("B", t0);
    t.queue_commit("C", t0);
    ws::apply_event(t, gate, ev(R"({"type":"input_audio_buffer.committed","item_id":"i1"})"), t0, "d");
    ws::apply_event(t, gate, ev(R"({"type":"input_audio_buffer.committed","item_id":"i2"})"), t0, "d");
    ws::apply_event(t, gate, ev(R"({"type":"input_audio_buffer.committed","item_id":"i3"})"), t0, "d");
    t.press_start("D", t0);
    fx = ws::apply_event(t, gate, ev(R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i2","transcript":"two"})"), t0, "d");
    ASSERT_EQ(fx.emits.size(), 1u);
    EXPECT_EQ(fx.emits[0].second["session_id"], "C");
    EXPECT_TRUE(fx.emits[0].second["first_delta_ms"].is_null());
    EXPECT_EQ(t.active_session_id, "D");
    // Nothing active and no matching item: dropped.
    t.press_cleared();
    fx = ws::apply_event(t, gate, ev(R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"nope","transcript":"x"})"), t0, "d");
    EXPECT_TRUE(fx.emits.empty());
}

TEST(LinkWire, PendingCommitsKeepTheNewestSixteen) {
    ws::SessionTracker t;
    for (int i = 0; i < 17; ++i) t.queue_commit("s" + std::to_string(i), Clock::now());
    ASSERT_EQ(t.pending.size(), 16u);
    EXPECT_EQ(t.pending.front().session_id, "s1");
}

TEST(LinkWire, ServerErrors) {
    ws::SessionTracker t;
    ws::PromptGate gate;
    const auto now = Clock::now();
    t.press_start("A", now);
    const auto prompt_error =
        ev(R"({"type":"error","error":{"code":"bad","param":"session.audio.input.transcription.prompt"}})");
    auto fx = ws::apply_event(t, gate, prompt_error, now, "dep");
    EXPECT_TRUE(fx.prompt_rejected);
    ASSERT_EQ(fx.analytics.size(), 2u);
    EXPECT_EQ(fx.analytics[0].first, "transcription_prompt_unsupported");
    EXPECT_EQ(fx.analytics[1].second["commit_rejected"], false);
    EXPECT_EQ(t.active_session_id, "A");
    fx = ws::apply_event(t, gate, prompt_error, now, "dep");
    EXPECT_FALSE(fx.prompt_rejected) << "the second rejection sends nothing";
    EXPECT_FALSE(ws::apply_event(t, gate, ev(R"({"type":"error","error":{"param":"transcription.prompt.x"}})"), now, "d")
                     .prompt_rejected);

    // An empty commit ends the oldest unacknowledged press quietly, as empty.
    t.queue_commit("A", now);
    fx = ws::apply_event(t, gate, ev(R"({"type":"error","error":{"code":"input_audio_buffer_commit_empty"}})"), now, "d");
    EXPECT_TRUE(fx.analytics.empty());
    ASSERT_EQ(fx.emits.size(), 1u);
    EXPECT_EQ(fx.emits[0].second, (nlohmann::json{{"session_id", "A"}, {"transcript", ""}, {"first_delta_ms", nullptr}}));
    // Without a press, an error only logs.
    fx = ws::apply_event(t, gate, ev(R"({"type":"error"})"), now, "d");
    EXPECT_TRUE(fx.emits.empty());
    EXPECT_TRUE(fx.analytics.empty());
}

TEST(Vocab, PromptAndNames) {
    EXPECT_EQ(vocab::build_prompt({}), std::string(vocab::kHeader));
    EXPECT_EQ(vocab::build_prompt({"Ada", "Orbit"}), std::string(vocab::kHeader) + " Vocabulary: Ada, Orbit.");
    const auto people = nlohmann::json::parse(
        R"([{"title":"  Ada   Lovelace ","mention_count":5},{"title":"ada lovelace","mention_count":9},{"title":"Bob","mention_count":3},
            {"title":"0123456789012345678901234567890123456789012345678"},{"title":""},{"title":7},{"title":"Big","mention_count":1.5}])");
    const auto projects = nlohmann::json::parse(R"([{"title":"Orbit","mention_count":3},{"title":"012345678901234567890123456789012345678901234567"}])");
    EXPECT_EQ(vocab::pick_names(people, projects),
              (std::vector<std::string>{"ada lovelace", "Bob", "Orbit", "Big", "012345678901234567890123456789012345678901234567"}));
    EXPECT_TRUE(vocab::pick_names(nlohmann::json::object(), nullptr).empty());
}

TEST(Vocab, EchoCheck) {
    const std::vector<std::string> four{"Kestrel Bay", "Project Falcon", "Orbit", "Lumen"};
    struct Case {
        const char* text;
        bool echo;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"transcribed dictation with standard punctuation and capitalization", true},
             {"So. TRANSCRIBED DICTATION, WITH STANDARD PUNCTUATION AND CAPITALIZATION! ok", true},
             {"Transcribed dictation.", false},
             {"Vocabulary: Kestrel Bay, Project Falcon.", true},
             {"Kestrel Bay", false},  // exactly one known name is dictation
             {"Vocabulary: Kestrel Bay", true},
             {"Orbit, Lumen", true},
             {"Kestrel Bay said hello", false},
             {"Kestrel Bay Project Falcon Orbit Lumen thanks", true},
             {"?!...", false},
             {"vocabulary vocabulary", false}})
        EXPECT_EQ(vocab::is_prompt_echo(c.text, four), c.echo) << c.text;
    const std::vector<std::string> three{"Kestrel Bay", "Project Falcon", "Orbit"};
    EXPECT_FALSE(vocab::is_prompt_echo("Kestrel Bay Project Falcon Orbit thanks", three));
    EXPECT_FALSE(vocab::is_prompt_echo("Kestrel Bay", {}));
}

}  // namespace
}  // namespace tarnwick::gui::transcription
