// The registration routes through the daemon's real route table, and the
// boot task on the server's serving signal, in a temporary home.
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <utility>  // the Asio headers of this Boost use std::exchange without it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "base/log.h"
#include "daemon/registration/routes.h"
#include "daemon/registration/boot_task.h"
#include "daemon/registration/json_entries.h"
#include "daemon/server/clients.h"
#include "daemon/server/routes.h"
#include "daemon/server/serving.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_routes.h"

namespace tarnwick::registration {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work) {
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    io.restart();
    io.run();
    return done.get();
}

class RoutesHome : public ::testing::Test {
protected:
    RoutesHome() {
        env_.set("HOME", (dir_.path() / "home").string());
        env_.set("XDG_DATA_HOME", (dir_.path() / "roaming").string());
        env_.set("XDG_STATE_HOME", (dir_.path() / "local").string());
        fs::create_directories(home());
        table_ = std::make_unique<server::RouteTable>();
        EXPECT_TRUE(server::register_mcp_client_routes(*table_));
        EXPECT_TRUE(register_routes(*table_));
        log::set_event_hook(log::Level::info, [this](log::Level, std::string_view target, std::string_view m) {
            if (target != "tarnwick_d::mcp::registration") return;
            std::lock_guard lock(mu_);
            lines_.emplace_back(m);
        });
    }
    ~RoutesHome() override { log::set_event_hook(log::Level::info, nullptr); }
    fs::path home() const { return dir_.path() / "home"; }

    server::RouteResult post(std::string_view path, std::string_view body) {
        return testing::route_post(*table_, path, body, ctx_);
    }
    server::RouteResult get(std::string_view path) { return testing::route_get(*table_, path, {}, ctx_); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }

    testing::TempDir dir_;
    testing::ScopedEnv env_;
    asio::io_context io_;
    BlockingPool pool_{2};
    server::RouteContext ctx_{nullptr, nullptr, false, &pool_};
    std::unique_ptr<server::RouteTable> table_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST_F(RoutesHome, ClientsListAndTheSwitch) {
    // Cursor holds our entry and another server.
    const fs::path cursor = home() / ".cursor" / "mcp.json";
    fs::create_directories(cursor.parent_path());
    std::ofstream(cursor) << R"({"mcpServers":{"other":{"command":"o"},"tarnwick":{"command":"/x/tarnwick-mcp"}}})";

    auto listed = get("/mcp/clients");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->dump(), R"({"clients":[{"display":"Cursor","id":"cursor","registered":true}],"enabled":true})");

    auto off = post("/mcp/registration", R"({"enabled":false})");
    ASSERT_TRUE(off) << off.error().message;
    EXPECT_EQ(off->dump(), R"({"enabled":false,"ok":true})");
    EXPECT_TRUE(fs::exists(home() / ".tarnwick" / ".mcp-disabled"));
    EXPECT_EQ(json::parse(std::ifstream(cursor)), json({{"mcpServers", {{"other", {{"command", "o"}}}}}}));
    EXPECT_EQ(get("/mcp/clients")->dump(),
              R"({"clients":[{"display":"Cursor","id":"cursor","registered":false}],"enabled":false})");

    // An empty body switches registration on; no one is signed in here, so
    // the run stops at that gate and the route still succeeds.
    auto on = post("/mcp/registration", "{}");
    ASSERT_TRUE(on) << on.error().message;
    EXPECT_EQ(on->dump(), R"({"enabled":true,"ok":true})");
    EXPECT_FALSE(fs::exists(home() / ".tarnwick" / ".mcp-disabled"));
    EXPECT_EQ(get("/mcp/clients")->at("enabled"), true);

    auto reg = post("/mcp/register", R"({"this body":"is not read"})");
    ASSERT_TRUE(reg) << reg.error().message;
    EXPECT_EQ(reg->dump(), R"({"ok":true})");
    const auto seen = lines();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Not signed in — MCP registration deferred until sign-in"), 2);
}

TEST_F(RoutesHome, SwitchErrorsBecomeErrorReplies) {
    for (const char* body : {R"({"enabled":"yes"})", R"({"enabled":null})", "[1]", "{"}) {
        auto r = post("/mcp/registration", body);
        ASSERT_FALSE(r) << body;
        EXPECT_TRUE(r.error().message.starts_with("invalid body: ")) << r.error().message;
    }
    EXPECT_FALSE(fs::exists(home() / ".tarnwick"));

    // A client file that still names us but cannot be parsed: the switch
    // reports it, and the opt-out is written all the same.
    const fs::path gemini = home() / ".gemini" / "settings.json";
    fs::create_directories(gemini.parent_path());
    std::ofstream(gemini) << "{ // mine\n \"mcpServers\": {\"tarnwick\": {}} }";
    auto r = post("/mcp/registration", R"({"enabled":false})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 500);
    EXPECT_EQ(r.error().message, "tarnwick may still be registered in: Gemini CLI (" + gemini.string() +
                                     " is not plain JSON (comments?) and still contains a tarnwick entry — remove it manually)");
    EXPECT_TRUE(fs::exists(home() / ".tarnwick" / ".mcp-disabled"));
}

TEST_F(RoutesHome, BootTaskWaitsForTheServerAndSkipsWhenItNeverServes) {
    {
        auto serving = server::ServingSignal::create();
        serving->drop();
        serving->fire();  // too late: the first settles it
        EXPECT_TRUE(run_on(io_, run_at_boot(serving, &pool_)));
        EXPECT_EQ(lines(), std::vector<std::string>{"MCP server never started serving — client registration skipped this boot"});
    }
    {
        // Fired while the task already waits.
        auto serving = server::ServingSignal::create();
        auto done = asio::co_spawn(io_, run_at_boot(serving, &pool_), asio::use_future);
        io_.restart();
        io_.poll();
        serving->fire();
        io_.run();
        EXPECT_TRUE(done.get());
        const auto seen = lines();
        // A development build (this test's) only tidies what an earlier
        // version left; an installed one also registers.
        if (is_installed_build(current_exe())) {
            ASSERT_EQ(seen.size(), 3u);
            EXPECT_TRUE(seen[1].starts_with("Not signed in") || seen[1].starts_with("Cannot locate tarnwick-mcp"))
                << seen[1];
        } else {
            ASSERT_EQ(seen.size(), 2u);
        }
        EXPECT_TRUE(seen.back().starts_with("MCP client registration finished off the boot path elapsed_ms="))
            << seen.back();
    }
    {
        // A signal that goes away unsettled counts as dropped.
        std::optional<bool> got;
        {
            auto serving = server::ServingSignal::create();
            serving->add_waiter([&](bool v) { got = v; });
        }
        EXPECT_EQ(got, false);
    }
}

}  // namespace
}  // namespace tarnwick::registration
