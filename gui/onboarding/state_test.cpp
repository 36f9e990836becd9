#include "gui/onboarding/state.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::onboarding {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(OnboardingState, FileFormReadingRules) {
    struct Case {
        const char* what;
        const char* text;
        bool ok;
        OnboardingState want;
    };
    OnboardingState welcome_only{};
    welcome_only.record_version = 0;
    welcome_only.welcome = true;
    OnboardingState full{1, true, true, true, true, true, std::string("a-b"), false};
    const Case cases[] = {
        {"only welcome", R"({"welcome": true})", true, welcome_only},
        {"every key, any order, extra key",
         R"({"attempt_id":"a-b","welcome":true,"rep":true,"consent":true,"signin":true,"seed_consent":true,"record_version":1,"x":3})",
         true, full},
        {"duplicate key", R"({"signin": true, "signin": false})", false, {}},
        {"trailing text", R"({"signin": true} x)", false, {}},
        {"wrong type", R"({"signin": "yes"})", false, {}},
        {"not an object", "[]", false, {}},
        {"negative version", R"({"record_version": -1})", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse_state(c.text);
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*r, c.want);
        }
    }
    // Written back in the fixed key order, and read back the same.
    const auto text = serialize_state(full);
    EXPECT_EQ(text.find("\"record_version\""), 4u);
    EXPECT_LT(text.find("\"seed_consent\""), text.find("\"attempt_id\""));
    EXPECT_EQ(*parse_state(text), full);
}

TEST(OnboardingState, MissingFileIsTheDefaultAndWritesNothing) {
    testing::TempDir tmp;
    OnboardingStore store(tmp.path(), [] { return true; });
    EXPECT_EQ(store.get(), OnboardingState{});
    EXPECT_FALSE(store.is_complete());
    EXPECT_FALSE(fs::exists(tmp.path() / "onboarding-state.json"));
}

TEST(OnboardingState, UnreadableFileWithLegacyFlagMigrates) {
    testing::TempDir tmp;
    write(tmp.path() / "onboarding-state.json", R"({"signin": true, "signin": true})");
    write(tmp.path() / "onboarding.done", "4");
    OnboardingStore store(tmp.path(), [] { return true; });
    auto s = store.get();
    EXPECT_TRUE(s.complete());
    EXPECT_TRUE(s.migrated_from_legacy);
    EXPECT_TRUE(s.seed_consent);
    EXPECT_TRUE(store.is_complete());
    auto on_disk = parse_state(*try_read_file(tmp.path() / "onboarding-state.json"));
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(*on_disk, s);
}

TEST(OnboardingState, MissingDatabaseReopensConsentOnce) {
    testing::TempDir tmp;
    write(tmp.path() / "onboarding-state.json",
          R"({"record_version":1,"signin":true,"consent":true,"rep":true,"welcome":true,"seed_consent":false,"attempt_id":null,"migrated_from_legacy":false})");
    write(tmp.path() / "onboarding.done", "4");
    int checks = 0;
    OnboardingStore store(tmp.path(), [&] {
        ++checks;
        return false;
    });
    EXPECT_FALSE(store.is_complete());
    EXPECT_FALSE(store.is_complete());
    EXPECT_EQ(checks, 1);
    EXPECT_FALSE(fs::exists(tmp.path() / "onboarding.done"));
    auto on_disk = parse_state(*try_read_file(tmp.path() / "onboarding-state.json"));
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_FALSE(on_disk->consent);
    EXPECT_TRUE(on_disk->signin && on_disk->rep && on_disk->welcome);
}

TEST(OnboardingState, DatabaseThereKeepsItComplete) {
    testing::TempDir tmp;
    write(tmp.path() / "onboarding.done", "4");
    OnboardingStore store(tmp.path(), [] { return true; });
    EXPECT_TRUE(store.is_complete());
    EXPECT_TRUE(fs::exists(tmp.path() / "onboarding.done"));
}

}  // namespace
}  // namespace tarnwick::gui::onboarding
