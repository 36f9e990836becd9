#include "gui/handlers/import_commands.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/account/api_token.h"
#include "core/settings/config.h"
#include "gui/handlers/test_host.h"
#include "testing/fake_daemon.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "gui/client/test_clients.h"

namespace tarnwick::gui::handlers {
namespace {

using nlohmann::json;
using tarnwick::testing::DaemonReply;
using tarnwick::testing::DaemonRequest;
using tarnwick::testing::FakeDaemon;
using namespace std::chrono_literals;

struct ImportCommandsRig {
    tarnwick::testing::TempDir tmp;
    tarnwick::testing::ScopedEnv env;
    FakeDaemon daemon;
    CommandTable table;
    // A clock that moves only when the command pauses.
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<bool> picks;
    std::optional<std::string> chosen;

    explicit ImportCommandsRig(std::chrono::seconds follow_for = 1800s) {
        env.set("HOME", tmp.path().string());
        for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) env.set(v, std::nullopt);
        std::filesystem::create_directories(tmp.path() / ".tarnwick");
        (void)api_token::load_or_create();  // the daemon's token, as the daemon writes it
        (void)config::update([p = daemon.port()](config::Config& c) { c.mcp_port = p; });
        ImportCommandDeps d;
        d.daemon.daemons = client::test::daemon_clients();
        d.pick_path = [this](bool directory) {
            picks.push_back(directory);
            return chosen;
        };
        d.follow_for = follow_for;
        d.now = [this] { return clock; };
        d.sleep = [this](std::chrono::milliseconds ms) {
            pauses.push_back(ms);
            clock += ms;
        };
        register_import_commands(table, std::move(d));
    }
    Result<json> run(const std::string& name, const json& args = json::object()) {
        return test::call(table, name, args, nullptr);
    }
    // Answers the status reads in turn, the last one from then on.
    void statuses(std::vector<std::string> bodies) {
        auto n = std::make_shared<std::atomic<std::size_t>>(0);
        daemon.on("/import/status", [n, bodies](const DaemonRequest&) {
            const std::size_t i = std::min(n->fetch_add(1), bodies.size() - 1);
            return DaemonReply{200, bodies[i]};
        });
    }
};

TEST(ImportCommands, AnAcceptedImportIsFollowedToItsEnd) {
    ImportCommandsRig rig;
    rig.daemon.on("/import", DaemonReply{200, R"({"ok":true})"});
    rig.statuses({R"({"state":"running"})", R"({"state":"running","done":3})", R"({"state":"done","imported":7})"});
    auto r = rig.run("import_data", {{"path", "/home/ann/chats.zip"}, {"dryRun", true}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, json({{"state", "done"}, {"imported", 7}}));
    EXPECT_EQ(rig.pauses, std::vector<std::chrono::milliseconds>(3, 600ms)) << "a pause before every status read";
    auto posted = rig.daemon.requests_to("/import");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(json::parse(posted[0].body), json({{"path", "/home/ann/chats.zip"}, {"dry_run", true}}));

    // A failed import is an answer too.
    rig.statuses({R"({"state":"failed","error":"not a chat export"})"});
    EXPECT_EQ(rig.run("import_data", {{"path", "/x"}, {"dryRun", false}}).value()["state"], "failed");
}

TEST(ImportCommands, ARefusalIsAnsweredAtOnce) {
    for (const char* body : {R"({"ok":false,"error":"an import is already running"})", R"({"queued":1})", "[1]"}) {
        ImportCommandsRig rig;
        rig.daemon.on("/import", DaemonReply{200, body});
        EXPECT_EQ(rig.run("import_data", {{"path", "/x"}, {"dryRun", false}}).value(), json::parse(body)) << body;
        EXPECT_TRUE(rig.pauses.empty()) << body;
        EXPECT_TRUE(rig.daemon.requests_to("/import/status").empty()) << body;
    }
}

TEST(ImportCommands, FollowingEndsAtTheDeadlineOrAFailedRead) {
    ImportCommandsRig rig(6s);
    rig.daemon.on("/import", DaemonReply{200, R"({"ok":true})"});
    // Without a final state (no state, a number) the command follows until its deadline.
    rig.statuses({R"({})", R"({"state":3})", R"({"state":"running"})"});
    auto r = rig.run("import_data", {{"path", "/x"}, {"dryRun", false}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kImportTooLong);
    EXPECT_EQ(rig.pauses.size(), 11u) << "6 s of 600 ms pauses, then one read past the deadline";

    ImportCommandsRig broken;
    broken.daemon.on("/import", DaemonReply{200, R"({"ok":true})"});
    broken.daemon.on("/import/status", DaemonReply{500, R"({"error":"status table locked"})"});
    auto e = broken.run("import_data", {{"path", "/x"}, {"dryRun", false}});
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().message().find("status table locked"), std::string::npos) << e.error().message();
}

TEST(ImportCommands, ArgumentsAreCheckedBeforeAnythingIsSent) {
    ImportCommandsRig rig;
    auto r = rig.run("import_data", {{"path", "/x"}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("missing required key dryRun"), std::string::npos) << r.error().message();
    EXPECT_TRUE(rig.daemon.requests_to("/import").empty());
    EXPECT_FALSE(rig.run("import_pick_path"));
    EXPECT_TRUE(rig.picks.empty());
}

TEST(ImportCommands, ThePickerAndTheStatusPassThrough) {
    ImportCommandsRig rig;
    EXPECT_EQ(rig.run("import_pick_path", {{"directory", true}}).value(), nullptr) << "cancelled";
    rig.chosen = "/home/ann/notes";
    EXPECT_EQ(rig.run("import_pick_path", {{"directory", false}}).value(), "/home/ann/notes");
    EXPECT_EQ(rig.picks, (std::vector<bool>{true, false}));

    rig.daemon.on("/import/status", DaemonReply{200, R"({"state":"idle"})"});
    EXPECT_EQ(rig.run("import_status").value(), json({{"state", "idle"}}));
}

}  // namespace
}  // namespace tarnwick::gui::handlers
