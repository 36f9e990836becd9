#include "gui/sidecar/failure_report.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::sidecar {
namespace {

TEST(FailureReports, ExceptionEventShape) {
    auto p = exception_properties("daemon_down", "daemon down: DaemonDown", {{"message", "old"}, {"state", "x"}});
    EXPECT_EQ(p["message"], "daemon down: DaemonDown");
    EXPECT_EQ(p["state"], "x");
    EXPECT_EQ(p["$exception_type"], "daemon_down");
    EXPECT_EQ(p["$exception_list"][0]["mechanism"]["handled"], true);
    EXPECT_EQ(p["$exception_list"][0]["mechanism"]["synthetic"], false);
    EXPECT_EQ(exception_properties("k", "m", nullptr).size(), 4u);

    std::vector<std::pair<std::string, nlohmann::json>> sent;
    failure_reporter([&](const std::string& e, const nlohmann::json& j) { sent.emplace_back(e, j); })(
        "mcp_port_stuck", "port 3333 held by another program; no free fallback");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "$exception");
    EXPECT_EQ(sent[0].second["message"], "daemon supervisor: mcp_port_stuck");
    EXPECT_EQ(sent[0].second["detail"], "port 3333 held by another program; no free fallback");
}

}  // namespace
}  // namespace tarnwick::gui::sidecar
