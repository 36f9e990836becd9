// What the streaming chat features share: the event format on the page's
// channel, the transient-failure test, stopping a generation by its id, and
// the cached pair of clients.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/account/api_token.h"
#include "core/settings/config.h"
#include "gui/chat/cancel.h"
#include "gui/chat/clients.h"
#include "gui/chat/generations.h"
#include "gui/chat/model_stream.h"
#include "gui/chat/stream_event.h"
#include "gui/handlers/test_host.h"
#include "testing/fake_model_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "gui/chat/test_clients.h"

namespace tarnwick::gui::chat {
namespace {

using nlohmann::json;
namespace se = stream_event;

TEST(ChatStreamEvents, TypeFirstThenFieldsAndTextSurvivesDecoding) {
    const std::string awkward = "say \"hi\"\\ \x01\n\t— café 🎉";
    struct Case {
        ChatStreamEvent event;
        std::string want;
    };
    const std::vector<Case> cases = {
        {se::Token{"Hello"}, R"({"type":"token","text":"Hello"})"},
        {se::Thinking{}, R"({"type":"thinking"})"},
        {se::ToolStart{"c1", "search_memory", "{not json"},
         R"({"type":"tool_start","id":"c1","name":"search_memory","arguments":"{not json"})"},
        {se::ToolEnd{"c1", "search_memory", false}, R"({"type":"tool_end","id":"c1","name":"search_memory","ok":false})"},
        {se::Done{4294967295u}, R"({"type":"done","output_tokens":4294967295})"},
        {se::Cancelled{}, R"({"type":"cancelled"})"},
        {se::Error{"Bad"}, R"({"type":"error","message":"Bad"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(chat_stream_event_json(c.event), c.want);

    const json decoded = json::parse(chat_stream_event_json(se::Token{awkward}));
    EXPECT_EQ(decoded["text"], awkward);
    // Bytes that are not UTF-8 cannot break the page's JSON.
    EXPECT_TRUE(json::accept(chat_stream_event_json(se::Error{"bad \xff byte"})));
}

TEST(ChatStreamEvents, SentOnTheChannelEvenAfterThePageWentAway) {
    handlers::test::RecordingHost host;
    Channel ch(&host, "companion-chat", 9);
    ASSERT_TRUE(serialize_chat_stream_event(ch, se::Token{"a"}));
    ASSERT_TRUE(serialize_chat_stream_event(ch, se::Done{3}));
    ASSERT_EQ(host.channel.size(), 2u);
    EXPECT_EQ(host.channel[1].framed, (json{{"index", 1}, {"message", {{"type", "done"}, {"output_tokens", 3}}}}));
    Channel gone(nullptr, "companion-chat", 10);
    EXPECT_FALSE(serialize_chat_stream_event(gone, se::Token{"a"}));
}

TEST(TransientStreamErrors, OnlyListedTransportFailuresOfTheStream) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"SSE: connection closed", true},
        {"sse:", false},
        {"sse: Transport error: Failure when receiving data from the peer", true},
        {"request failed: Timed Out", true},
        {"Request failed: 500 Internal Server Error", false},
        {"request failed:", false},
        {"request failed: connection reset by peer", true},
        {"request failed: unexpected EOF", true},
        {"timeout while reading", false},
        {"OpenAI-compat 503 Service Unavailable: connection pool", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(is_transient_stream_error(text), want) << text;
}

TEST(Generations, CancelReachesTheLatestHolderOfAnId) {
    auto registry = std::make_shared<GenerationRegistry>();
    CommandTable table;
    register_generation_commands(table, registry);
    auto cancel = [&](json args) { return handlers::test::call(table, "chat_cancel", args); };

    // Nothing runs under this id: null, nothing else.
    auto none = cancel({{"generationId", "nobody"}});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->is_null());
    EXPECT_FALSE(cancel(json::object()));

    auto first = std::make_shared<CancelHandle>();
    auto second = std::make_shared<CancelHandle>();
    auto g1 = registry->register_generation("g", first);
    auto g2 = registry->register_generation("g", second);
    // The first one ending does not take the second one's entry with it.
    g1.release();
    ASSERT_TRUE(cancel({{"generationId", "g"}}));
    EXPECT_FALSE(first->cancelled());
    EXPECT_TRUE(second->cancelled());
    g2.release();
    EXPECT_EQ(registry->find("g"), nullptr);
}

TEST(Generations, WatchSeesACancelMadeBeforeOrWhileItWaits) {
    auto early = std::make_shared<CancelHandle>();
    early->cancel();
    CancelWatch before(early);
    EXPECT_EQ(before.wait([] { return true; }), CancelWatch::Outcome::Cancelled);  // cancellation looked at first

    auto handle = std::make_shared<CancelHandle>();
    CancelWatch watch(handle);
    EXPECT_EQ(watch.wait([] { return true; }), CancelWatch::Outcome::Ready);
    std::thread canceller([&] { handle->cancel(); });
    EXPECT_EQ(watch.wait([] { return false; }), CancelWatch::Outcome::Cancelled);
    canceller.join();
}

TEST(ChatClientCache, OnePairPerRouteAndAFailedBuildKeepsTheLast) {
    tarnwick::testing::TempDir home;
    tarnwick::testing::ScopedEnv env;
    env.set("HOME", home.path().string());  // the daemon client's token file goes here
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) env.set(v, std::nullopt);
    ASSERT_TRUE(api_token::load_or_create());  // as the daemon writes it

    config::Config cfg = config::Config::defaults();
    cfg.llm_provider = "openai_compat";
    cfg.llm_base_url = "http://127.0.0.1:9";
    auto shared = chat_client_cache();
    ChatClientCache& cache = *shared;
    auto web_client = [&](const config::Config& c, const std::string& key) {
        auto r = cache.build_chat_client(c, key);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? r->model.client.get() : nullptr;
    };

    const auto* a = web_client(cfg, "k");
    ASSERT_NE(a, nullptr);
    config::Config other_settings = cfg;
    other_settings.llm_model = "another-model";
    other_settings.nudges_enabled = false;
    EXPECT_EQ(web_client(other_settings, "k"), a);

    struct Change {
        const char* what;
        std::function<void(config::Config&, std::string&)> apply;
    };
    const std::vector<Change> changes = {
        {"base address", [](config::Config& c, std::string&) { c.llm_base_url = "http://127.0.0.1:10"; }},
        {"provider", [](config::Config& c, std::string&) { c.llm_provider = "openai"; }},
        {"empty credential", [](config::Config&, std::string& k) { k.clear(); }},
        {"daemon port", [](config::Config& c, std::string&) { c.mcp_port = 4444; }},
        {"own endpoint's wire format",
         [](config::Config& c, std::string&) { c.byok_extras = byok::ByokExtras{.api = byok::Api::Responses}; }},
    };
    for (const auto& ch : changes) {
        SCOPED_TRACE(ch.what);
        config::Config c = cfg;
        std::string key = "k";
        ch.apply(c, key);
        EXPECT_NE(chat_client_key(c, key), chat_client_key(cfg, "k"));
        const auto* fresh = web_client(c, key);
        EXPECT_NE(fresh, a);
        // Back on the first route: a new pair again (one slot only).
        a = web_client(cfg, "k");
        EXPECT_NE(a, fresh);
    }

    // A route that cannot be built fails and leaves the cached pair in place.
    config::Config broken = cfg;
    broken.llm_provider = "byok";  // no usable byok.toml
    EXPECT_FALSE(cache.build_chat_client(broken, "k"));
    EXPECT_EQ(web_client(cfg, "k"), a);
}

// A Stop must end the reader while the server keeps the connection open and
// sends nothing: before the headers, and in the middle of the answer. The
// provider keeps its 300 s time-out, so only the Stop can end the read
// within the bound below (which is only there so a fault fails the test
// instead of hanging it).
TEST(ModelStreamStop, AbandoningEndsAReadOnAQuietServer) {
    namespace fake = tarnwick::testing::fake_llm;
    struct Case {
        const char* name;
        bool before_reply;
    };
    for (const Case& c : {Case{"before the reply", true}, Case{"mid-answer", false}}) {
        SCOPED_TRACE(c.name);
        Workers workers("model stream test");
        tarnwick::testing::FakeModelServer server;
        tarnwick::testing::FakeReply reply;
        reply.headers = {{"content-type", "text/event-stream"}};
        reply.pieces = fake::responses_stream_events({"Hello", " world"}, 3);
        reply.pieces.resize(3);  // created, in progress, the first piece; never the end
        reply.hang_before_reply = c.before_reply;
        reply.end = tarnwick::testing::FakeReply::End::Hang;
        server.push(reply);

        llm::LlmSettings settings;
        settings.llm_provider = "openai_compat";
        settings.llm_base_url = server.base_url() + "/v1";
        auto provider = llm::llm_provider_from_config("key", settings);
        ASSERT_TRUE(provider) << provider.error().to_string();
        ASSERT_EQ(provider->client->options().total_timeout, std::chrono::milliseconds(300'000));

        llm::ChatRequest request;
        request.model = "m";
        request.messages.push_back({llm::Role::User, "hi", {}, {}});
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        {
            ModelStream stream(workers, *provider, request, std::make_shared<Wakeup>());
            if (c.before_reply) {
                while (server.request_count() == 0 && std::chrono::steady_clock::now() < bound)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ASSERT_EQ(server.request_count(), 1u);
            } else {
                std::string text;
                while (text != "Hello" && std::chrono::steady_clock::now() < bound) {
                    if (auto e = stream.take()) {
                        ASSERT_TRUE(std::holds_alternative<model_event::Text>(*e));
                        text += std::get<model_event::Text>(*e).text;
                    } else {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                }
                ASSERT_EQ(text, "Hello");
            }
        }  // the Stop: the stream is abandoned
        while (workers.running() > 0 && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(workers.running(), 0u) << "the reader still waits on the quiet server";
    }
}

}  // namespace
}  // namespace tarnwick::gui::chat
