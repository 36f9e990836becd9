// End-to-end: requests the daemon cannot serve because of what the client
// sent, or because of where it keeps its data, get the status and reason
// that say which, never a bare 500.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"
#include "testing/test_daemon.h"

namespace {

using nlohmann::json;

// A NUL byte in a search text is the client's mistake: 400 with the
// parameter and the reason; the same search without it is answered.
TEST(ClientErrorsE2E, ANulByteInASearchTextIsABadRequestWithTheReason) {
    tarnwick::testing::DaemonHome home;
    tarnwick::testing::TestDaemon d(home);
    ASSERT_TRUE(d.port) << d.why();
    for (const char* route : {"/search", "/wiki/search", "/wiki/graph/query", "/context"}) {
        const std::string path = std::string(route) + "?q=a%00b";
        const auto r = tarnwick::testing::http_get_reply(*d.port, path, d.token);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 400) << path << ": " << r->body;
        const auto body = json::parse(r->body, nullptr, false);
        EXPECT_EQ(body.value("error", ""), "q must not hold a NUL character (%00)") << path << ": " << r->body;
        const auto ok = tarnwick::testing::http_get_reply(*d.port, std::string(route) + "?q=ab", d.token);
        ASSERT_TRUE(ok) << route;
        EXPECT_EQ(ok->status, 200) << route << ": " << ok->body;
    }
}

}  // namespace
