#include "gui/handlers/data_reset.h"

#include <fstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "gui/handlers/test_host.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::handlers {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// The three folders the reset touches and a record of the steps it took.
struct ResetFixture {
    testing::TempDir dir;
    fs::path home = dir.path() / "home";      // identity, marker, succession spool
    fs::path db_dir = dir.path() / "db";      // the database and its chats
    fs::path app_data = dir.path() / "appdata";
    std::vector<std::string> steps;
    bool spool_at_reset = false;
    test::RecordingHost host;
    // Whether the chats folder was already gone when the wipe event went out.
    std::optional<bool> chats_gone_at_event;

    struct WatchingHost : test::RecordingHost {
        ResetFixture* f = nullptr;
        void emit(const std::string& event, const nlohmann::json& payload,
                  const std::optional<std::string>& target) override {
            if (event == "tarnwick:chat-history-wiped") f->chats_gone_at_event = !fs::exists(f->db_dir / "chats");
            test::RecordingHost::emit(event, payload, target);
        }
    } watching;

    ResetFixture() {
        watching.f = this;
        fs::create_directories(home);
        fs::create_directories(db_dir);
        fs::create_directories(app_data);
    }

    DataResetDeps deps() {
        DataResetDeps d;
        d.settings = [this]() -> Result<config::Config> {
            auto c = config::Config::defaults();
            c.identity_path = home / "identity.txt";
            c.db_path = db_dir / "tarnwick.db";
            c.log_dir = db_dir / "logs";
            return c;
        };
        d.app_data = [this] { return app_data; };
        d.wipe_sign_in = [this] { steps.push_back("sign-in"); };
        d.reopen_consent = [this] { steps.push_back("consent"); };
        d.restart_daemon = [this] { steps.push_back("restart"); };
        d.refresh = [this] { steps.push_back("refresh"); };
        d.reset_successions = [this] {
            steps.push_back("successions");
            spool_at_reset = fs::exists(home / "pending-succession.json");
        };
        d.reload_onboarding = [this] { steps.push_back("onboarding"); };
        d.wait_for_erase = [this](const fs::path& marker) {
            steps.push_back("wait");
            return !fs::exists(marker);
        };
        return d;
    }
};

TEST(DataReset, RemovesEveryStoreThenRestartsTheDaemon) {
    ResetFixture f;
    touch(f.db_dir / "chats" / "thread-1.json");
    touch(f.db_dir / "chats" / "nested" / "thread-2.json");
    touch(f.app_data / "aquarium-notes.json");
    touch(f.home / "pending-succession.json");
    touch(f.home / "pending-succession.json.tmp");
    touch(f.home / "pending-succession.recovery-1.json");
    touch(f.home / "pending-succession.recovery-2.json");
    touch(f.home / "identity.txt");  // the daemon's to erase, not this command's
    touch(f.db_dir / "tarnwick.db");
    touch(f.db_dir / "logs" / "bug-reports" / "report-1.json");  // holds captured text
    touch(f.db_dir / "logs" / "tarnwick.log.2026-01-01");

    CommandTable table;
    register_data_reset(table, f.deps());
    CommandContext ctx{"delete_all_data", "settings", &f.watching};
    auto r = (*table.find("delete_all_data"))(nlohmann::json::object(), ctx);
    ASSERT_TRUE(r) << r.error().message();
    // The daemon of this test never erases: the page is told it is not seen done.
    EXPECT_EQ(*r, (nlohmann::json{{"erased", false}}));
    // Capture is held until the consent is given again.
    EXPECT_EQ(read_file(f.home / "capture-pause.json").value_or(""), "\"indefinite\"");
    auto cfg = *f.deps().settings();
    EXPECT_TRUE(fs::exists(capture_hold_marker(cfg)));
    EXPECT_TRUE(release_capture_hold(cfg));
    EXPECT_FALSE(release_capture_hold(cfg));
    EXPECT_FALSE(fs::exists(f.db_dir / "logs" / "bug-reports"));
    EXPECT_TRUE(fs::exists(f.db_dir / "logs" / "tarnwick.log.2026-01-01"));

    EXPECT_TRUE(fs::exists(f.home / ".reset-pending"));
    EXPECT_EQ(fs::file_size(f.home / ".reset-pending"), 0u);
    for (const auto& gone : {f.db_dir / "chats", f.app_data / "aquarium-notes.json",
                             f.home / "pending-succession.json", f.home / "pending-succession.json.tmp",
                             f.home / "pending-succession.recovery-1.json",
                             f.home / "pending-succession.recovery-2.json"})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_TRUE(fs::exists(f.home / "identity.txt"));
    EXPECT_TRUE(fs::exists(f.db_dir / "tarnwick.db"));
    ASSERT_EQ(f.watching.events.size(), 1u);
    EXPECT_EQ(f.watching.events[0].first, "tarnwick:chat-history-wiped");
    ASSERT_TRUE(f.chats_gone_at_event.has_value());
    EXPECT_TRUE(*f.chats_gone_at_event);  // sent only after the removal
    EXPECT_EQ(f.steps,
              (std::vector<std::string>{"successions", "sign-in", "consent", "restart", "wait", "refresh", "onboarding"}));
    // The series left memory before their spool file went, so no write they queued brings it back.
    EXPECT_TRUE(f.spool_at_reset);
}

// The wait for the daemon's erase ends once the marker is gone, and says
// no when it is still there at the end of the patience or the program is
// stopping.
TEST(DataReset, TheWaitForTheEraseEndsWhenTheMarkerGoes) {
    testing::TempDir dir;
    const auto marker = dir.path() / ".erase-on-start";
    std::stop_source running;
    EXPECT_TRUE(wait_for_marker_removed(marker, running.get_token(), std::chrono::milliseconds(0)));
    touch(marker);
    EXPECT_FALSE(wait_for_marker_removed(marker, running.get_token(), std::chrono::milliseconds(0)));
    std::stop_source stopping;
    stopping.request_stop();
    EXPECT_FALSE(wait_for_marker_removed(marker, stopping.get_token(), std::chrono::hours(1)));
    EXPECT_TRUE(fs::exists(marker));
    std::thread daemon([&] { fs::remove(marker); });  // the daemon erases meanwhile
    EXPECT_TRUE(wait_for_marker_removed(marker, running.get_token(), std::chrono::hours(1)));
    daemon.join();
}

TEST(DataReset, NothingToRemoveStillSucceedsAndTellsThePages) {
    ResetFixture f;
    ASSERT_TRUE(delete_all_data(f.deps(), &f.watching));
    EXPECT_TRUE(fs::exists(f.home / ".reset-pending"));
    ASSERT_EQ(f.watching.events.size(), 1u);
    EXPECT_EQ(f.steps, (std::vector<std::string>{"successions", "sign-in", "consent", "restart", "wait", "refresh",
                                                 "onboarding"}));
    // A daemon that erased (the marker gone) is reported done.
    auto d = f.deps();
    d.restart_daemon = [&] { fs::remove(f.home / ".reset-pending"); };
    auto r = delete_all_data(d, &f.watching);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
}

TEST(DataReset, AMarkerThatCannotBeWrittenChangesNothing) {
    ResetFixture f;
    touch(f.db_dir / "chats" / "thread-1.json");
    touch(f.app_data / "aquarium-notes.json");
    // The home "folder" is a file: no marker can be written into it.
    touch(f.dir.path() / "blocker");
    auto d = f.deps();
    d.settings = [&]() -> Result<config::Config> {
        auto c = config::Config::defaults();
        c.identity_path = f.dir.path() / "blocker" / "identity.txt";
        c.db_path = f.db_dir / "tarnwick.db";
        c.log_dir = f.db_dir / "logs";
        return c;
    };
    auto r = delete_all_data(d, &f.watching);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().empty());
    EXPECT_TRUE(fs::exists(f.db_dir / "chats" / "thread-1.json"));
    EXPECT_TRUE(fs::exists(f.app_data / "aquarium-notes.json"));
    EXPECT_TRUE(f.steps.empty());
    EXPECT_TRUE(f.watching.events.empty());
}

TEST(DataReset, UnreadableSettingsAndMissingHomeFail) {
    ResetFixture f;
    auto d = f.deps();
    d.settings = []() -> Result<config::Config> { return fail("config.toml: expected a table"); };
    auto r = delete_all_data(d, &f.watching);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "config.toml: expected a table");
    d.settings = []() -> Result<config::Config> {
        auto c = config::Config::defaults();
        c.identity_path = "identity.txt";
        return c;
    };
    r = delete_all_data(d, &f.watching);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "could not determine tarnwick home dir");
    EXPECT_TRUE(f.steps.empty());
}

}  // namespace
}  // namespace tarnwick::gui::handlers
