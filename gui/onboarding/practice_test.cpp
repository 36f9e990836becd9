#include "gui/onboarding/practice.h"

#include <gtest/gtest.h>

#include "base/workers.h"
#include "core/settings/config.h"
#include "testing/fake_model_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "gui/settings/source.h"

namespace tarnwick::gui::onboarding {
namespace {

using nlohmann::json;
using tarnwick::testing::FakeModelServer;
using tarnwick::testing::FakeReply;
namespace fake = tarnwick::testing::fake_llm;

TEST(PracticePrompt, ModesAndTheUserMessage) {
    const auto inline_prompt = practice_system_prompt(false, "  ");
    EXPECT_TRUE(inline_prompt.starts_with("You are Tarnwick — specifically its inline rewrite key"));
    EXPECT_EQ(std::count(inline_prompt.begin(), inline_prompt.end(), '\n'), 6);
    EXPECT_EQ(inline_prompt.find("## Who the user is"), std::string::npos);
    const auto edit = practice_system_prompt(true, " Sam, a designer \n");
    EXPECT_TRUE(edit.starts_with("You are Tarnwick — specifically its edit mode"));
    EXPECT_TRUE(edit.ends_with("Never use em-dashes.\n\n## Who the user is\nSam, a designer"));

    struct Case {
        const char* text;
        const char* context;
        const char* instruction;
        const char* want;
    } cases[] = {
        {" hi ", "", "", "hi"},
        {"  ", "", "", "(empty)"},
        {"yes", " Mail thread ", "", "## Conversation on screen\nMail thread\n\n## The reply box\nyes"},
        {"draft", "", " shorter ", "## The draft in the field\ndraft\n\n## The edit instruction\nshorter"},
        {"draft", "thread", "shorter",
         "## Conversation on screen\nthread\n\n## The draft in the field\ndraft\n\n## The edit instruction\nshorter"},
    };
    for (const auto& c : cases) EXPECT_EQ(practice_user_message(c.text, c.context, c.instruction), c.want);
}

TEST(PracticeJudge, QuickAnswersAndReadingTheModel) {
    struct Quick {
        const char* text;
        std::optional<bool> pass;  // none: goes to the model
    } quick[] = {{"   ", false}, {"Yeah!!", true}, {"  NOPE ", true}, {"can't", true},
                 {"Sounds good.", true}, {"yes please", std::nullopt}, {"Tell her Tuesday", std::nullopt}};
    for (const auto& q : quick) {
        auto v = quick_verdict(q.text);
        ASSERT_EQ(v.has_value(), q.pass.has_value()) << q.text;
        if (v) {
            EXPECT_EQ(v->pass, *q.pass) << q.text;
        }
    }
    EXPECT_EQ(quick_verdict(" ")->nudge, "give me a few words first, what should the reply say?");

    struct Reply {
        const char* reply;
        bool ok;
        JudgeVerdict want;
    } replies[] = {
        {R"(Sure: {"pass": false, "reason": "too_perfect", "nudge": "too polished!"} ok)", true,
         {false, "too_perfect", "too polished!"}},
        {"```json\n{\"pass\": true, \"reason\": \"\", \"nudge\": \"\"}\n```", true, {}},
        {R"({"pass": "false", "reason": "too_little"})", true, {true, "too_little", ""}},
        {"[1, 2]", true, {}},
        {"no braces at all", false, {}},
    };
    for (const auto& r : replies) {
        auto v = read_verdict(r.reply);
        ASSERT_EQ(v.has_value(), r.ok) << r.reply;
        if (v) {
            EXPECT_EQ(*v, r.want) << r.reply;
        }
    }
    const auto p = judge_prompt("email reply", "  yo  ");
    EXPECT_TRUE(p.starts_with("You classify what a user typed into a email reply box"));
    EXPECT_TRUE(p.ends_with("\n\n## The user's text\nyo"));
}

TEST(PracticeScenario, FirstNamesOfRecentConversations) {
    auto row = [](const char* app, const char* title) { return json{{"app", app}, {"window_title", title}}; };
    struct Case {
        const char* name;
        json rows;
        std::optional<std::string> want;
    } cases[] = {
        {"name, hyphen, app", json::array({row("WhatsApp", "Lena Marsh - WhatsApp")}), "Lena"},
        {"en dash", json::array({row("Signal", "Oskar \u2013 Signal")}), "Oskar"},
        {"em dash", json::array({row("Telegram Desktop", "Ana Lu\u2014Telegram")}), "Ana"},
        {"app name only", json::array({row("WhatsApp", "WhatsApp")}), std::nullopt},
        {"list view", json::array({row("Signal", "New chat - Signal")}), std::nullopt},
        {"four words", json::array({row("Signal", "Anna Bea Cora Dee - Signal")}), std::nullopt},
        {"digit", json::array({row("Signal", "Anna2 - Signal")}), std::nullopt},
        {"single letter", json::array({row("Signal", "J Smith - Signal")}), std::nullopt},
        {"lower case", json::array({row("Signal", "anna - Signal")}), std::nullopt},
        {"accented capital", json::array({row("Signal", "\u00c9lodie Roy - Signal")}), "\u00c9lodie"},
        {"too long", json::array({row("Signal", "Aaaaaaaaaaaaaaaaaaaa Bbbbbbbbbbbbbbbbbbbbb - Signal")}), std::nullopt},
        {"not messaging", json::array({row("Firefox", "Lena Marsh - Firefox")}), std::nullopt},
        {"earliest wins", json::array({row("Firefox", "Zed"), row("Signal", "Mia - Signal"), row("Signal", "Noa")}),
         "Mia"},
        {"not an array", json::object(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(scenario_name(c.rows), c.want) << c.name;
}

struct PracticeRig {
    Workers workers{"practice test"};
    FakeModelServer model;
    tarnwick::testing::TempDir home;
    tarnwick::testing::ScopedEnv env;
    std::vector<PracticeEvent> events;
    std::optional<std::string> blocked;
    PracticeDeps deps;

    PracticeRig() {
        env.set("HOME", home.path().string());
        for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) env.set(v, std::nullopt);
        env.set("TARNWICK_E2E", "1");
        env.set("TARNWICK_E2E_LLM_BASE_URL", model.base_url());
        deps.model_blocked = [this] { return blocked; };
        deps.settings = settings::SettingsSource().reader();
        deps.provider = [](const config::Config& cfg) { return llm::llm_provider_from_config(*cfg.llm_api_key, cfg); };
        deps.identity = [](const config::Config&) { return std::string("Sam designs boats."); };
        deps.send = [this](Channel&, const PracticeEvent& e) { events.push_back(e); };
        deps.spawn = [this](std::string name, std::function<void()> job) { return workers.spawn(std::move(name), std::move(job)); };
    }
    ~PracticeRig() { workers.stop_and_join(); }
};

TEST(PracticeRewrite, StreamsTheReplyOrSaysWhyNot) {
    PracticeRig r;
    Channel channel(nullptr, "onboarding", 1);
    r.model.push(fake::sse_reply(fake::responses_stream_events({"Hi Vorid, ", "I design \"boats\"\n\u00e5"}, 12)));
    run_practice_rewrite(r.deps, channel, "tell her who I am", std::string("Gmail thread"), std::nullopt);
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[0].text, "Hi Vorid, ");
    EXPECT_EQ(r.events[1].text, "I design \"boats\"\n\u00e5");
    EXPECT_EQ(r.events[2].kind, PracticeEvent::Kind::Done);
    EXPECT_EQ(r.events[2].output_tokens, 12u);
    ASSERT_EQ(r.model.request_count(), 1u);
    // The prompt with the user's identity and the user message, whatever
    // the wire format puts them under.
    std::vector<std::string> texts;
    std::function<void(const json&)> walk = [&](const json& j) {
        if (j.is_string()) texts.push_back(j.get<std::string>());
        if (j.is_structured())
            for (const auto& v : j) walk(v);
    };
    walk(r.model.requests()[0].json());
    auto sent = [&](auto pred) { return std::any_of(texts.begin(), texts.end(), pred); };
    EXPECT_TRUE(sent([](const std::string& t) { return t.ends_with("## Who the user is\nSam designs boats."); }));
    EXPECT_TRUE(sent([](const std::string& t) {
        return t == "## Conversation on screen\nGmail thread\n\n## The reply box\ntell her who I am";
    }));

    // A failing model: one error event for the user, nothing after it.
    r.events.clear();
    r.model.push(fake::json_reply(500, R"({"error":{"message":"boom"}})"));
    r.model.push(fake::json_reply(500, R"({"error":{"message":"boom"}})"));
    r.model.push(fake::json_reply(500, R"({"error":{"message":"boom"}})"));
    run_practice_rewrite(r.deps, channel, "x", std::nullopt, std::string("make it casual"));
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back().kind, PracticeEvent::Kind::Error);
    EXPECT_FALSE(r.events.back().text.empty());

    // With no model to ask, the gate's sentence and no request.
    r.events.clear();
    const auto before = r.model.request_count();
    r.blocked = "Tarnwick needs a model endpoint to do this.";
    run_practice_rewrite(r.deps, channel, "x", std::nullopt, std::nullopt);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].kind, PracticeEvent::Kind::Error);
    EXPECT_EQ(r.events[0].text, "Tarnwick needs a model endpoint to do this.");
    EXPECT_EQ(r.model.request_count(), before);
}

TEST(PracticeJudgeCall, SecondModelAfterAFailureAndPassOnTimeOut) {
    PracticeRig r;
    r.model.push(fake::json_reply(400, R"({"error":{"message":"no such model"}})"));
    r.model.push(fake::json_reply(
        200, fake::chat_completion_body(R"({"pass": false, "reason": "too_perfect", "nudge": "be lazy"})", 9)));
    const auto v = run_practice_judge(r.deps, "Dear Vorid, I would be delighted to talk.", "email reply");
    EXPECT_EQ(v, (JudgeVerdict{false, "too_perfect", "be lazy"}));

    // A model slower than the limit: the default pass.
    r.deps.judge_limit = std::chrono::milliseconds(300);
    FakeReply slow = fake::json_reply(200, fake::chat_completion_body(R"({"pass": false})", 3));
    slow.delay = std::chrono::milliseconds(2000);
    r.model.push(slow);
    EXPECT_EQ(run_practice_judge(r.deps, "Dear Vorid, I would be delighted.", "email reply"), JudgeVerdict{});
    // Quick answers ask nobody.
    const auto before = r.model.request_count();
    EXPECT_FALSE(run_practice_judge(r.deps, "  ", "email reply").pass);
    EXPECT_EQ(r.model.request_count(), before);
}

}  // namespace
}  // namespace tarnwick::gui::onboarding
