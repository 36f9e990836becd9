#include "gui/shell/analytics_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct AnalyticsCommandsFixture {
    testing::TempDir dir;
    CommandTable table;
    bool e2e = true;
    std::chrono::steady_clock::time_point now{std::chrono::seconds(100)};
    std::shared_ptr<ObservationSlot> slot = std::make_shared<ObservationSlot>();
    std::shared_ptr<LaunchGeneration> generation = std::make_shared<LaunchGeneration>(0);

    AnalyticsCommandsFixture() {
        AnalyticsCommandDeps d;
        d.distinct_id = std::make_shared<DistinctId>([this] { return dir.path() / "telemetry-id.txt"; });
        d.observations = slot;
        d.generation = generation;
        d.e2e_mode = [this] { return e2e; };
        d.now = [this] { return now; };
        register_analytics_commands(table, std::move(d));
    }
    Result<json> call(const std::string& name, const json& a = json::object(), const std::string& label = "onboarding") {
        CommandContext c{name, label, nullptr};
        return (*table.find(name))(a, c);
    }
};

json observation(json wild_reps = 2, json access = nullptr) {
    json o = {{"beat", "welcome"}, {"permission", "granted"}, {"signedIn", true}, {"booted", false},
              {"demoStage", "rewrite"}, {"wildReps", wild_reps}};
    o["accessNextDisabled"] = access;
    return o;
}

TEST(AnalyticsCommands, ObservationsAreDecodedStrictly) {
    struct Case {
        const char* name;
        json value;
        std::optional<std::string> error;  // part of the decoder's message
    };
    const Case cases[] = {
        {"object", observation(), std::nullopt},
        {"unknown keys ignored", [] { auto o = observation(); o["extra"] = 1; return o; }(), std::nullopt},
        {"access absent", [] { auto o = observation(); o.erase("accessNextDisabled"); return o; }(), std::nullopt},
        {"access true", observation(2, true), std::nullopt},
        {"largest count", observation(4294967295ULL), std::nullopt},
        {"seven values", json::array({"welcome", "granted", true, false, "rewrite", 2, nullptr}), std::nullopt},
        {"fraction", observation(3.0), "expected u32"},
        {"negative", observation(-1), "expected u32"},
        {"too large", observation(4294967296ULL), "expected u32"},
        {"missing beat", [] { auto o = observation(); o.erase("beat"); return o; }(), "missing field `beat`"},
        {"wrong type", [] { auto o = observation(); o["booted"] = "yes"; return o; }(), "`booted`"},
        {"access wrong type", observation(2, "no"), "`accessNextDisabled`"},
        {"six values", json::array({"welcome", "granted", true, false, "rewrite", 2}), "invalid length 6"},
        {"eight values", json::array({"welcome", "granted", true, false, "rewrite", 2, nullptr, 1}), "invalid length 8"},
        {"not a record", "welcome", "invalid type"},
    };
    for (const auto& c : cases) {
        auto r = decode_observation(c.value);
        if (!c.error) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message());
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().message().find(*c.error), std::string::npos) << c.name << ": " << r.error().message();
    }
    auto full = decode_observation(observation(7, true));
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (OnboardingObservation{"welcome", "granted", true, false, "rewrite", 7, true}));
}

TEST(AnalyticsCommands, OnlyTheOnboardingPageUnderATestIsObserved) {
    AnalyticsCommandsFixture f;
    EXPECT_EQ(f.call("e2e_observation_enabled").value(), true);

    ASSERT_TRUE(f.call("e2e_onboarding_observe", {{"observation", observation(1)}}, "settings"));
    EXPECT_FALSE(f.slot->latest()) << "another window's report is dropped";

    ASSERT_EQ(f.call("e2e_onboarding_observe", {{"observation", observation(1)}}).value(), nullptr);
    ASSERT_TRUE(f.slot->latest());
    EXPECT_EQ(f.slot->latest()->observation.wild_reps, 1u);

    f.now += 5s;
    ASSERT_TRUE(f.call("e2e_onboarding_observe", {{"observation", observation(2)}}));
    EXPECT_EQ(f.slot->latest()->observation.wild_reps, 2u) << "the newer report replaces the older";
    EXPECT_EQ(f.slot->latest()->received, f.now) << "its age starts again";

    auto bad = f.call("e2e_onboarding_observe", {{"observation", observation(-1)}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with(
        "invalid args `observation` for command `e2e_onboarding_observe`: "))
        << bad.error().message();
    EXPECT_EQ(f.slot->latest()->observation.wild_reps, 2u) << "a bad report stores nothing";

    auto missing = f.call("e2e_onboarding_observe");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("missing required key observation"), std::string::npos);

    AnalyticsCommandsFixture outside;
    outside.e2e = false;
    EXPECT_EQ(outside.call("e2e_observation_enabled").value(), false);
    ASSERT_EQ(outside.call("e2e_onboarding_observe", {{"observation", observation()}}).value(), nullptr);
    EXPECT_FALSE(outside.slot->latest()) << "outside a test nothing is kept";
}

TEST(AnalyticsCommands, TheDistinctIdIsFixedByItsFirstUse) {
    const std::string hint = "anon-0f8fad5b-d9cb-469f-a165-70867728950e";
    AnalyticsCommandsFixture f;
    EXPECT_EQ(f.call("analytics_distinct_id", {{"hint", hint}}).value(), hint);
    EXPECT_EQ(read_file(f.dir.path() / "telemetry-id.txt").value(), hint);
    EXPECT_EQ(f.call("analytics_distinct_id", {{"hint", "anon-11111111-1111-4111-8111-111111111111"}}).value(), hint)
        << "a later hint does not change the id";
    EXPECT_EQ(f.call("analytics_distinct_id").value(), hint);

    AnalyticsCommandsFixture plain;
    auto id = plain.call("analytics_distinct_id", {{"hint", "hello"}}).value();
    ASSERT_TRUE(id.is_string());
    EXPECT_TRUE(id.get<std::string>().starts_with("anon-")) << id;
    EXPECT_NE(id, "anon-hello");

    auto bad = plain.call("analytics_distinct_id", {{"hint", 5}});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("invalid type"), std::string::npos);
}

TEST(AnalyticsCommands, LaunchPropertiesFollowTheCompanionGeneration) {
    AnalyticsCommandsFixture f;
    EXPECT_EQ(f.call("analytics_launch_properties").value(), json::object());
    f.generation->store(1);
    EXPECT_EQ(f.call("analytics_launch_properties").value(), json({{"aquarium_redesign", false}}));
    f.generation->store(2);
    EXPECT_EQ(f.call("analytics_launch_properties").value(), json({{"aquarium_redesign", true}}));
}

// The guide follows the generation the launch runs, not whether an aquarium
// was made: a failed install keeps the panel, and its guide.
TEST(AnalyticsCommands, TheGuidesSurfaceFollowsTheCompanionGeneration) {
    EXPECT_EQ(guide_surface_of(0), guide::ChatSurface::panel);
    EXPECT_EQ(guide_surface_of(1), guide::ChatSurface::panel);
    EXPECT_EQ(guide_surface_of(2), guide::ChatSurface::drop);
}

}  // namespace
}  // namespace tarnwick::gui
