#include "core/desktop/flags.h"

#include <cctype>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/other_os_words.h"
#include "testing/temp_dir.h"

namespace tarnwick::flags {
namespace {

void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(FeatureFlags, DefaultsWithoutAFile) {
    testing::TempDir tmp;
    FlagStore store(tmp.path() / "flags.json");
    EXPECT_FALSE(store.is_enabled("aquarium_redesign"));
    EXPECT_TRUE(store.is_enabled("tarnwick_key_event_tap"));
    EXPECT_FALSE(store.is_enabled("no_such_flag"));
    auto all = store.list_effective();
    ASSERT_EQ(all.size(), 4u);
    for (const auto& e : all) {
        EXPECT_EQ(e.source, FlagSource::default_);
        EXPECT_FALSE(e.override_value);
        EXPECT_FALSE(e.remote_value);
    }
    EXPECT_EQ(all[0].remote_key, "feature-aquarium-redesign");
    EXPECT_EQ(remote_key("tarnwick_key_event_tap"), "feature-tarnwick-key-event-tap");
}

TEST(FeatureFlags, RemoteAnswerSwitchesAndOverridesWin) {
    testing::TempDir tmp;
    const auto file = tmp.path() / "flags.json";
    write(file, R"({"overrides":{"aquarium_redesign":true},"remote":{"aquarium_redesign":false,
        "feature-aquarium-windows-glass":true},"settings":{"aquarium_free_drop":"none"},"extra":1})");
    FlagStore store(file);
    auto all = store.list_effective();
    EXPECT_TRUE(all[0].value);  // the override; a non-remote key changes nothing
    EXPECT_EQ(all[0].override_value, true);
    EXPECT_EQ(all[0].source, FlagSource::override_);
    EXPECT_TRUE(all[1].value);
    EXPECT_EQ(all[1].source, FlagSource::remote);
    auto settings = store.list_settings();
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings[1].name, "aquarium_free_drop");
    EXPECT_EQ(settings[1].value, "none");
    EXPECT_EQ(settings[1].default_value, "glass");
    EXPECT_EQ(settings[1].stored, "none");
    // A stored value that is none of the choices leaves the default.
    write(file, R"({"settings":{"aquarium_free_drop":"fog"}})");
    FlagStore odd(file);
    EXPECT_EQ(odd.list_settings()[1].value, "glass");
    EXPECT_EQ(odd.list_settings()[1].stored, "fog");
    EXPECT_EQ(env_overrides(" a, -b ,,c,-a"), (std::map<std::string, bool>{{"a", false}, {"b", false}, {"c", true}}));
}

// Where a flag's value comes from: the environment, then this machine's
// overrides, then the flag service, then the default.
TEST(FeatureFlags, TheEnvironmentThenTheOverridesThenTheServiceDecide) {
    struct Case {
        const char* env;  // TARNWICK_FLAGS, or none
        const char* overrides;
        const char* remote;
        bool value;
        FlagSource source;
    };
    for (const Case& c : {Case{nullptr, "{}", "{}", false, FlagSource::default_},
                          Case{nullptr, "{}", R"({"feature-aquarium-redesign":true})", true, FlagSource::remote},
                          Case{nullptr, R"({"aquarium_redesign":false})", R"({"feature-aquarium-redesign":true})", false,
                               FlagSource::override_},
                          Case{"aquarium_redesign", R"({"aquarium_redesign":false})", "{}", true, FlagSource::env},
                          Case{" office_ax_mode , -aquarium_redesign", R"({"aquarium_redesign":true})", "{}", false,
                               FlagSource::env},
                          Case{"office_ax_mode", R"({"aquarium_redesign":true})", "{}", true, FlagSource::override_}}) {
        SCOPED_TRACE(std::string(c.env ? c.env : "(no env)") + " " + c.overrides + " " + c.remote);
        testing::TempDir tmp;
        const auto file = tmp.path() / "flags.json";
        write(file, std::string(R"({"overrides":)") + c.overrides + R"(,"remote":)" + c.remote + "}");
        if (c.env) ::setenv("TARNWICK_FLAGS", c.env, 1);
        else ::unsetenv("TARNWICK_FLAGS");
        FlagStore store(file);
        EXPECT_EQ(store.is_enabled("aquarium_redesign"), c.value);
        EXPECT_EQ(store.list_effective()[0].source, c.source);
        ::unsetenv("TARNWICK_FLAGS");
    }
}

TEST(FeatureFlags, UnreadableFilesReadAsDefaults) {
    testing::TempDir tmp;
    const auto file = tmp.path() / "flags.json";
    for (const char* bad : {R"({"remote":{"feature-aquarium-redesign":true},"remote":{}})",
                            R"({"remote":{"feature-aquarium-redesign":true}} x)",
                            R"({"remote":{"feature-aquarium-redesign":"yes"}})", "[]"}) {
        write(file, bad);
        FlagStore store(file);
        EXPECT_EQ(store.snapshot(), FlagState{}) << bad;
    }
    write(file, R"({"remote_fetched_at":null})");
    EXPECT_FALSE(FlagStore(file).snapshot().remote_fetched_at);
}

TEST(FeatureFlags, PersistKeepsLocalEntriesAndIsSeenAtOnce) {
    testing::TempDir tmp;
    const auto file = tmp.path() / "sub" / "flags.json";
    std::filesystem::create_directories(file.parent_path());
    write(file, R"({"overrides":{"office_ax_mode":true},"settings":{"aquarium_bubble_glass":"regular"},"x":2})");
    FlagStore store(file);
    EXPECT_FALSE(store.is_enabled("aquarium_redesign"));
    ASSERT_TRUE(store.persist({{"feature-aquarium-redesign", true}}, 1700000000));
    EXPECT_TRUE(store.is_enabled("aquarium_redesign"));  // within the same second
    std::ifstream in(file);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(text,
              "{\n  \"overrides\": {\n    \"office_ax_mode\": true\n  },\n  \"remote\": {\n    "
              "\"feature-aquarium-redesign\": true\n  },\n  \"remote_fetched_at\": 1700000000,\n  \"settings\": {\n    "
              "\"aquarium_bubble_glass\": \"regular\"\n  }\n}");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "sub" / "flags.json.tmp"));
}

TEST(FeatureFlags, RemoteAnswersOnlySwitchKnownFlagsAndBadAnswersKeepTheLastGood) {
    testing::TempDir tmp;
    FlagStore store(tmp.path() / "flags.json");
    ASSERT_TRUE(store.apply_remote_answer(
        nlohmann::json::parse(R"({"flags":{"feature-aquarium-redesign":true,"feature-made-up":true}})"), 1));
    EXPECT_TRUE(store.is_enabled("aquarium_redesign"));
    EXPECT_FALSE(store.snapshot().remote.contains("feature-made-up"));

    for (const char* bad : {R"({"flags":{"feature-aquarium-redesign":"false"}})", R"({"flags":[1]})", R"([])",
                            R"({"other":{}})"}) {
        EXPECT_FALSE(store.apply_remote_answer(nlohmann::json::parse(bad), 2)) << bad;
        EXPECT_TRUE(store.is_enabled("aquarium_redesign")) << bad;
        EXPECT_EQ(store.snapshot().remote_fetched_at, 1) << bad;
    }
}

TEST(FeatureFlags, HandEditsArePickedUpAfterASecond) {
    testing::TempDir tmp;
    const auto file = tmp.path() / "flags.json";
    FlagStore store(file);
    EXPECT_FALSE(store.is_enabled("aquarium_redesign"));
    write(file, R"({"remote":{"feature-aquarium-redesign":true}})");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(store.is_enabled("aquarium_redesign"));
    std::filesystem::remove(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_FALSE(store.is_enabled("aquarium_redesign"));
}

}  // namespace
}  // namespace tarnwick::flags

namespace tarnwick::flags {
namespace {

// The developer page shows these texts to a user of this desktop.
TEST(FlagTexts, NameNoOtherSystemsPlaces) {
    std::size_t seen = 0;
    auto check = [&](std::string_view t) {
        ++seen;
        EXPECT_EQ(testing::other_os_words(t), std::vector<std::string>{}) << t;
        // The flag service is spoken of in this product's words, never by
        // the analytics vendor's brand.
        std::string lower(t);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(lower.find("posthog"), std::string::npos) << t;
    };
    for (const auto& g : registry()) {
        for (const auto& f : g.flags) {
            check(f.label);
            check(f.description);
        }
        for (const auto& st : g.settings) {
            check(st.label);
            check(st.description);
            for (const auto& c : st.choices) check(c.label);
        }
    }
    EXPECT_GT(seen, 10u);
}

}  // namespace
}  // namespace tarnwick::flags
