#include "core/settings/byok.h"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::byok {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

std::string invalid_message(const LoadOutcome& o) {
    auto* bad = std::get_if<Invalid>(&o);
    return bad ? bad->message : "<not invalid>";
}

TEST(Byok, InvalidFilesNameTheirProblem) {
    struct Case {
        std::string text;
        std::string message;  // substring
    };
    const Case cases[] = {
        {"", "missing field `base_url`"},
        {"base_url = \"https://x\"\n", "missing field `chat_model`"},
        {"chat_model = \"m\"\n", "missing field `base_url`"},
        {"base_url = \"https://x\"\nchat_model = \"m\"\ntimeout = 5\n",
         "unknown field `timeout`, expected one of `base_url`, `api_key`, `chat_model`, `background_model`, `api`, "
         "`reasoning_effort`, `min_reasoning_effort`"},
        {"base_url = \"https://x\"\nchat_model = \"m\"\napi = \"Responses\"\n",
         "unknown variant `Responses`, expected `chat_completions` or `responses`"},
        {"base_url = \"https://\"\nchat_model = \"m\"\n", "base_url must start with https:// or http://"},
        {"base_url = \"HTTPS://x\"\nchat_model = \"m\"\n", "base_url must start with https:// or http://"},
        {"base_url = \"  \"\nchat_model = \"m\"\n", "base_url must start with https:// or http://"},
        {"base_url = \"https://x\"\nchat_model = \" \"\n", "chat_model is empty"},
        {"base_url = \"https://x\"\nchat_model = \"m\"\nmin_reasoning_effort = \"extreme\"\n",
         "min_reasoning_effort must be one of none, minimal, low, medium, high, xhigh, max"},
        {"base_url = \"https://x\"\nchat_model = 5\n", "chat_model"},
        {"base_url = [", "line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_THAT(invalid_message(parse(c.text)), HasSubstr(c.message));
    }
}

TEST(Byok, ValidFilesAreNormalised) {
    auto o = parse(
        "base_url = \"  http://10.0.0.5:8080/v1// \"\n"
        "chat_model = \" big \"\nbackground_model = \"  \"\napi_key = \" k \"\n"
        "api = \"responses\"\nreasoning_effort = \"AUTO\"\nmin_reasoning_effort = \" Medium \"\n");
    ASSERT_TRUE(std::holds_alternative<ByokSettings>(o)) << invalid_message(o);
    const auto& s = std::get<ByokSettings>(o);
    EXPECT_EQ(s.base_url, "http://10.0.0.5:8080/v1");
    EXPECT_EQ(s.chat_model, "big");
    EXPECT_EQ(s.background_model, "big");
    EXPECT_EQ(s.api_key, "k");
    EXPECT_EQ(s.api, Api::Responses);
    EXPECT_EQ(s.reasoning_effort.kind, ReasoningEffort::Kind::PerRequest);
    EXPECT_EQ(s.min_reasoning_effort, "medium");

    struct Effort {
        std::string line;
        ReasoningEffort expected;
    };
    const Effort efforts[] = {
        {"", {ReasoningEffort::Kind::Omit, ""}},
        {"reasoning_effort = \"   \"\n", {ReasoningEffort::Kind::Omit, ""}},
        {"reasoning_effort = \"High\"\n", {ReasoningEffort::Kind::Fixed, "high"}},
        {"reasoning_effort = \"Turbo\"\n", {ReasoningEffort::Kind::Fixed, "turbo"}},
    };
    for (const auto& e : efforts) {
        auto r = parse("base_url = \"https://x\"\nchat_model = \"m\"\n" + e.line);
        ASSERT_TRUE(std::holds_alternative<ByokSettings>(r)) << invalid_message(r);
        EXPECT_EQ(std::get<ByokSettings>(r).reasoning_effort, e.expected) << e.line;
        EXPECT_EQ(std::get<ByokSettings>(r).api, Api::ChatCompletions);
    }
}

TEST(Byok, LoadReadsTheFileAndReportsReadFailures) {
    testing::TempDir tmp;
    auto path = tmp.path() / "byok.toml";
    EXPECT_TRUE(std::holds_alternative<Absent>(load(path)));
    ASSERT_TRUE(write_file_atomic(path, "base_url = \"https://x\"\nchat_model = \"m\xff\"\n"));
    EXPECT_THAT(invalid_message(load(path)), HasSubstr("could not read it: "));
    stdfs::remove(path);
    stdfs::create_directory(path);  // a folder where the file should be
    EXPECT_THAT(invalid_message(load(path)), HasSubstr("could not read it: "));
}

class ByokSettingsLoad : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", (tmp.path() / "home").string());
        env.set("XDG_DATA_HOME", (tmp.path() / "data").string());
        env.set("TARNWICK_E2E", std::nullopt);
    }
    void write_byok(std::string_view text) {
        ASSERT_TRUE(write_file_atomic(config::data_dir() / "byok.toml", text));
    }
    testing::TempDir tmp;
    testing::ScopedEnv env;
};

TEST_F(ByokSettingsLoad, ValidFileRoutesEveryCallToTheEndpoint) {
    write_byok("base_url = \"https://llm.corp/v1/\"\nchat_model = \"c\"\nbackground_model = \"b\"\n"
               "api_key = \"secret\"\nreasoning_effort = \"low\"\n");
    auto cfg = config::load_config();  // also the first-run write
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    EXPECT_EQ(cfg->llm_provider, "byok");
    EXPECT_EQ(cfg->llm_base_url, "https://llm.corp/v1");
    EXPECT_EQ(cfg->llm_api_key, "secret");
    EXPECT_EQ(cfg->llm_model, "c");
    EXPECT_EQ(cfg->llm_background_model, "b");
    ASSERT_TRUE(cfg->byok_extras);
    EXPECT_EQ(cfg->byok_extras->reasoning_effort, (ReasoningEffort{ReasoningEffort::Kind::Fixed, "low"}));

    // The test endpoint wins over the file; the models still come from it.
    env.set("TARNWICK_E2E", "1");
    env.set("TARNWICK_E2E_LLM_BASE_URL", "http://127.0.0.1:9/");
    cfg = config::load_config();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->llm_provider, "openai_compat");
    EXPECT_EQ(cfg->llm_base_url, "http://127.0.0.1:9");
    EXPECT_EQ(cfg->llm_model, "c");
}

TEST_F(ByokSettingsLoad, InvalidFileTurnsAiOffWithoutTouchingTheModels) {
    write_byok("base_url = \"ftp://x\"\nchat_model = \"c\"\n");
    auto cfg = config::load_config();
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    EXPECT_EQ(cfg->llm_provider, "byok");
    EXPECT_EQ(cfg->llm_base_url, "");
    EXPECT_FALSE(cfg->llm_api_key);
    EXPECT_FALSE(cfg->byok_extras);
    EXPECT_EQ(cfg->llm_model, "gpt-5.5");
    EXPECT_EQ(cfg->llm_background_model, "gpt-4.1");
}

TEST_F(ByokSettingsLoad, WhatTheFileSaysIsLoggedWhenItIsNewNotAtEveryRead) {
    std::vector<std::string> said;
    std::mutex mu;
    const auto id = log::add_event_observer(log::Level::info, [&](log::Level, std::string_view, std::string_view m) {
        if (m.find("BYOK active") == std::string_view::npos && m.find("is invalid") == std::string_view::npos) return;
        std::lock_guard lock(mu);
        said.emplace_back(m);
    });
    write_byok("base_url = \"https://llm.corp/v1\"\nchat_model = \"c\"\n");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(config::load_config());
    write_byok("base_url = \"ftp://x\"\nchat_model = \"c\"\n");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(config::load_config());
    write_byok("base_url = \"https://llm.corp/v1\"\nchat_model = \"d\"\n");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(config::load_config());
    log::remove_event_observer(id);
    std::lock_guard lock(mu);
    ASSERT_EQ(said.size(), 3u) << ::testing::PrintToString(said);
    EXPECT_NE(said[0].find("BYOK active"), std::string::npos);
    EXPECT_NE(said[0].find("chat_model=c"), std::string::npos);
    EXPECT_NE(said[1].find("is invalid"), std::string::npos);
    EXPECT_NE(said[2].find("chat_model=d"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::byok
