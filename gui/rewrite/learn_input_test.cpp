// What a style-learning run is handed: its model and daemon, or none when
// one of them cannot be had, and the lesson of a series or an instruction.
#include "gui/rewrite/learn_input.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/writing/style_checks.h"
#include "gui/rewrite/style.h"
#include "gui/rewrite/succession.h"
#include "testing/fake_daemon.h"
#include "testing/fake_model_server.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::rewrite {
namespace {

struct LearnRig {
    tarnwick::testing::TempDir dir;
    tarnwick::testing::FakeModelServer model;
    tarnwick::testing::FakeDaemon daemon{"tok"};
    std::filesystem::path token_file = dir.path() / "api-token";
    config::Config cfg = config::Config::defaults();
    LlmClientCache models;
    client::DaemonClients daemons{std::make_shared<client::DaemonPort>(), [this] { return Result<config::Config>(cfg); },
                                  token_file};
    LearnRig() {
        std::ofstream(token_file) << "tok\n";
        cfg.mcp_port = daemon.port();
        cfg.llm_provider = "byok";
        cfg.llm_base_url = model.base_url() + "/v1";
        cfg.byok_extras = byok::ByokExtras{};
        cfg.llm_api_key = "k";
        model.set_default_text("Keep it short.");
    }
};

TEST(LearnInput, NoneWhileTheSettingsTheKeyOrTheDaemonIsMissing) {
    struct Case {
        const char* what;
        std::function<void(LearnRig&)> spoil;
        std::function<Result<config::Config>(LearnRig&)> settings;
    } cases[] = {
        {"settings that cannot be read", [](LearnRig&) {},
         [](LearnRig&) -> Result<config::Config> { return fail("config.toml: line 2: bad value"); }},
        {"no key", [](LearnRig& r) { r.cfg.llm_api_key.reset(); }, [](LearnRig& r) { return Result<config::Config>(r.cfg); }},
        {"no daemon token", [](LearnRig& r) { std::filesystem::remove(r.token_file); },
         [](LearnRig& r) { return Result<config::Config>(r.cfg); }},
    };
    for (const auto& c : cases) {
        LearnRig rig;
        c.spoil(rig);
        EXPECT_FALSE(learn_input(c.settings(rig), rig.models, rig.daemons)) << c.what;
        EXPECT_EQ(rig.model.request_count(), 0u) << c.what;
    }
}

TEST(LearnInput, CallsTheSettingsModelAndTheSharedDaemonClient) {
    LearnRig rig;
    auto in = learn_input(Result<config::Config>(rig.cfg), rig.models, rig.daemons);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->client.base_url(), "http://127.0.0.1:" + std::to_string(rig.daemon.port()));
    auto answer = in->complete("What does the user want?", 64);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(*answer, "Keep it short.");
    ASSERT_EQ(rig.model.request_count(), 1u);
    EXPECT_NE(rig.model.requests()[0].body.find("What does the user want?"), std::string::npos);
    EXPECT_FALSE(in->content_filter(Error("connection refused")));
}

TEST(LearnInput, TheLessonOfASeriesAndOfAnInstruction) {
    PersistedSuccession series;
    series.app = "Firefox";
    series.domain = "mail.example.com";
    series.rule_label = "mail.example.com — Message body";
    series.context = "Bo: can we move the call?";
    PersistedAttempt first, last;
    first.input = "sure";
    first.output = "Sure, Bo.";
    last.input = "Sure, Bo.";
    last.output = "Sure, Bo, Monday works.";
    last.edit_instruction = "mention Monday";
    series.attempts = {first, last};
    const auto s = series_lesson({}, series);
    EXPECT_EQ(s.surface, series.rule_label);
    EXPECT_EQ(s.scope_keys, ::tarnwick::style::scope_keys("mail.example.com", "Firefox"));
    EXPECT_EQ(s.evidence, learner_evidence(series.attempts, series.context));
    EXPECT_EQ(s.final_text, "Sure, Bo, Monday works.");
    EXPECT_TRUE(s.multi_round);

    client::FocusedField field;
    field.app = "Firefox";
    field.url = "https://www.mail.example.com/compose";
    const auto i = instruction_lesson({}, field, "asked: always sign with B.", "Thanks, B.");
    EXPECT_EQ(i.surface, surface_label(field));
    EXPECT_EQ(i.scope_keys, ::tarnwick::style::scope_keys(url_domain(field.url), "Firefox"));
    EXPECT_EQ(i.evidence, "asked: always sign with B.");
    EXPECT_EQ(i.final_text, "Thanks, B.");
    EXPECT_FALSE(i.multi_round);
}

}  // namespace
}  // namespace tarnwick::gui::rewrite
