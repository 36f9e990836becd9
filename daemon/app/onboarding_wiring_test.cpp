#include "daemon/app/onboarding_wiring.h"

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "platform/sim/sim_desktop.h"

namespace tarnwick::app {
namespace {

using nlohmann::json;
using Listed = std::vector<std::pair<std::string, std::string>>;

// The open-windows sweep knows a private window as the capture does: a
// Chromium private window whose title carries no mark is named so by the
// frame its accessibility tree gives it, and is not listed; its ordinary
// window is, and so is another program's window whatever its tree says.
TEST(OnboardingWiring, TheOpenWindowsSweepLeavesOutPrivateWindowsTheCaptureWouldNotRead) {
    const auto window = [](int id, int pid, const std::string& title, const std::string& frame) {
        return json{{"window", id},
                    {"pid", pid},
                    {"title", title},
                    {"element", {{"id", "w" + std::to_string(id)}, {"role", "frame"}, {"name", frame}}}};
    };
    json scene = {
        {"processes", json::array({{{"pid", 20}, {"image", "/usr/lib/chromium/chromium"}},
                                   {{"pid", 21}, {"image", "/usr/bin/falkon"}, {"arguments", {"falkon", "-i"}}},
                                   {{"pid", 10}, {"image", "/usr/bin/gedit"}}})},
        {"windows", json::array({window(100, 20, "Gifts ZQPRIV - Chromium", "Gifts ZQPRIV - Chromium (Incognito)"),
                                 window(101, 20, "Recipes - Chromium", "Recipes - Chromium"),
                                 window(102, 21, "Bank - Falkon", "Bank - Falkon"),
                                 window(103, 10, "notes.txt", "notes.txt - Chromium (Incognito)")})},
        {"foreground", 100},
    };
    auto desk = platform::sim::SimDesktop::load_json(scene);
    ASSERT_TRUE(desk) << desk.error().to_string();
    auto services = std::make_shared<const platform::Services>((*desk)->services());
    const Listed ordinary = {{"chromium", "Recipes - Chromium"}, {"gedit", "notes.txt"}};
    EXPECT_EQ(open_windows::enumerate(*services->desktop, private_window_check(services)), ordinary);
    // By titles and arguments alone the Chromium private window is listed.
    const Listed by_titles = {{"chromium", "Gifts ZQPRIV - Chromium"}, {"chromium", "Recipes - Chromium"},
                              {"gedit", "notes.txt"}};
    EXPECT_EQ(open_windows::enumerate(*services->desktop), by_titles);
    EXPECT_EQ(private_window_check(nullptr), nullptr);
}

}  // namespace
}  // namespace tarnwick::app
