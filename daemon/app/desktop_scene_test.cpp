#include "daemon/app/desktop_scene.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/server/routes.h"
#include "platform/sim/sim_desktop.h"
#include "testing/test_routes.h"

namespace tarnwick::app {
namespace {

using nlohmann::json;

server::RouteResult post_scene(const server::RouteTable& table, const server::RouteContext& ctx,
                               const std::string& body) {
    return tarnwick::testing::route_post(table, "/e2e/desktop-scene", body, ctx);
}

// The route changes the simulated desktop only in test mode, only when one
// is attached, and only with a scene that loads; every refusal says why.
TEST(DesktopSceneRoute, ReplacesTheSimulatedSceneOnlyInTestModeAndOnlyWhenItLoads) {
    auto scene = std::make_shared<DesktopScene>();
    server::RouteTable table;
    ASSERT_TRUE(register_desktop_scene_route(table, scene).has_value());
    server::RouteContext ctx;
    const std::string two_windows = json{{"scene",
                                          {{"windows", json::array({{{"window", 7}, {"title", "Seven"}},
                                                                    {{"window", 8}, {"title", "Eight"}}})},
                                           {"foreground", 8}}}}
                                        .dump();

    auto off = post_scene(table, ctx, two_windows);
    ASSERT_FALSE(off.has_value());
    EXPECT_EQ(off.error().message, "/e2e/desktop-scene is only served under TARNWICK_E2E");

    ctx.e2e_mode = true;
    auto none = post_scene(table, ctx, two_windows);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message, "the daemon reads no simulated desktop");

    auto sim = *platform::sim::SimDesktop::load_json(json{{"windows", json::array({{{"window", 5}, {"title", "Five"}}})},
                                                          {"foreground", 5}});
    auto services = sim->services();
    scene->attach([sim](const json& s) { return sim->replace_scene(s); });
    const struct {
        const char* body;
        const char* message;
    } refused[] = {
        {"not json", "invalid body: expected {\"scene\": {...}}"},
        {R"({"scene": [1]})", "invalid body: expected {\"scene\": {...}}"},
        {R"({})", "invalid body: expected {\"scene\": {...}}"},
        {R"({"scene": {"foreground": 9}})", "foreground: window 9 is not in the scene"},
    };
    for (const auto& r : refused) {
        auto out = post_scene(table, ctx, r.body);
        ASSERT_FALSE(out.has_value()) << r.body;
        EXPECT_EQ(out.error().message, r.message) << r.body;
        EXPECT_EQ(*services.desktop->foreground_window(), 5u) << "nothing changed after " << r.body;
    }

    auto done = post_scene(table, ctx, two_windows);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(*done, (json{{"ok", true}}));
    EXPECT_EQ(*services.desktop->foreground_window(), 8u);
    EXPECT_EQ(services.desktop->top_level_windows(), (std::vector<platform::WindowHandle>{7, 8}));
}

}  // namespace
}  // namespace tarnwick::app
