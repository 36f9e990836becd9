// End-to-end import: a running daemon takes a ChatGPT export, an Obsidian
// vault and a folder of exported meeting notes through POST /import, runs
// each in the background with its progress on GET /import/status, and the
// imported notes are then found by /search.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"
#include "testing/db_peek.h"
#include "testing/test_daemon.h"
#include "testing/search_reply.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {


void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(ImportE2E, ChatExportVaultAndMeetingNotesAreImportedAndSearchable) {
    tarnwick::testing::DaemonHome home;
    const fs::path src = home.tmp.path() / "exports";
    // A ChatGPT export: one conversation of two messages.
    json conv = {{"conversation_id", "c-1"}, {"title", "Trip planning"}, {"create_time", 1709287200},
                 {"current_node", "a"}};
    conv["mapping"] = {
        {"q", {{"parent", nullptr}, {"children", {"a"}},
               {"message", {{"author", {{"role", "user"}}}, {"content", {{"parts", {"Where is the zeppelin museum?"}}}}}}}},
        {"a", {{"parent", "q"}, {"children", json::array()},
               {"message", {{"author", {{"role", "assistant"}}}, {"content", {{"parts", {"In Friedrichshafen."}}}}}}}}};
    write(src / "chatgpt" / "conversations.json", json::array({conv}).dump());
    // An Obsidian vault.
    write(src / "Vault" / ".obsidian" / "app.json", "{}");
    write(src / "Vault" / "Garden" / "Tomatoes.md", "# Tomatoes\nThe heirloom marmalade tomatoes need staking.\n");
    // Exported meeting notes.
    write(src / "Granola export" / "sync.md",
          "---\ntitle: Quokka sync\ndate: 2024-05-06 14:30\nattendees: Ann, Bo\n---\nWe chose the quokka logo.\n"
          "## Transcript\nAnn: Hello\nBo: Hi there\n");

    const fs::path scene = home.tmp.path() / "scene.json";
    std::ofstream(scene) << R"({"processes": [], "windows": []})";
    tarnwick::testing::TestDaemon d(home, {{"TARNWICK_SIM_SCENE", scene.string()}});
    auto port = d.port;
    ASSERT_TRUE(port) << d.err() << home.logs();
    const auto token = home.token();

    auto post = [&](const json& body) {
        auto r = tarnwick::testing::http_post_reply(*port, "/import", token, body.dump());
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
        return r ? json::parse(r->body, nullptr, false) : json();
    };
    auto status = [&] {
        auto b = tarnwick::testing::http_get(*port, "/import/status", token);
        return b ? json::parse(*b, nullptr, false) : json();
    };
    EXPECT_EQ(status()["state"], "idle");
    auto missing = post({{"path", (src / "nothing").string() + " \n"}});
    EXPECT_EQ(missing["error"], "path does not exist: " + (src / "nothing").string());
    auto unknown = post({{"path", home.tmp.path().string()}});
    EXPECT_EQ(unknown["ok"], false);

    struct Case {
        fs::path path;
        const char* source;
        const char* display;
    } cases[] = {{src / "chatgpt" / "conversations.json", "chatgpt", "ChatGPT"},
                 {src / "Vault", "obsidian", "Obsidian"},
                 {src / "Granola export", "granola", "Granola"}};
    for (const auto& c : cases) {
        auto started = post({{"path", "  " + c.path.string()}});
        ASSERT_EQ(started["ok"], true) << started;
        EXPECT_EQ(started["source"], c.source);
        EXPECT_EQ(started["source_display"], c.display);
        EXPECT_EQ(started["dry_run"], false);
        json s;
        ASSERT_TRUE(tarnwick::testing::eventually([&] {
            s = status();
            return s["state"] == "done" || s["state"] == "failed";
        })) << s;
        ASSERT_EQ(s["state"], "done") << s;
        EXPECT_EQ(s["progress"], "done");
        EXPECT_EQ(s["source"], c.source);
        EXPECT_TRUE(s["finished_at"].is_number());
        EXPECT_EQ(s["report"]["source"], c.source);
        // The chat's turns were folded into its transcript at once.
        if (std::string(c.source) == "chatgpt") {
            EXPECT_EQ(s["report"]["transcripts"], 1) << s;
        }
    }
    EXPECT_EQ(status()["report"]["documents"], 1);
    EXPECT_EQ(status()["report"]["conversations"], 1);  // the meeting's transcript

    auto search = [&](const std::string& q) {
        auto body = tarnwick::testing::http_get(*port, "/search?q=" + q, token);
        return body && tarnwick::testing::search_reply_finds(*body, q);
    };
    EXPECT_TRUE(tarnwick::testing::eventually([&] { return search("marmalade"); })) << home.logs();
    EXPECT_TRUE(tarnwick::testing::eventually([&] { return search("quokka"); })) << home.logs();
    EXPECT_TRUE(tarnwick::testing::eventually([&] { return search("Friedrichshafen"); })) << home.logs();
    // Its two turns became one transcript snapshot (the folded turns, older
    // than chat memory keeps raw turns, are gone from the turn table).
    EXPECT_EQ(tarnwick::testing::first_text(home.database(),
                                            "SELECT COUNT(*) FROM snapshots WHERE url LIKE 'tarnwick://import/chatgpt/%'"),
              "1");
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0) << d.err();
}

}  // namespace
