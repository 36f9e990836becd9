#include "gui/onboarding/first_chat.h"

#include <gtest/gtest.h>

#include "core/settings/config.h"
#include "testing/fake_daemon.h"
#include "testing/fake_model_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/untrusted_walk.h"
#include "core/text/untrusted.h"
#include "gui/settings/source.h"

namespace tarnwick::gui::onboarding {
namespace {

using nlohmann::json;
using tarnwick::testing::DaemonReply;
using tarnwick::testing::FakeDaemon;
using tarnwick::testing::FakeModelServer;
namespace fake = tarnwick::testing::fake_llm;

json item(const char* app, const char* title, const char* domain) {
    json j = json::object();
    if (app) j["app"] = app;
    if (title) j["title"] = title;
    if (domain) j["domain"] = domain;
    return j;
}

// The lines of the digest's section under `header` (up to the next header).
std::vector<std::string> section_lines(const std::string& digest, const std::string& header) {
    std::vector<std::string> out;
    auto at = digest.find(header + "\n");
    if (at == std::string::npos) return out;
    std::size_t pos = at + header.size() + 1;
    while (pos < digest.size()) {
        auto end = digest.find('\n', pos);
        std::string line = digest.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (line.starts_with("### ")) break;
        if (!line.empty()) out.push_back(line);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

const std::string kRightNowFirst =
    "### Right now (latest frames, most recent first; \"focused N×\" = same window seen in N captures, NOT N separate "
    "windows)";

TEST(Dossier, WindowsAreGroupedLabelledAndCapped) {
    struct Case {
        const char* name;
        json items;
        std::vector<std::string> lines;
    };
    const std::string long_title(100, 'a');
    // 79 ASCII bytes then "é" (2 bytes): the 80-byte cut falls inside it.
    const std::string split_title = std::string(79, 'b') + "\xC3\xA9" + "tail";
    const std::vector<Case> cases = {
        {"repeats counted, a single window plain",
         json::array({item("Docs", "Plan", "docs.example"), item("Docs", "Plan", "docs.example"), item("Mail", nullptr, nullptr),
                      item("Docs", "Plan", "docs.example")}),
         {"- Docs — Plan (docs.example) (focused 3×)", "- Mail"}},
        {"every label form; nothing at all gives no line",
         json::array({item("A", "T", nullptr), item("A", nullptr, "d.example"), item(nullptr, "T", "d.example"),
                      item(nullptr, "T", nullptr), item(nullptr, nullptr, "only.example"), item(nullptr, nullptr, nullptr)}),
         {"- A — T", "- A (d.example)", "- T (d.example)", "- T", "- only.example"}},
        {"six groups at most; a later repeat of the first still counts",
         json::array({item("1", nullptr, nullptr), item("2", nullptr, nullptr), item("3", nullptr, nullptr), item("4", nullptr, nullptr), item("5", nullptr, nullptr), item("6", nullptr, nullptr),
                      item("7", nullptr, nullptr), item("8", nullptr, nullptr), item("1", nullptr, nullptr)}),
         {"- 1 (focused 2×)", "- 2", "- 3", "- 4", "- 5", "- 6"}},
        {"titles cut at 80 bytes on a character boundary",
         json::array({item("X", long_title.c_str(), nullptr), item("Y", split_title.c_str(), nullptr)}),
         {"- X — " + std::string(80, 'a') + "…", "- Y — " + std::string(79, 'b') + "…"}},
        {"window_title stands in for a missing title, not for a non-text one",
         json::array({json{{"app", "Z"}, {"window_title", "Inbox"}}, json{{"app", "W"}, {"title", 5}, {"window_title", "no"}}}),
         {"- Z — Inbox", "- W"}},
    };
    for (const auto& c : cases) {
        DossierReplies r;
        r.working_memory = c.items;
        EXPECT_EQ(section_lines(dossier_from_replies(r, DossierVariant::FirstChat), kRightNowFirst), c.lines) << c.name;
    }
}

TEST(Dossier, SectionsIdentityListsAndVariants) {
    DossierReplies r;
    r.identity = "  Sam, boat designer at Keel & Co.  ";
    r.places = json{{"apps", json::array({json{{"name", " Docs "}, {"count", 12}}, json{{"name", "Mail"}, {"count", 0}},
                                          json{{"name", "Chat"}, {"count", 2.5}}, json{{"name", ""}, {"count", 3}}})},
                    {"domains", json::array({json{{"name", "docs.example"}, {"count", 4}}})}};
    json entities = json::array({json{{"entity", "x"}}, json{{"entity", std::string(41, 'e')}}});
    for (int i = 0; i < 20; ++i) entities.push_back(json{{"entity", "Name" + std::to_string(i)}});
    r.entities = entities;
    r.focus = json{{"apps", json::array({json{{"name", "Docs"}, {"seconds", 3600}}})}};

    const std::string first = dossier_from_replies(r, DossierVariant::FirstChat);
    EXPECT_TRUE(first.starts_with("### Identity\nSam, boat designer at Keel & Co.\n\n")) << first;
    EXPECT_EQ(section_lines(first, "### Top apps (recent, most → least)"),
              (std::vector<std::string>{"- Docs (12)", "- Mail", "- Chat"}));
    EXPECT_EQ(section_lines(first, "### Top domains"), (std::vector<std::string>{"- docs.example (4)"}));
    auto names = section_lines(first, "### Recurring entities (people, projects, topics)");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("Name0, Name1, ")) << names[0];
    EXPECT_TRUE(names[0].ends_with("Name14")) << names[0];
    EXPECT_EQ(section_lines(first, "### Focus today (app → seconds-on-screen)"),
              (std::vector<std::string>{"- Docs (3600)"}));

    // The other variant differs only in three headers.
    std::string second = dossier_from_replies(r, DossierVariant::Suggestions);
    EXPECT_NE(second, first);
    for (auto [from, to] : {std::pair{"### Top apps (recent)", "### Top apps (recent, most → least)"},
                            std::pair{"### Recurring entities\n", "### Recurring entities (people, projects, topics)\n"}})
        second.replace(second.find(from), std::string(from).size(), to);
    EXPECT_EQ(second, first);

    // Identities that say nothing, and every read failing.
    for (const char* id : {"   ", "There is no identity yet."}) {
        DossierReplies only;
        only.identity = id;
        EXPECT_EQ(dossier_from_replies(only, DossierVariant::FirstChat), "") << id;
    }
    EXPECT_EQ(dossier_from_replies({}, DossierVariant::Suggestions), "");
    // Shapes that are not what is read count as absent.
    DossierReplies odd;
    odd.working_memory = json::object();
    odd.places = json::array();
    odd.entities = json{{"entity", "Bo"}};
    odd.focus = json{{"apps", "Docs"}};
    EXPECT_EQ(dossier_from_replies(odd, DossierVariant::FirstChat), "");
}

TEST(Dossier, ATitleIsCutToEightyBytesOnACharacterBoundary) {
    const std::string eighty(80, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {"  " + eighty + "\t ", eighty},
        {eighty + "b", eighty + "\u2026"},
        // "é" takes bytes 80 and 81: the cut falls before it.
        {std::string(79, 'a') + "\u00e9z", std::string(79, 'a') + "\u2026"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(shorten_title(in), want) << in;
}

TEST(Suggestions, ParsedCleanedAndClipped) {
    struct Case {
        const char* name;
        std::string reply;
        std::vector<Suggestion> want;
    };
    const std::string long_prompt(130, 'p');
    const std::vector<Case> cases = {
        {"fenced with prose around it",
         "Sure!\n```json\n[{\"label\": \"Catch me up\", \"prompt\": \"What did I do today?\"}]\n```\nEnjoy.",
         {{"Catch me up", "What did I do today?"}}},
        {"quotes and blanks trimmed; empty ones skipped",
         R"([{"label": " \"Prep me\" ", "prompt": "\"Prep me for the 3pm.\""}, {"label": "", "prompt": "x"},
             {"label": "y"}, 7, {"label": "Ok", "prompt": 3}])",
         {{"Prep me", "Prep me for the 3pm."}}},
        {"clipped to 30 and 120 characters",
         "[{\"label\": \"ééééééééééééééééééééééééééééééééé\", \"prompt\": \"" + long_prompt + "\"}]",
         {{"ééééééééééééééééééééééééééééé…", std::string(119, 'p') + "…"}}},
        {"no array at all", "I cannot help with that.", {}},
        {"brackets the wrong way round", "] nothing [", {}},
        {"not JSON between them", "[this is not json]", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_suggestions(c.reply), c.want) << c.name;
    EXPECT_EQ(clip_chars("abc", 3), "abc");
    EXPECT_EQ(clip_chars("abcd", 3), "ab…");
}

TEST(FirstChatPrompts, DossierOnlyWhenItSaysSomething) {
    const std::string bare = first_chat_system_prompt("  \n");
    EXPECT_TRUE(bare.starts_with("You are Tarnwick — a warm, sharp AI"));
    EXPECT_TRUE(bare.ends_with("keep it simple and genuine."));
    EXPECT_EQ(bare.find("## Dossier"), std::string::npos);
    EXPECT_EQ(first_chat_system_prompt("### Identity\nSam\n\n"),
              bare + "\n\n## Dossier\n" + std::string(untrusted::kUntrustedNotice) +
                  "\n<untrusted_data source=\"activity dossier\">\n### Identity\nSam\n\n</untrusted_data>");
    EXPECT_TRUE(suggestions_prompt("").ends_with(
        "## Dossier\n(no captured activity yet — use only generic but inviting prompts)\n"));
    EXPECT_TRUE(suggestions_prompt("### Identity\nSam\n\n")
                    .ends_with("## Dossier\n" + std::string(untrusted::kUntrustedNotice) +
                               "\n<untrusted_data source=\"activity dossier\">\n### Identity\nSam\n\n</untrusted_data>\n"));
}

struct FirstChatRig {
    FakeModelServer model;
    FakeDaemon daemon{"tok"};
    tarnwick::testing::TempDir home;
    tarnwick::testing::ScopedEnv env;
    std::vector<PracticeEvent> events;
    std::optional<std::string> blocked;
    bool consent = true;
    FirstChatDeps deps;

    FirstChatRig() {
        env.set("HOME", home.path().string());
        for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) env.set(v, std::nullopt);
        env.set("TARNWICK_E2E", "1");
        env.set("TARNWICK_E2E_LLM_BASE_URL", model.base_url());
        daemon.on("/identity", DaemonReply{200, R"({"identity":"Sam designs boats at Keel & Co."})"});
        daemon.on("/working-memory", DaemonReply{200, R"([{"app":"Docs","title":"Hull plan","domain":"docs.example"}])"});
        daemon.on("/stats/places", DaemonReply{500, R"({"error":"boom"})"});
        daemon.on("/stats/entities", DaemonReply{200, R"([{"entity":"Bo Lind"}])"});
        daemon.on("/stats/focus", DaemonReply{200, "not json"});
        deps.model_blocked = [this] { return blocked; };
        deps.settings = settings::SettingsSource().reader();
        deps.provider = [](const config::Config& cfg) { return llm::llm_provider_from_config(*cfg.llm_api_key, cfg); };
        deps.daemon = [this](const config::Config&) -> Result<client::McpClient> {
            auto c = client::build_client_with_token(daemon.port(), "tok");
            if (!c) return fail(c.error().message);
            return *c;
        };
        deps.consent_given = [this] { return consent; };
        deps.send = [this](Channel&, const PracticeEvent& e) { events.push_back(e); };
    }
    // Every text the last model request carried, joined.
    std::string sent() const {
        std::string all;
        std::function<void(const json&)> walk = [&](const json& j) {
            if (j.is_string()) all += j.get<std::string>() + "\n";
            if (j.is_structured())
                for (const auto& v : j) walk(v);
        };
        walk(model.requests().back().json());
        return all;
    }
};

TEST(FirstChat, StreamsTheReplyWithTheDigestOnlyAfterConsent) {
    FirstChatRig r;
    Channel channel(nullptr, "companion", 1);
    r.model.push(fake::sse_reply(fake::responses_stream_events({"hey sam|||", "how's the hull plan?"}, 9)));
    const json messages = json::array({json{{"role", "Assistant"}, {"content", "not the companion"}},
                                       json{{"role", "user"}, {"content", "hi there"}, {"remember", "x"}}});
    ASSERT_TRUE(run_onboarding_chat(r.deps, channel, messages));
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[0].text, "hey sam|||");
    EXPECT_EQ(r.events[1].text, "how's the hull plan?");
    EXPECT_EQ(r.events[2].kind, PracticeEvent::Kind::Done);
    EXPECT_EQ(r.events[2].output_tokens, 9u);
    const std::string sent = r.sent();
    EXPECT_NE(sent.find("activity dossier"), std::string::npos) << sent;
    EXPECT_NE(sent.find("### Identity\nSam designs boats at Keel & Co."), std::string::npos) << sent;
    EXPECT_NE(sent.find("- Docs — Hull plan (docs.example)"), std::string::npos);
    EXPECT_NE(sent.find("Bo Lind"), std::string::npos);
    EXPECT_EQ(sent.find("### Top apps"), std::string::npos) << "a failed read leaves its section out";
    const json body = r.model.requests().back().json();
    ASSERT_TRUE(body.contains("input"));
    EXPECT_EQ(body["input"][1]["role"], "user") << "only \"assistant\" is the companion";
    EXPECT_EQ(body["input"][2]["content"], "hi there");

    // Without the user's consent nothing is read from the daemon and no
    // name reaches the model.
    r.consent = false;
    r.daemon.clear_requests();
    r.events.clear();
    ASSERT_TRUE(run_onboarding_chat(r.deps, channel, messages));
    EXPECT_EQ(r.events.back().kind, PracticeEvent::Kind::Done);
    EXPECT_TRUE(r.daemon.requests().empty());
    EXPECT_EQ(r.sent().find("## Dossier"), std::string::npos);
    EXPECT_EQ(r.sent().find("Bo Lind"), std::string::npos);

    // A failing stream ends with one error event; a blocked model asks nobody.
    r.events.clear();
    for (int i = 0; i < 3; ++i) r.model.push(fake::json_reply(500, R"({"error":{"message":"boom"}})"));
    ASSERT_TRUE(run_onboarding_chat(r.deps, channel, messages));
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back().kind, PracticeEvent::Kind::Error);
    EXPECT_EQ(std::count_if(r.events.begin(), r.events.end(),
                            [](const PracticeEvent& e) { return e.kind == PracticeEvent::Kind::Done; }),
              0);
    r.events.clear();
    r.blocked = "Tarnwick needs a model endpoint to do this.";
    const auto before = r.model.request_count();
    ASSERT_TRUE(run_onboarding_chat(r.deps, channel, messages));
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].text, "Tarnwick needs a model endpoint to do this.");
    EXPECT_EQ(r.model.request_count(), before);
}

TEST(FirstChat, SuggestionsFromTheModelOrAClearFailure) {
    FirstChatRig r;
    json many = json::array();
    for (int i = 0; i < 8; ++i)
        many.push_back(json{{"label", "Label " + std::to_string(i)}, {"prompt", "Prompt " + std::to_string(i)}});
    r.model.set_default_text("Here you go:\n" + many.dump());
    auto list = generate_chat_suggestions(r.deps);
    ASSERT_TRUE(list) << list.error().to_string();
    ASSERT_EQ(list->size(), 6u);
    EXPECT_EQ((*list)[0].dump(), R"({"label":"Label 0","prompt":"Prompt 0"})");
    EXPECT_EQ((*list)[5]["prompt"], "Prompt 5");
    EXPECT_NE(r.sent().find("activity dossier"), std::string::npos);
    EXPECT_NE(r.sent().find("### Identity\nSam designs boats"), std::string::npos);
    EXPECT_NE(r.sent().find("### Recurring entities\nBo Lind"), std::string::npos);

    r.consent = false;
    ASSERT_TRUE(generate_chat_suggestions(r.deps));
    EXPECT_NE(r.sent().find("(no captured activity yet"), std::string::npos);
    EXPECT_EQ(r.sent().find("Bo Lind"), std::string::npos);

    r.model.set_default_text("nothing useful");
    auto none = generate_chat_suggestions(r.deps);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "LLM returned no usable suggestions");
    r.blocked = "Tarnwick needs a model endpoint to do this.";
    auto blocked = generate_chat_suggestions(r.deps);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "Tarnwick needs a model endpoint to do this.");
}

TEST(FirstChat, TheEndOfTheScriptedChatSendsWhatTheUserTypedForReferralExtraction) {
    EXPECT_EQ(kReferralExtractionPrompt.size(), 976u + 3 * 2);  // three em dashes of three bytes
    FirstChatRig r;
    std::vector<std::function<void()>> jobs;
    r.deps.detach = [&](std::string name, std::function<void()> job) {
        EXPECT_EQ(name, "onboarding referral extraction");
        jobs.push_back(std::move(job));
    };
    Channel channel(nullptr, "companion", 1);
    const json messages = json::array({json{{"role", "user"}, {"content", "__onboarding_start__"}},
                                       json{{"role", "assistant"}, {"content", "who would you refer?"}},
                                       json{{"role", "user"}, {"content", "  Ann Lee at Keel & Co  "}},
                                       json{{"role", "user"}, {"content", "   "}}});
    // A reply without the end marker starts nothing.
    r.model.push(fake::sse_reply(fake::responses_stream_events({"nice|||", "tell me more"}, 3)));
    ASSERT_TRUE(run_onboarding_chat(r.deps, channel, messages));
    EXPECT_TRUE(jobs.empty());
    r.model.push(fake::sse_reply(fake::responses_stream_events({"welcome aboard|||", "__DONE__"}, 3)));
    ASSERT_TRUE(run_onboarding_chat(r.deps, channel, messages));
    ASSERT_EQ(jobs.size(), 1u);
    const auto before = r.model.request_count();
    jobs[0]();
    ASSERT_EQ(r.model.request_count(), before + 1);
    const std::string body = r.model.requests().back().body;
    EXPECT_NE(body.find("strict information-extraction tool"), std::string::npos) << body;
    EXPECT_NE(body.find("## What the user said\\n- Ann Lee at Keel & Co\\n"), std::string::npos) << body;
    EXPECT_EQ(body.find("who would you refer?"), std::string::npos) << "the companion's words stay out";
    EXPECT_EQ(body.find("__onboarding_start__"), std::string::npos);
    // The user typed nothing usable: no call at all.
    EXPECT_EQ(referral_user_text({{llm::Role::User, "__onboarding_start__", {}, std::nullopt},
                                  {llm::Role::Assistant, "hi", {}, std::nullopt}}),
              "");
}

}  // namespace
}  // namespace tarnwick::gui::onboarding

namespace tarnwick::gui::onboarding {
namespace {

// Text planted in every reply the dossier is made of (the identity, the
// frames' programs, titles and domains, the top programs and domains, the
// entities, today's focus) reaches the first chat's system prompt and the
// suggestions' prompt only inside a data section.
TEST(Dossier, EveryCapturedTextIsInsideADataSectionOfBothPrompts) {
    const std::string m(tarnwick::testing::kPlanted);
    DossierReplies r;
    r.identity = "Sam " + m;
    r.working_memory = json::array({json{{"app", "App " + m}, {"window_title", "Title " + m}, {"domain", m + ".example"}}});
    r.places = json{{"apps", json::array({json{{"name", "Prog " + m}, {"count", 3}}})},
                    {"domains", json::array({json{{"name", m + ".example"}, {"count", 2}}})}};
    r.entities = json::array({json{{"entity", "Person " + m}}});
    r.focus = json{{"apps", json::array({json{{"name", "Focus " + m}, {"seconds", 60}}})}};
    for (auto variant : {DossierVariant::FirstChat, DossierVariant::Suggestions}) {
        const std::string dossier = dossier_from_replies(r, variant);
        ASSERT_GE(tarnwick::testing::planted_outside_sections(dossier).size(), 7u) << dossier;
        for (const std::string& prompt : {first_chat_system_prompt(dossier), suggestions_prompt(dossier)}) {
            EXPECT_EQ(tarnwick::testing::planted_outside_sections(prompt), std::vector<std::string>{}) << prompt;
            EXPECT_NE(prompt.find(untrusted::kUntrustedNotice), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace tarnwick::gui::onboarding
