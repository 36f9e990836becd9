#include "gui/transcription/link.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/eventually.h"
#include "testing/realtime_test_server.h"

namespace tarnwick::gui::transcription {
namespace {

using namespace std::chrono_literals;

// What a link told the program, with waits for it.
struct Observed {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, nlohmann::json>> events, analytics;

    void add(std::vector<std::pair<std::string, nlohmann::json>>& to, const std::string& n, const nlohmann::json& p) {
        {
            std::lock_guard lock(mu);
            to.push_back({n, p});
        }
        cv.notify_all();
    }
    std::optional<nlohmann::json> wait_event(const std::string& name, std::size_t nth = 0,
                                             std::chrono::milliseconds wait = 10s) {
        std::unique_lock lock(mu);
        std::optional<nlohmann::json> out;
        cv.wait_for(lock, wait, [&] {
            std::size_t seen = 0;
            for (auto& [n, p] : events)
                if (n == name && seen++ == nth) {
                    out = p;
                    return true;
                }
            return false;
        });
        return out;
    }
    std::optional<nlohmann::json> wait_analytics(const std::string& name, std::chrono::milliseconds wait = 10s) {
        std::unique_lock lock(mu);
        std::optional<nlohmann::json> out;
        cv.wait_for(lock, wait, [&] {
            for (auto& [n, p] : analytics)
                if (n == name) {
                    out = p;
                    return true;
                }
            return false;
        });
        return out;
    }
};

struct LinkFixture : ::testing::Test {
    std::unique_ptr<tarnwick::testing::RealtimeTestServer> sim;
    Observed seen;
    std::shared_ptr<ws::LinkRun> run = std::make_shared<ws::LinkRun>();

    void SetUp() override {
        auto s = tarnwick::testing::RealtimeTestServer::start();
        ASSERT_TRUE(s) << s.error().message();
        sim = std::move(*s);
    }
    ws::LinkDeps deps(std::optional<std::string> prompt = std::nullopt) {
        ws::LinkDeps d;
        d.gateway_base = [] { return std::string(); };
        d.test_port = [p = sim->port()] { return p; };
        d.vocab_prompt = [prompt] { return prompt; };
        d.run = run;
        d.emit = [this](const std::string& n, const nlohmann::json& p) { seen.add(seen.events, n, p); };
        d.analytics = [this](const std::string& n, const nlohmann::json& p) { seen.add(seen.analytics, n, p); };
        d.vocab_retry = 50ms;
        return d;
    }
};

TEST_F(LinkFixture, APressIsStreamedCommittedAndTranscribed) {
    auto link = ws::Link::start(deps("Transcribed dictation. Vocabulary: Ada."));
    auto h = link->handle();
    ASSERT_TRUE(h.connect_before_press(10s));
    EXPECT_EQ(h.status(), (ws::LinkStatus{1, true}));
    ASSERT_TRUE(h.start_press("s1"));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(h.send_audio(std::vector<std::int16_t>(240, static_cast<std::int16_t>(i))));
    ASSERT_TRUE(h.commit_press("s1"));
    auto done = seen.wait_event("tarnwick:transcription-completed");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["session_id"], "s1");
    EXPECT_EQ((*done)["transcript"], std::string(tarnwick::testing::kSimTranscript));
    EXPECT_EQ(sim->status_json()["commits"], nlohmann::json::array({50 * 240}));
    const auto updates = sim->session_updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["session"]["audio"]["input"]["transcription"]["prompt"], "Transcribed dictation. Vocabulary: Ada.");
    EXPECT_EQ(updates[0]["session"]["audio"]["input"]["format"]["rate"], 24000);
}

TEST_F(LinkFixture, ARejectedPromptIsRepairedAndStaysOffForTheRun) {
    sim->set_reject_prompt(true);
    auto link = ws::Link::start(deps("Transcribed dictation."));
    auto h = link->handle();
    ASSERT_TRUE(h.connect_before_press(10s));
    ASSERT_TRUE(seen.wait_analytics("transcription_prompt_unsupported"));
    // The settings go out again without the prompt; a later connection of the
    // same run never offers it.
    for (int i = 0; i < 200 && sim->session_updates().size() < 2; ++i) std::this_thread::sleep_for(20ms);
    sim->drop_connections();
    ASSERT_TRUE(h.shared().wait_status([](const ws::LinkStatus& s) { return s.attempt >= 2 && s.connected; },
                                       std::chrono::steady_clock::now() + 10s));
    for (int i = 0; i < 200 && sim->session_updates().size() < 3; ++i) std::this_thread::sleep_for(20ms);
    const auto updates = sim->session_updates();
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_TRUE(updates[0]["session"]["audio"]["input"]["transcription"].contains("prompt"));
    EXPECT_FALSE(updates[1]["session"]["audio"]["input"]["transcription"].contains("prompt"));
    EXPECT_FALSE(updates[2]["session"]["audio"]["input"]["transcription"].contains("prompt"));
    EXPECT_FALSE(run->gate.supported());
}

TEST_F(LinkFixture, ALateVocabularyPromptIsSentBetweenPresses) {
    auto fetches = std::make_shared<std::atomic<int>>(0);
    auto d = deps();
    d.vocab_prompt = [fetches]() -> std::optional<std::string> {
        // The first fetch (at connect) finds nothing; the task's next one does.
        if (fetches->fetch_add(1) == 0) return std::nullopt;
        return std::string("late prompt");
    };
    auto link = ws::Link::start(std::move(d));
    auto h = link->handle();
    ASSERT_TRUE(h.connect_before_press(10s));
    for (int i = 0; i < 250 && sim->session_updates().size() < 2; ++i) std::this_thread::sleep_for(20ms);
    const auto updates = sim->session_updates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_FALSE(updates[0]["session"]["audio"]["input"]["transcription"].contains("prompt"));
    EXPECT_EQ(updates[1]["session"]["audio"]["input"]["transcription"]["prompt"], "late prompt");
}

TEST_F(LinkFixture, ReconnectsAfterADropAndCountsAudioWhileDown) {
    auto link = ws::Link::start(deps());
    auto h = link->handle();
    ASSERT_TRUE(h.connect_before_press(10s));
    sim->set_down(true);  // the service goes away
    ASSERT_TRUE(h.shared().wait_status([](const ws::LinkStatus& s) { return !s.connected; },
                                       std::chrono::steady_clock::now() + 10s));
    EXPECT_FALSE(h.connect_before_press(300ms));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.send_audio(std::vector<std::int16_t>(240, 1)));
    for (int i = 0; i < 200 && h.shared().dropped_audio < 5; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(h.shared().dropped_audio.load(), 5u);
    sim->set_down(false);
    EXPECT_TRUE(h.connect_before_press(15s));
    EXPECT_EQ(sim->appends(), 0u) << "audio of the gap is never sent later";
}

// A socket that ends while a press streams takes the press's audio with it:
// the press counts as gapped (so its release replays what dictation kept).
// A press already committed or cleared, or no press at all, counts nothing,
// or the next press would be replayed for no reason.
TEST_F(LinkFixture, ASocketLostMidPressCountsAsAGapOfThatPressOnly) {
    struct Case {
        const char* name;
        bool press;
        std::optional<bool> commit;  // true: committed, false: cleared, none: still streaming
        std::uint64_t gap;
    };
    const Case cases[] = {
        {"streaming", true, std::nullopt, 5},
        {"committed", true, true, 0},
        {"cleared", true, false, 0},
        {"no press", false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = ws::Link::start(deps());
        auto h = link->handle();
        ASSERT_TRUE(h.connect_before_press(10s));
        const auto appends = sim->appends();
        if (c.press) {
            ASSERT_TRUE(h.start_press(c.name));
            for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.send_audio(std::vector<std::int16_t>(240, 1)));
            ASSERT_TRUE(tarnwick::testing::eventually([&] { return sim->appends() >= appends + 5; }));
            if (c.commit) {
                ASSERT_TRUE(*c.commit ? h.commit_press(c.name) : h.clear_press(c.name));
            }
        }
        // The link has taken every command off its queue before the drop.
        ASSERT_TRUE(tarnwick::testing::eventually([&] { return h.shared().empty(); }));
        const auto attempt = h.status().attempt;
        sim->drop_connections();
        ASSERT_TRUE(h.shared().wait_status(
            [&](const ws::LinkStatus& s) { return s.attempt > attempt && s.connected; },
            std::chrono::steady_clock::now() + 10s));
        EXPECT_EQ(h.shared().gap_frames.load(), c.gap);
    }
}

TEST_F(LinkFixture, AFreshSocketIsAskedFor) {
    auto link = ws::Link::start(deps());
    auto h = link->handle();
    ASSERT_TRUE(h.connect_before_press(10s));
    ASSERT_TRUE(h.fresh_socket(10s));
    EXPECT_GE(h.status().attempt, 2u);
    // The server counts a handshake once its answer is written, which the
    // link may already have read.
    EXPECT_TRUE(tarnwick::testing::eventually([&] { return sim->status_json()["handshakes"] == 2; }))
        << sim->status_json().dump();
}

TEST_F(LinkFixture, TheCredentialNeverTravelsUnencryptedToAnotherHost) {
    auto d = deps();
    d.test_port = [] { return std::uint16_t{0}; };
    d.gateway_base = [] { return std::string("http://gateway.invalid"); };
    auto asked = std::make_shared<std::atomic<int>>(0);
    d.access_token = [asked](const std::string&) -> Result<std::string> {
        ++*asked;
        return std::string("secret-token");
    };
    auto link = ws::Link::start(std::move(d));
    auto failed = seen.wait_analytics("transcription_ws_connect_failed");
    ASSERT_TRUE(failed);
    const std::string detail = (*failed)["detail"];
    EXPECT_TRUE(detail.starts_with("build ws request: refusing to send the credential unencrypted")) << detail;
    EXPECT_EQ(detail.find("secret-token"), std::string::npos);
    EXPECT_FALSE(link->handle().status().connected);
}

TEST_F(LinkFixture, CommandsFailOnceTheLinkIsGone) {
    auto link = ws::Link::start(deps());
    auto h = link->handle();
    link.reset();
    const auto r = h.start_press("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ws command queue closed: start_press");
    EXPECT_FALSE(h.send_audio({1, 2}));
    EXPECT_FALSE(h.connect_before_press(1s));
}

TEST(LinkQueue, AFullQueueTimesOut) {
    auto shared = std::make_shared<ws::LinkShared>();
    ws::LinkHandle h(shared);
    for (std::size_t i = 0; i < ws::LinkShared::kCapacity; ++i) ASSERT_TRUE(h.try_send_audio({1}));
    EXPECT_FALSE(h.try_send_audio({1}));
    const auto r = h.start_press("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ws command queue timed out: start_press");
}

}  // namespace
}  // namespace tarnwick::gui::transcription
