// End-to-end tests of inline field access: the real daemon on a simulated
// desktop scene, driven through its HTTP routes.
#include <signal.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"
#include "testing/test_daemon.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using tarnwick::testing::DaemonHome;


struct Reply {
    int status = 0;
    json body;
};

Reply post(std::uint16_t port, const std::string& token, const std::string& path, const json& body) {
    auto r = tarnwick::testing::http_post_reply(port, path, token, body.dump());
    if (!r) return {};
    return {r->status, json::parse(r->body, nullptr, false)};
}

fs::path write_scene(const DaemonHome& home, bool password) {
    json field{{"id", "draft"},    {"role", "entry"}, {"name", "Reply"},        {"value", "Hi Ann,\r\nthe plan is fine.\r\nBye"},
               {"text", true},     {"rect", {10, 40, 500, 200}}, {"selection", {9, 17}}, {"password", password}};
    json scene{{"processes", {{{"pid", 500}, {"image", "/usr/bin/notes"}}}},
               {"windows",
                {{{"window", 100},
                  {"pid", 500},
                  {"title", "Notes"},
                  {"rect", {0, 0, 800, 600}},
                  {"element",
                   {{"id", "root"},
                    {"role", "frame"},
                    {"name", "Notes"},
                    {"children", {{{"id", "label"}, {"role", "label"}, {"name", "Reply to Ann"}}, field}}}}}}},
               {"foreground", 100},
               {"focus", "draft"},
               {"clipboard", {{"text", "user clip"}}}};
    const auto path = home.tmp.path() / (password ? "password.json" : "scene.json");
    std::ofstream(path) << scene.dump();
    return path;
}

TEST(InlineE2E, ReadAndDeliverThroughTheDaemon) {
    DaemonHome home;
    tarnwick::testing::TestDaemon d(home, {{"TARNWICK_SIM_SCENE", write_scene(home, false).string()}});
    auto port = d.port;
    ASSERT_TRUE(port) << d.err() << home.logs();
    const auto token = home.token();

    auto read = post(*port, token, "/inline/read", json::object());
    ASSERT_EQ(read.status, 200) << read.body.dump();
    EXPECT_EQ(read.body["value"], "Hi Ann,\r\nthe plan is fine.\r\nBye");
    EXPECT_EQ(read.body["selected_text"], "the plan is fine.");
    EXPECT_EQ(read.body["selection_offset"], 9);
    EXPECT_EQ(read.body["selection_length"], 17);
    EXPECT_EQ(read.body["app"], "notes");
    ASSERT_TRUE(read.body.contains("target_id"));

    auto fast = post(*port, token, "/inline/read-fast", json::object());
    ASSERT_EQ(fast.status, 200);
    EXPECT_FALSE(fast.body.contains("target_id"));
    EXPECT_FALSE(fast.body.contains("ax_ms"));

    auto out = post(*port, token, "/inline/deliver",
                    json{{"text", "the plan works."},
                         {"target_id", read.body["target_id"]},
                         {"expected_pid", 500},
                         {"full_slice", "the plan is fine."},
                         {"slice_start_utf16", 9},
                         {"fallback_mode", "cascade"},
                         {"readback", true}});
    ASSERT_EQ(out.status, 200) << out.body.dump();
    EXPECT_EQ(out.body["method"], "range_paste");
    EXPECT_EQ(out.body["field_after"], "Hi Ann,\r\nthe plan works.\r\nBye");

    d.signal(SIGINT);
    ASSERT_EQ(d.wait(), 0) << d.err();
    // Nothing of the field's text reached the log, read once the daemon has
    // ended and its log writer has written every line it was given.
    EXPECT_EQ(home.logs().find("the plan"), std::string::npos);
}

TEST(InlineE2E, APasswordFieldIsRefused) {
    DaemonHome home;
    tarnwick::testing::TestDaemon d(home, {{"TARNWICK_SIM_SCENE", write_scene(home, true).string()}});
    auto port = d.port;
    ASSERT_TRUE(port) << d.err() << home.logs();
    auto read = post(*port, home.token(), "/inline/read", json::object());
    EXPECT_EQ(read.status, 500);
    EXPECT_EQ(read.body["kind"], "password_field");
    EXPECT_EQ(read.body["error"],
              "focused element is a password field — Tarnwick never reads or rewrites password fields");
    d.signal(SIGINT);
    ASSERT_EQ(d.wait(), 0) << d.err();
}

}  // namespace
