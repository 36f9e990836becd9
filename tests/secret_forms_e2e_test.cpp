// End-to-end: the table of secret forms and look-alikes shown on a
// simulated desktop, captured by the real daemon into its real store. No
// secret of the table is stored; every look-alike is stored as written.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"
#include "testing/test_daemon.h"
#include "testing/db_peek.h"
#include "testing/secret_forms.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarnwick::testing::kLookAlikes;
using tarnwick::testing::kSecretForms;

// One editor window whose document shows `lines`, one text element each.
json editor_scene(const std::string& title, const std::vector<std::string>& lines, bool with_tick) {
    json children = json::array();
    for (std::size_t i = 0; i < lines.size(); ++i)
        children.push_back({{"id", "l" + std::to_string(i)}, {"role", "label"}, {"name", lines[i]}});
    json scene = {
        {"idle_ms", 100},
        {"processes", {{{"pid", 20}, {"image", "/usr/bin/mousepad"}}}},
        {"windows",
         {{{"window", 200},
           {"pid", 20},
           {"title", title},
           {"wm_class", {"mousepad", "Mousepad"}},
           {"element",
            {{"id", "root"},
             {"role", "frame"},
             {"name", title},
             {"children", {{{"id", "doc"}, {"role", "document web"}, {"name", "Notes"}, {"children", children}}}}}}}}},
        {"foreground", 200},
    };
    if (with_tick) scene["tick"] = 5000000;
    return scene;
}

TEST(SecretFormsE2E, NoSecretIsStoredAndEveryLookAlikeIsStoredAsWritten) {
    ASSERT_GE(std::size(kSecretForms), 100u);
    ASSERT_GE(std::size(kLookAlikes), 30u);
    // Screens of a few lines each, forms and look-alikes mixed: a key block
    // without its END line sits above look-alikes it must not swallow.
    std::vector<std::vector<std::string>> screens;
    std::vector<std::string> all;
    for (const auto& f : kSecretForms) all.push_back(f.text);
    std::size_t next_alike = 0;
    for (std::size_t i = 0; i < all.size(); i += 12) {
        std::vector<std::string> screen(all.begin() + static_cast<std::ptrdiff_t>(i),
                                        all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + 12)));
        for (int k = 0; k < 4 && next_alike < std::size(kLookAlikes); ++k) screen.push_back(kLookAlikes[next_alike++]);
        screens.push_back(std::move(screen));
    }
    while (next_alike < std::size(kLookAlikes)) screens.back().push_back(kLookAlikes[next_alike++]);

    tarnwick::testing::DaemonHome home;
    tarnwick::testing::TempDir scene_dir;  // the scene holds the secrets: kept out of the home
    const auto scene_file = scene_dir.path() / "scene.json";
    std::ofstream(scene_file) << editor_scene("Screen 0 - Mousepad", screens[0], true).dump();
    tarnwick::testing::TestDaemon d(home, {{"TARNWICK_SIM_SCENE", scene_file.string()}});
    auto port = d.port;
    ASSERT_TRUE(port) << d.err() << home.logs();
    const auto token = home.token();

    std::string stored_all;
    for (std::size_t n = 0; n < screens.size(); ++n) {
        const std::string title = "Screen " + std::to_string(n) + " - Mousepad";
        if (n > 0) {
            auto r = tarnwick::testing::http_post_reply(*port, "/e2e/desktop-scene", token,
                                                        json{{"scene", editor_scene(title, screens[n], false)}}.dump());
            ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
        }
        // The screen is stored once its last line is in the store.
        const std::string sql = "SELECT content FROM snapshots WHERE window_title = '" + title + "' LIMIT 1";
        std::optional<std::string> stored;
        ASSERT_TRUE(tarnwick::testing::eventually([&] {
            stored = tarnwick::testing::first_text(home.database(), sql.c_str());
            return stored.has_value();
        })) << title << "\n" << d.err() << home.logs();
        stored_all += *stored + "\n";
    }
    for (const auto& f : kSecretForms)
        EXPECT_EQ(stored_all.find(f.secret), std::string::npos) << f.kind << ": " << f.text << "\nstored:\n" << stored_all;
    for (const char* l : kLookAlikes) EXPECT_NE(stored_all.find(l), std::string::npos) << l << "\nstored:\n" << stored_all;
}

}  // namespace
