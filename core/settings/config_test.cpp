#include "core/settings/config.h"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::config {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

const std::string REQUIRED_ONLY = R"(db_path = "/d/tarnwick.db"
identity_path = "/h/identity.txt"
log_dir = "/d/logs"
flush_interval_ms = 5000
coalesce_window_secs = 300
working_memory_capacity = 2000
enable_vector_search = true
mcp_port = 3333
)";

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", (tmp.path() / "home").string());
        env.set("XDG_DATA_HOME", (tmp.path() / "data").string());
        env.set("TARNWICK_E2E", std::nullopt);
        env.set("TARNWICK_E2E_LLM_BASE_URL", std::nullopt);
    }
    void write(const stdfs::path& p, std::string_view text) {
        stdfs::create_directories(p.parent_path());
        ASSERT_TRUE(write_file_atomic(p, text));
    }
    std::string read(const stdfs::path& p) { return read_file(p).value_or("<missing>"); }

    testing::TempDir tmp;
    testing::ScopedEnv env;
};

TEST_F(ConfigTest, FoldersComeFromTheKnownFolders) {
    EXPECT_EQ(config_path(), tmp.path() / "home" / ".tarnwick" / "config.toml");
    EXPECT_EQ(legacy_config_path(), tmp.path() / "data" / "tarnwick" / "config.toml");
    auto d = Config::defaults();
    EXPECT_EQ(d.db_path, tmp.path() / "data" / "tarnwick" / "tarnwick.db");
    EXPECT_EQ(d.identity_path, tmp.path() / "home" / ".tarnwick" / "identity.txt");
    EXPECT_EQ(d.log_dir, tmp.path() / "data" / "tarnwick" / "logs");
}

TEST_F(ConfigTest, FirstLoadWritesEveryDefaultInOrderAndReadsBackEqual) {
    auto first = load_config();
    ASSERT_TRUE(first) << first.error().to_string();
    std::string text = read(config_path());
    const char* order[] = {"db_path", "identity_path", "log_dir", "capture_interval_ms", "flush_interval_ms",
                           "coalesce_window_secs", "working_memory_capacity", "enable_vector_search",
                           "mcp_port", "capture_blacklist = []", "nudges_enabled", "meeting_briefs_enabled",
                           "morning_brief_enabled", "morning_brief_time = \"08:45\"", "evening_wrap_enabled",
                           "evening_wrap_time = \"16:45\"", "morning_brief_prompt", "evening_wrap_prompt",
                           "capture_window_weekday_mode", "capture_window_weekday_start",
                           "capture_window_weekday_end", "capture_window_weekend_mode",
                           "capture_window_weekend_start", "capture_window_weekend_end", "redact_sensitive",
                           "reduce_visual_effects", "caret_sounds_enabled", "notification_sound_enabled",
                           "clipboard_capture_enabled", "builtin_rules_version = 1"};
    std::size_t last = 0;
    for (const char* key : order) {
        auto at = text.starts_with(key) ? 0 : text.find(std::string("\n") + key);
        ASSERT_NE(at, std::string::npos) << key << " missing in\n" << text;
        if (at != 0) {
            EXPECT_GT(at, last) << key << " out of order";
        }
        last = at;
    }
    // The built-in key is a setting with a default, not written out.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("gateway_api_key")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("model_hub_base_url")));
    EXPECT_EQ(first->llm_api_key, std::string(DEFAULT_GATEWAY_API_KEY));
    EXPECT_EQ(first->llm_provider, "tarnwick_gateway");

    auto second = load_config();
    ASSERT_TRUE(second);
    EXPECT_EQ(read(config_path()), text);
    EXPECT_EQ(second->db_path, first->db_path);
    EXPECT_EQ(second->mcp_port, 3333);
    EXPECT_EQ(second->builtin_rules_version, 1u);
    EXPECT_EQ(render_config(*second).value(), text);
}

TEST_F(ConfigTest, MigratesTheEarlierFileOnceAndLeavesItAlone) {
    std::string legacy = std::string(REQUIRED_ONLY) + "# not valid settings below\nmcp_port_x = 1\n";
    write(legacy_config_path(), legacy);
    ASSERT_TRUE(load_config());
    EXPECT_EQ(read(config_path()), legacy);
    EXPECT_EQ(read(legacy_config_path()), legacy);

    // Both present: the data folder's file wins and the earlier one is untouched.
    write(config_path(), std::string(REQUIRED_ONLY) + "mcp_port_y = 2\n");
    write(legacy_config_path(), "garbage [");
    auto cfg = load_config();
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    EXPECT_EQ(read(legacy_config_path()), "garbage [");
}

TEST_F(ConfigTest, CopiedEarlierFileThatIsInvalidFailsTheLoad) {
    write(legacy_config_path(), "mcp_port = \"x\"\n");
    auto cfg = load_config();
    ASSERT_FALSE(cfg);
    EXPECT_EQ(read(config_path()), "mcp_port = \"x\"\n");
}

TEST_F(ConfigTest, BadFilesFailClearlyAndAreNotChanged) {
    struct Case {
        std::string text;
        std::string error;
    };
    std::string base = REQUIRED_ONLY;
    auto replace = [&](std::string from, std::string to) {
        std::string s = base;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const Case cases[] = {
        {"db_path = [", "line 1"},
        {replace("mcp_port = 3333", "mcp_port = 70000"), "out of range"},
        {replace("mcp_port = 3333", "mcp_port = \"3333\""),
         "invalid value for `mcp_port` at line 8: expected an integer from 0 to 65535, found a string"},
        {"reduce_visual_effects = \"yes\"\n",
         "invalid value for `reduce_visual_effects` at line 1: expected a boolean, found a string"},
        {"morning_brief_time = 845\n", "invalid value for `morning_brief_time` at line 1: expected a string"},
        {replace("flush_interval_ms = 5000", "flush_interval_ms = -1"), "`flush_interval_ms`"},
        {replace("enable_vector_search = true", "enable_vector_search = 1"), "expected a boolean"},
        {base + "builtin_rules_version = 4294967296\n", "`builtin_rules_version`"},
        {base + "capture_blacklist = [{ pattern = \"x.com\" }]\n", "missing field `kind`"},
        {base + "[[capture_blacklist]]\nkind = \"domain\"\n", "missing field `pattern`"},
        {base + "capture_blacklist = \"x\"\n", "`capture_blacklist`"},
        {base + "morning_brief_prompt = \"\xff\xfe\"\n", "UTF-8"},
        // Texts with a form: a value the daemon would misread is named with the form it wants.
        {"morning_brief_time = \"25:00\"\n",
         "invalid value for `morning_brief_time` at line 1: expected a time \"HH:MM\" from 00:00 to 23:59, "
         "found \"25:00\""},
        {"evening_wrap_time = \"half past four\"\n", "`evening_wrap_time` at line 1: expected a time \"HH:MM\""},
        {"\ncapture_window_weekday_start = \"8\"\n", "`capture_window_weekday_start` at line 2"},
        {"capture_window_weekend_end = \"18:60\"\n", "`capture_window_weekend_end`"},
        {"capture_window_weekday_mode = \"off\"\n",
         "invalid value for `capture_window_weekday_mode` at line 1: expected \"always\", \"never\" or "
         "\"custom\", found \"off\""},
        {"capture_window_weekend_mode = \"Never\"\n", "`capture_window_weekend_mode`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(config_path(), c.text);
        auto cfg = load_config();
        ASSERT_FALSE(cfg);
        EXPECT_THAT(cfg.error().to_string(), HasSubstr(c.error));
        EXPECT_EQ(read(config_path()), c.text);
        // A save rewrites the stored keys of a readable document, but never
        // replaces text it cannot read: the user has to fix that first.
        bool unreadable = c.error == "line 1" || c.error == "UTF-8";
        auto saved = save(Config::defaults());
        EXPECT_EQ(saved.has_value(), !unreadable);
        if (unreadable) {
            EXPECT_EQ(read(config_path()), c.text);
        } else {
            EXPECT_TRUE(load_config());
        }
    }
}

TEST_F(ConfigTest, FileWithOnlyTheChangedKeysLoadsWithEveryOtherDefault) {
    // What a user writes by hand: a key or two they care about, nothing else.
    struct Case {
        std::string text;
        std::function<void(const Config&)> check;
    };
    const Config d = Config::defaults();
    const Case cases[] = {
        {"", [&](const Config& c) { EXPECT_EQ(c.db_path, d.db_path); }},
        {"# only a comment\n", [&](const Config& c) { EXPECT_EQ(c.mcp_port, d.mcp_port); }},
        {"mcp_port = 4444\n",
         [&](const Config& c) {
             EXPECT_EQ(c.mcp_port, 4444);
             EXPECT_EQ(c.db_path, d.db_path);
             EXPECT_EQ(c.identity_path, d.identity_path);
             EXPECT_EQ(c.log_dir, d.log_dir);
             EXPECT_EQ(c.flush_interval_ms, d.flush_interval_ms);
             EXPECT_EQ(c.coalesce_window_secs, d.coalesce_window_secs);
             EXPECT_EQ(c.working_memory_capacity, d.working_memory_capacity);
             EXPECT_EQ(c.enable_vector_search, d.enable_vector_search);
         }},
        {"gateway_base_url = \"http://127.0.0.1:9\"\n",
         [&](const Config& c) {
             EXPECT_EQ(c.gateway_base_url, "http://127.0.0.1:9");
             EXPECT_EQ(c.llm_base_url, "http://127.0.0.1:9");
             EXPECT_EQ(c.working_memory_capacity, d.working_memory_capacity);
         }},
        {"nudges_enabled = false\nmorning_brief_time = \"07:30\"\n",
         [&](const Config& c) {
             EXPECT_FALSE(c.nudges_enabled);
             EXPECT_EQ(c.morning_brief_time, "07:30");
             EXPECT_EQ(c.evening_wrap_time, d.evening_wrap_time);
             EXPECT_EQ(c.mcp_port, d.mcp_port);
         }},
        // Times and modes in their forms are kept as written.
        {"capture_window_weekday_mode = \" custom \"\ncapture_window_weekday_start = \"7:05\"\n",
         [&](const Config& c) {
             EXPECT_EQ(c.capture_window_weekday_mode, " custom ");
             EXPECT_EQ(c.capture_window_weekday_start, "7:05");
             EXPECT_EQ(c.capture_window_weekend_mode, "always");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(config_path(), c.text);
        auto cfg = load_config();
        ASSERT_TRUE(cfg) << cfg.error().to_string();
        c.check(*cfg);
        // Loading does not rewrite the user's file.
        EXPECT_EQ(read(config_path()), c.text);
    }
}

TEST_F(ConfigTest, FileWithOnlyRequiredKeysGetsMissingKeyValuesAndCleanedRules) {
    std::string text = std::string(REQUIRED_ONLY) +
                       "capture_blacklist = [{ kind = \"url_contains\", pattern = \"/login\" },\n"
                       "  { kind = \"window\", pattern = \"x\" }, { kind = \"app\", pattern = \"Quicken\" },\n"
                       "  { kind = \"app\", pattern = \"quicken\" }, { kind = \"domain\", pattern = \"  \" }]\n"
                       "some_future_key = 1\n";
    write(config_path(), text);
    auto cfg = load_config();
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    EXPECT_EQ(cfg->capture_interval_ms, 6000u);
    EXPECT_EQ(cfg->morning_brief_time, "08:45");
    EXPECT_TRUE(cfg->clipboard_capture_enabled);
    EXPECT_EQ(cfg->builtin_rules_version, 1u);
    EXPECT_EQ(cfg->capture_blacklist,
              (std::vector<blacklist::BlacklistRule>{{"window", "x"}, {"app", "quicken"}}));
    // Cleaning changes only the record; the file keeps its list until saved.
    EXPECT_EQ(read(config_path()), text);

    // With the current generation the old default "/login" rule stays.
    write(config_path(), std::string(REQUIRED_ONLY) + "builtin_rules_version = 1\n"
                                                      "capture_blacklist = [{kind=\"url_contains\", pattern=\"/login\"}]\n");
    cfg = load_config();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->capture_blacklist, (std::vector<blacklist::BlacklistRule>{{"url_contains", "/login"}}));
}

TEST_F(ConfigTest, SaveKeepsCommentsLayoutAndUnknownKeys) {
    std::string text =
        "# My settings\r\n"
        "db_path    = \"/d/x.db\"   # where the data goes\r\n"
        "identity_path = \"/h/id.txt\"\r\n"
        "log_dir = '/d/logs'\r\n"
        "flush_interval_ms = 5000\r\n"
        "coalesce_window_secs = 300\r\n"
        "working_memory_capacity = 2000\r\n"
        "enable_vector_search = true\r\n"
        "mcp_port = 3333 # pinned\r\n"
        "future_setting = \"keep me\"\r\n"
        "\r\n"
        "[plugin]\r\n"
        "name = \"ours\"\r\n";
    write(config_path(), text);
    auto cfg = load_config();
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    cfg->mcp_port = 4444;
    cfg->morning_brief_prompt = "Line one\n\"quoted\" \\ ünïcode";
    cfg->capture_blacklist = {{"domain", "example.com"}, {"title_contains", "Secret \"x\""}};
    ASSERT_TRUE(save(*cfg));

    std::string out = read(config_path());
    EXPECT_THAT(out, HasSubstr("# My settings\r\n"));
    EXPECT_THAT(out, HasSubstr("db_path    = \"/d/x.db\"   # where the data goes\r\n"));
    EXPECT_THAT(out, HasSubstr("log_dir = '/d/logs'\r\n"));  // unchanged values keep their form
    EXPECT_THAT(out, HasSubstr("mcp_port = 4444 # pinned\r\n"));
    EXPECT_THAT(out, HasSubstr("future_setting = \"keep me\"\r\n"));
    EXPECT_THAT(out, HasSubstr("[plugin]\r\nname = \"ours\"\r\n"));
    // New keys go into the root table, before the first section.
    EXPECT_LT(out.find("nudges_enabled"), out.find("[plugin]"));

    auto back = load_config();
    ASSERT_TRUE(back) << back.error().to_string() << "\n" << out;
    EXPECT_EQ(back->mcp_port, 4444);
    EXPECT_EQ(back->morning_brief_prompt, cfg->morning_brief_prompt);
    EXPECT_EQ(back->capture_blacklist, cfg->capture_blacklist);
    EXPECT_EQ(back->log_dir, "/d/logs");

    // Saving the same record again changes nothing.
    ASSERT_TRUE(save(*back));
    EXPECT_EQ(read(config_path()), out);
}

TEST_F(ConfigTest, SaveReplacesRuleSectionsWrittenByHand) {
    write(config_path(), std::string(REQUIRED_ONLY) +
                             "builtin_rules_version = 1\n"
                             "[[capture_blacklist]]\nkind = \"domain\"\npattern = \"a.com\"\n\n"
                             "[other]\nx = 1\n"
                             "[[capture_blacklist]]\nkind = \"app\"\npattern = \"Notes\"\n");
    auto cfg = load_config();
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    ASSERT_EQ(cfg->capture_blacklist.size(), 2u);
    cfg->capture_blacklist.pop_back();
    ASSERT_TRUE(save(*cfg));
    std::string out = read(config_path());
    EXPECT_THAT(out, ::testing::Not(HasSubstr("[[capture_blacklist]]")));
    EXPECT_THAT(out, HasSubstr("[other]\nx = 1\n"));
    auto back = load_config();
    ASSERT_TRUE(back) << back.error().to_string() << "\n" << out;
    EXPECT_EQ(back->capture_blacklist, (std::vector<blacklist::BlacklistRule>{{"domain", "a.com"}}));
}

TEST_F(ConfigTest, SaveReplacesAMultiLineRuleArrayInPlace) {
    write(config_path(), REQUIRED_ONLY + "builtin_rules_version = 1\ncapture_blacklist = [\n"
                                         "  { kind = \"domain\", pattern = \"a.com\" }, # work\n"
                                         "  { kind = \"app\", pattern = \"Notes\" },\n]   # mine\n"
                                         "nudges_enabled = false\n");
    auto cfg = load_config();
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    cfg->capture_blacklist = {{"app", "Notes"}};
    ASSERT_TRUE(save(*cfg));
    std::string out = read(config_path());
    EXPECT_THAT(out, HasSubstr("]   # mine\nnudges_enabled = false\n"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("a.com")));
    auto back = load_config();
    ASSERT_TRUE(back) << out;
    EXPECT_EQ(back->capture_blacklist, cfg->capture_blacklist);
    EXPECT_FALSE(back->nudges_enabled);
}

TEST_F(ConfigTest, SaveRefusesLayoutsItCannotEditSafely) {
    // A dotted key makes db_path a table; writing a plain db_path beside it
    // would produce a document that no longer reads.
    std::string text = std::string("db_path.inner = 1\n") + REQUIRED_ONLY.substr(REQUIRED_ONLY.find('\n') + 1);
    write(config_path(), text);
    auto r = save(Config::defaults());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(), HasSubstr("left unchanged"));
    EXPECT_EQ(read(config_path()), text);
}

TEST_F(ConfigTest, EncodingFailuresLeaveTheFileUntouched) {
    ASSERT_TRUE(load_config());
    std::string before = read(config_path());
    auto cfg = Config::defaults();
    cfg.working_memory_capacity = 9223372036854775808ull;  // 2^63
    auto r = save(cfg);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(), HasSubstr("u64"));
    cfg.working_memory_capacity = 2000;
    cfg.db_path = std::string("/d/\xff.db");
    r = save(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(read(config_path()), before);

    cfg.db_path = "/d/x.db";
    cfg.working_memory_capacity = 9223372036854775807ull;
    ASSERT_TRUE(save(cfg));
    EXPECT_EQ(load_config()->working_memory_capacity, 9223372036854775807ull);
}

TEST_F(ConfigTest, DeploymentSettingsAreReadAndOnlyWrittenWhenSet) {
    write(config_path(), std::string(REQUIRED_ONLY) + "gateway_base_url = \"https://gw.example\"\n"
                                                      "account_service_base_url = \"https://acct.example\"\n"
                                                      "gateway_api_key = \"k2\"\n");
    EXPECT_EQ(load_config()->model_hub_base_url, "https://huggingface.co");
    write(config_path(), read(config_path()) + "model_hub_base_url = \"http://127.0.0.1:9\"\n");
    auto cfg = load_config();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->model_hub_base_url, "http://127.0.0.1:9");
    EXPECT_EQ(cfg->llm_base_url, "https://gw.example");
    EXPECT_EQ(cfg->account_service_base_url, "https://acct.example");
    EXPECT_EQ(cfg->llm_api_key, "k2");
    EXPECT_EQ(service_base_url(*cfg), "https://gw.example");
    cfg->gateway_api_key = std::string(DEFAULT_GATEWAY_API_KEY);
    cfg->model_hub_base_url = std::string(DEFAULT_MODEL_HUB_BASE_URL);
    ASSERT_TRUE(save(*cfg));
    EXPECT_THAT(read(config_path()), HasSubstr("gateway_api_key = \"yfevcjs-creqrhu-ryet\""));
    EXPECT_THAT(read(config_path()), HasSubstr("model_hub_base_url = \"https://huggingface.co\""));

}

TEST_F(ConfigTest, ProcessesSavingDifferentKeysAtOnceKeepBothChanges) {
    ASSERT_TRUE(load_config());
    constexpr int kRounds = 20;
    auto child = [&](bool ports) {
        pid_t pid = fork();
        if (pid != 0) return pid;
        for (int i = 1; i <= kRounds; ++i) {
            auto r = update([&](Config& c) {
                if (ports) c.mcp_port = static_cast<std::uint16_t>(4000 + i);
                else c.capture_interval_ms = 7000 + i;
            });
            if (!r) _exit(2);
        }
        _exit(0);
    };
    pid_t a = child(true);
    pid_t b = child(false);
    // Meanwhile every read sees a whole, valid file.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(load_config());
    for (pid_t p : {a, b}) {
        int status = 0;
        waitpid(p, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto cfg = load_config();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->mcp_port, 4000 + kRounds);
    EXPECT_EQ(cfg->capture_interval_ms, 7000u + kRounds);
}

TEST_F(ConfigTest, TestModeSwitch) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    const Case cases[] = {
        {std::nullopt, false}, {"", false},   {"   ", false}, {"0", false},    {"no", false},
        {"FaLsE", false},      {"off", false}, {"n", false},   {"00", false},   {"maybe", false},
        {" 1 ", true},         {"yes", true},  {"TRUE", true}, {"on", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        env.set("TARNWICK_E2E", c.value);
        EXPECT_EQ(is_e2e_mode(), c.on);
    }
}

TEST_F(ConfigTest, TestModeEndpoint) {
    Config cfg = Config::defaults();
    cfg.gateway_base_url = "https://gw.example";
    struct Case {
        std::string mode;
        std::optional<std::string> url;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"1", " http://127.0.0.1:9000/// ", "http://127.0.0.1:9000"},
        {"0", "http://127.0.0.1:9000", std::nullopt},
        {"1", " /// ", std::nullopt},
        {"1", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        env.set("TARNWICK_E2E", c.mode);
        env.set("TARNWICK_E2E_LLM_BASE_URL", c.url);
        EXPECT_EQ(e2e_llm_base_url(), c.expected);
        EXPECT_EQ(service_base_url(cfg), c.expected.value_or("https://gw.example"));
        // Test mode never reaches the public model hub.
        env.set("TARNWICK_E2E_MODEL_HUB_URL", c.url);
        EXPECT_EQ(model_hub_base_url(cfg),
                  c.mode == "1" ? c.expected.value_or("") : std::string(DEFAULT_MODEL_HUB_BASE_URL));
        Config applied = cfg;
        apply_e2e_llm_override(applied);
        EXPECT_EQ(applied.llm_provider, c.expected ? "openai_compat" : "tarnwick_gateway");
    }
}

}  // namespace
}  // namespace tarnwick::config

namespace tarnwick::config {
namespace {

// A key no part of the program reads is said with its line and, when one is
// close, the real key it was meant to be; real keys, the deployment keys and
// those other parts read themselves are not.
TEST(UnknownKeys, ATypoIsSaidWithTheNearestRealKey) {
    const std::string text =
        "capture_intervl_ms = 6000\n"
        "capture_enabled = false\n"
        "capture_interval_ms = 5000\n"
        "gateway_base_url = \"\"\n"
        "analytics_host = \"h\"\n"
        "Redact_Sensitive = true\n"
        "[help_links]\n"
        "x = \"https://example.com\"\n";
    const auto keys = unknown_keys(text);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(unknown_key_sentence(keys[0]),
              "config.toml line 1: capture_intervl_ms is not a Tarnwick setting, so it changes nothing. Did you mean "
              "capture_interval_ms?");
    EXPECT_EQ(unknown_key_sentence(keys[1]),
              "config.toml line 2: capture_enabled is not a Tarnwick setting, so it changes nothing.");
    EXPECT_EQ(keys[2].key, "Redact_Sensitive");
    EXPECT_EQ(keys[2].line, 6u);
    EXPECT_EQ(keys[2].nearest, "redact_sensitive");
    // A text that does not read has its own error; no notes of this kind.
    EXPECT_TRUE(unknown_keys("a = ").empty());
    EXPECT_TRUE(unknown_keys("").empty());
}

}  // namespace
}  // namespace tarnwick::config
