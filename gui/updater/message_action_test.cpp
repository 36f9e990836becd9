#include "gui/updater/message_action.h"

#include <future>

#include <gtest/gtest.h>

namespace tarnwick::gui::updater {
namespace {

using nlohmann::json;

struct Rig {
    Mutex lock;
    CommandTable table;
    Result<Outcome> outcome = Outcome::UpToDate;
    std::function<void()> during_update;
    std::vector<std::string> posted, events;
    int runs = 0, restarts = 0;

    Rig() {
        MessageActionDeps d;
        d.update_lock = &lock;
        d.current_version = "0.1.69";
        d.run_update = [this]() -> Result<Outcome> {
            ++runs;
            if (during_update) during_update();
            return outcome;
        };
        d.installed = [this] { ++restarts; };
        d.post_message = [this](const std::string& text) { posted.push_back(text); };
        d.record_event = [this](const std::string& n, const json& p) { events.push_back(n + " " + p.dump()); };
        register_message_action(table, std::move(d));
    }
    Result<json> run(const json& action) {
        CommandContext c{"run_message_action", "settings", nullptr};
        return (*table.find("run_message_action"))({{"action", action}}, c);
    }
};

TEST(MessageAction, OnlyTheInstallActionIsAccepted) {
    struct Case {
        json action;
        bool ok;
    };
    const Case cases[] = {
        {"install_update", true},
        {json{{"install_update", nullptr}}, true},
        {"tutorial", false},
        {"page", false},
        {json{{"install_update", 1}}, false},
        {json{{"install_update", nullptr}, {"page", nullptr}}, false},
        {json::array({"install_update"}), false},
        {3, false},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto r = rig.run(c.action);
        EXPECT_EQ(r.has_value(), c.ok) << c.action;
        if (!c.ok) {
            EXPECT_TRUE(r.error().message().starts_with("invalid args `action` for command `run_message_action`: "))
                << r.error().message();
            EXPECT_EQ(rig.runs, 0) << c.action;
        }
    }
    EXPECT_NE(decode_message_action("tutorial").error().message().find("`tutorial`, expected `install_update`"),
              std::string::npos);
}

TEST(MessageAction, EachOutcomeIsToldOrCarriedOut) {
    struct Case {
        const char* name;
        Result<Outcome> outcome;
        std::vector<std::string> posted;
        int restarts;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"up to date", Outcome::UpToDate, {kAlreadyUpToDate}, 0, std::nullopt},
        {"managed", Outcome::ManagedOff, {kManagedUpdates}, 0, std::nullopt},
        {"installed", Outcome::Installed, {}, 1, std::nullopt},
        {"not configured", Outcome::NotConfigured, {}, 0, "no update server is configured on this computer"},
        {"failed", fail("signature check failed"), {}, 0, "signature check failed"},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.outcome = c.outcome;
        auto r = rig.run("install_update");
        EXPECT_EQ(rig.posted, c.posted) << c.name;
        EXPECT_EQ(rig.restarts, c.restarts) << c.name;
        EXPECT_EQ(rig.events, std::vector<std::string>{R"(update_install_requested {"current_version":"0.1.69"})"})
            << c.name;
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), *c.error) << c.name;
        } else {
            EXPECT_EQ(r.value(), nullptr) << c.name;
        }
    }
}

TEST(MessageAction, ASecondRequestDuringAnUpdateIsRefused) {
    Rig rig;
    Result<json> second = json(nullptr);
    rig.during_update = [&] {
        second = std::async(std::launch::async, [&] { return rig.run("install_update"); }).get();
    };
    EXPECT_TRUE(rig.run("install_update"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), kUpdateInProgress);
    EXPECT_EQ(rig.runs, 1);
}

}  // namespace
}  // namespace tarnwick::gui::updater
