#include "daemon/preferences/routes.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/settings/config.h"
#include "daemon/runtime/state.h"
#include "daemon/server/routes.h"
#include "testing/temp_dir.h"
#include "testing/test_routes.h"

namespace tarnwick::preferences {
namespace {

using nlohmann::json;

TEST(PreferenceRules, ClockTimesAndModes) {
    struct Case {
        const char* text;
        bool ok;
    };
    for (const Case& c : std::initializer_list<Case>{{"7:5", true},
                                                    {"07:05", true},
                                                    {" 23:59 ", true},
                                                    {"+8:+30", true},
                                                    {"0:0", true},
                                                    {"24:00", false},
                                                    {"12:60", false},
                                                    {"12:30:00", false},
                                                    {"noon", false},
                                                    {"12 :30", false},
                                                    {"12", false},
                                                    {"+:30", false},
                                                    {"-1:30", false},
                                                    {":", false},
                                                    {"", false}})
        EXPECT_EQ(valid_clock_time(c.text), c.ok) << c.text;
    for (const char* m : {"always", " never ", "custom"}) EXPECT_TRUE(valid_window_mode(m)) << m;
    for (const char* m : {"Always", "sometimes", ""}) EXPECT_FALSE(valid_window_mode(m)) << m;
}

class PreferenceRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_.path() / "config.toml";
        ASSERT_TRUE(register_routes(table_, Options{file_}));
        state_ = state::AppState::restore(state::StateSettings{});
        ctx_.app = state_;
    }
    server::RouteResult post(std::string_view path, std::string_view body) {
        return tarnwick::testing::route_post(table_, path, body, ctx_);
    }
    json get(std::string_view path) {
        server::QueryMap q;
        auto r = tarnwick::testing::route_get(table_, path, q, ctx_);
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : json();
    }
    config::Config stored() {
        auto c = config::load_config_at(file_, dir_.path() / "none");
        EXPECT_TRUE(c) << c.error().to_string();
        return c ? *c : config::Config{};
    }
    std::string file_text() {
        std::ifstream in(file_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    testing::TempDir dir_;
    std::filesystem::path file_;
    server::RouteTable table_;
    std::shared_ptr<state::AppState> state_;
    server::RouteContext ctx_;
};

TEST_F(PreferenceRoutes, CheckinsAreStoredTrimmedAndPromptsOnlyChangeWhenSent) {
    const json fresh = get("/preferences/builtin-checkins");
    EXPECT_EQ(fresh["morning"], json({{"enabled", false}, {"time", "08:45"}, {"prompt", ""},
                                      {"default_prompt", std::string(kMorningBriefPrompt)}}));
    EXPECT_EQ(fresh["evening"]["time"], "16:45");
    EXPECT_EQ(fresh["evening"]["default_prompt"], std::string(kEveningWrapPrompt));

    auto r = post("/preferences/builtin-checkins",
                  R"({"morning":{"enabled":true,"time":" 7:5 ","prompt":"  Be brief.  "},)"
                  R"("evening":{"enabled":false,"time":"18:30"}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, json({{"ok", true}}));
    config::Config c = stored();
    EXPECT_TRUE(c.morning_brief_enabled);
    EXPECT_EQ(c.morning_brief_time, "7:5");
    EXPECT_EQ(c.morning_brief_prompt, "Be brief.");
    EXPECT_EQ(c.evening_wrap_time, "18:30");

    // A null prompt keeps the stored one; a blank one clears it.
    ASSERT_TRUE(post("/preferences/builtin-checkins",
                     R"({"morning":{"enabled":true,"time":"08:00","prompt":null},"evening":{"enabled":true,"time":"17:00","prompt":"   "}})"));
    c = stored();
    EXPECT_EQ(c.morning_brief_prompt, "Be brief.");
    EXPECT_EQ(c.evening_wrap_prompt, "");
    EXPECT_EQ(get("/preferences/builtin-checkins")["morning"]["prompt"], "Be brief.");

    // A refused body changes nothing in the file.
    const std::string before = file_text();
    struct Bad {
        const char* body;
        const char* message_start;
    };
    for (const Bad& b : std::initializer_list<Bad>{
             {R"({"morning":{"enabled":true,"time":"24:00"},"evening":{"enabled":true,"time":"17:00"}})", "times must be HH:MM"},
             {R"({"morning":{"enabled":true,"time":"08:00"},"evening":{"enabled":true,"time":"noon"}})", "times must be HH:MM"},
             {R"({"morning":{"enabled":true,"time":"08:00"}})", "invalid body: missing field `evening`"},
             {R"({"morning":{"enabled":"yes","time":"08:00"},"evening":{"enabled":true,"time":"17:00"}})", "invalid body: "}}) {
        auto bad = post("/preferences/builtin-checkins", b.body);
        ASSERT_FALSE(bad) << b.body;
        EXPECT_TRUE(bad.error().message.starts_with(b.message_start)) << bad.error().message;
    }
    EXPECT_EQ(file_text(), before);
}

TEST_F(PreferenceRoutes, CaptureWindowGoesLiveOnlyAfterItIsSaved) {
    EXPECT_EQ(get("/preferences/capture-window"),
              json({{"weekday", {{"mode", "always"}, {"start", "08:00"}, {"end", "18:00"}}},
                    {"weekend", {{"mode", "always"}, {"start", "08:00"}, {"end", "18:00"}}}}));
    auto r = post("/preferences/capture-window",
                  R"({"weekday":{"mode":" custom ","start":"9:00","end":"17:30"},"weekend":["never","08:00","18:00"]})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(get("/preferences/capture-window")["weekday"], json({{"mode", "custom"}, {"start", "9:00"}, {"end", "17:30"}}));
    const auto live = state_->capture_windows();
    EXPECT_EQ(live.weekday_mode, state::WindowMode::custom);
    EXPECT_EQ(live.weekday_start_min, 540);
    EXPECT_EQ(live.weekday_end_min, 1050);
    EXPECT_EQ(live.weekend_mode, state::WindowMode::never);

    struct Bad {
        const char* body;
        const char* message;
    };
    for (const Bad& b : std::initializer_list<Bad>{
             {R"({"weekday":{"mode":"sometimes","start":"24:00","end":"x"},"weekend":{"mode":"always","start":"08:00","end":"18:00"}})",
              "mode must be always, never, or custom"},
             {R"({"weekday":{"mode":"always","start":"08:00","end":"18:00"},"weekend":{"mode":"always","start":"08:00","end":"25:00"}})",
              "times must be HH:MM"}}) {
        auto bad = post("/preferences/capture-window", b.body);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message, b.message);
    }
    EXPECT_EQ(state_->capture_windows(), live);
    EXPECT_EQ(stored().capture_window_weekday_end, "17:30");
}

TEST_F(PreferenceRoutes, SwitchesChangeTheLiveCopyAndTheFileButOnboardingIsNeverSaved) {
    struct Case {
        const char* path;
        std::function<bool()> live;
        std::function<bool(const config::Config&)> saved;
        bool start;
    };
    const std::vector<Case> cases = {
        {"/preferences/nudges-enabled", [&] { return state_->nudges_enabled(); },
         [](const config::Config& c) { return c.nudges_enabled; }, true},
        {"/preferences/meeting-briefs", [&] { return state_->meeting_briefs_enabled(); },
         [](const config::Config& c) { return c.meeting_briefs_enabled; }, false},
        {"/preferences/clipboard-capture", [&] { return state_->clipboard_capture_enabled(); },
         [](const config::Config& c) { return c.clipboard_capture_enabled; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(get(c.path), json({{"enabled", c.start}}));
        const bool flipped = !c.start;
        auto r = post(c.path, flipped ? R"({"enabled":true})" : R"([false])");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, json({{"enabled", flipped}}));
        EXPECT_EQ(c.live(), flipped);
        EXPECT_EQ(c.saved(stored()), flipped);
        EXPECT_EQ(get(c.path), json({{"enabled", flipped}}));
        auto bad = post(c.path, R"({"enabled":"yes"})");
        ASSERT_FALSE(bad);
        EXPECT_TRUE(bad.error().message.starts_with("invalid body: "));
        EXPECT_EQ(c.live(), flipped);
    }
    const std::string before = file_text();
    auto on = post("/preferences/onboarding-active", R"({"active":true})");
    ASSERT_TRUE(on);
    EXPECT_EQ(*on, json({{"active", true}}));
    EXPECT_TRUE(state_->onboarding_active());
    EXPECT_EQ(file_text(), before);
    ASSERT_TRUE(post("/preferences/onboarding-active", R"({"active":false})"));
    EXPECT_FALSE(state_->onboarding_active());
}

TEST_F(PreferenceRoutes, ASwitchWhoseFileCannotBeWrittenStaysLiveButSavedFormsFail) {
    // The settings file lies under a plain file: it can be neither read nor
    // written.
    std::ofstream(dir_.path() / "blocker") << "x";
    server::RouteTable table;
    ASSERT_TRUE(register_routes(table, Options{dir_.path() / "blocker" / "config.toml"}));
    table_ = std::move(table);
    auto r = post("/preferences/nudges-enabled", R"({"enabled":false})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(state_->nudges_enabled());
    // Routes whose only copy is the file report the failure and leave the
    // live windows alone.
    const auto live = state_->capture_windows();
    auto w = post("/preferences/capture-window",
                  R"({"weekday":{"mode":"never","start":"08:00","end":"18:00"},"weekend":{"mode":"never","start":"08:00","end":"18:00"}})");
    ASSERT_FALSE(w);
    EXPECT_EQ(state_->capture_windows(), live);
    EXPECT_FALSE(post("/preferences/builtin-checkins",
                      R"({"morning":{"enabled":true,"time":"08:00"},"evening":{"enabled":true,"time":"17:00"}})"));
    // Reads fall back to the defaults.
    EXPECT_EQ(get("/preferences/capture-window")["weekday"]["mode"], "always");
}

}  // namespace
}  // namespace tarnwick::preferences
