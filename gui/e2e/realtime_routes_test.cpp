#include "gui/e2e/realtime_routes.h"

#include <gtest/gtest.h>

#include "testing/fake_daemon.h"
#include "testing/loopback.h"

namespace tarnwick::gui::e2e {
namespace {

using tarnwick::testing::DaemonReply;
using tarnwick::testing::FakeDaemon;

ControlResponse call(const RouteTable& t, const std::string& method, const std::string& path,
                     const std::string& query = "") {
    const auto* h = t.find(method, path);
    if (h == nullptr) return {404, nullptr};
    ControlRequest r;
    r.method = method;
    r.path = path;
    r.query = query;
    return (*h)(r);
}

TEST(RealtimeRoutes, WithoutAStandInOnlyTheDocumentOfOneThatNeverListened) {
    RouteTable t;
    add_realtime_routes(t, 0);
    const auto doc = call(t, "GET", "/realtime");
    EXPECT_EQ(doc.status, 200);
    EXPECT_EQ(doc.body, (nlohmann::json{{"url", nullptr},
                                        {"mode", "normal"},
                                        {"accepted", 0},
                                        {"handshakes", 0},
                                        {"transcript_delay_ms", 0},
                                        {"transcript", "normal"},
                                        {"commits", nlohmann::json::array()}}));
    for (const char* path : {"/realtime", "/realtime/drop", "/realtime/mute"})
        EXPECT_EQ(t.find("POST", path), nullptr) << path;
}

// Each route reaches the stand-in with its own method, path and query, and
// hands back its status and document unchanged.
TEST(RealtimeRoutes, TheStandInsAnswersPassThroughUnchanged) {
    FakeDaemon stand_in;
    stand_in.on("/realtime", [](const tarnwick::testing::DaemonRequest& r) {
        return DaemonReply{200, nlohmann::json{{"method", r.method}, {"target", r.target}}.dump()};
    });
    stand_in.on("/realtime/drop", DaemonReply{202, R"({"dropped":1})"});
    stand_in.on("/realtime/mute", DaemonReply{200, "not json"});
    RouteTable t;
    add_realtime_routes(t, stand_in.port());
    struct Case {
        const char* method;
        const char* path;
        const char* query;
        int status;
        nlohmann::json body;
    } cases[] = {
        {"GET", "/realtime", "", 200, {{"method", "GET"}, {"target", "/realtime"}}},
        {"POST", "/realtime", "mode=slow", 200, {{"method", "POST"}, {"target", "/realtime?mode=slow"}}},
        {"POST", "/realtime/drop", "", 202, {{"dropped", 1}}},
        {"POST", "/realtime/mute", "", 500, {{"error", "the realtime stand-in answered no JSON"}}},
    };
    for (const auto& c : cases) {
        const auto r = call(t, c.method, c.path, c.query);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    }
}

TEST(RealtimeRoutes, AStandInThatIsGoneIsAnError) {
    tarnwick::testing::ClosedLoopbackPort gone;
    const auto r = realtime_stand_in(gone.port(), "GET", "/realtime");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.value("error", "").starts_with("the realtime stand-in does not answer: ")) << r.body.dump();
}

}  // namespace
}  // namespace tarnwick::gui::e2e
