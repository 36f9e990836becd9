#include "gui/bug_report/send.h"

#include <gtest/gtest.h>

#include <set>

#include "base/fs.h"
#include "base/unicode.h"
#include "core/desktop/withheld.h"
#include "gui/bug_report/report.h"
#include "gui/commands/args.h"
#include "testing/fake_support_service.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::bug_report {
namespace {

namespace fs = std::filesystem;
using testing::FakeSupportService;

const std::string kSendPrompt = "You are the companion. Keep replies short.";

diag::LlmTrace send_test_trace(std::uint64_t id, std::optional<std::string> kind) {
    diag::LlmTrace t;
    t.id = id;
    t.usage_kind = std::move(kind);
    t.completed = true;
    t.messages = {{"system", kSendPrompt, {}, std::nullopt, false}, {"user", "rewrite this", {}, std::nullopt, false}};
    t.response = "done";
    return t;
}

// A program without a daemon, with one recent call and one inline round
// (also in the general ring), its saved copies under a temporary folder and
// the support inbox on a fake service.
struct SendFixture {
    testing::TempDir home;
    FakeSupportService service;
    bool settings_readable = true;
    bool support_configured = true;
    CommandTable table;

    SendFixture() {
        SendDeps d;
        d.sources.settings = [this]() -> Result<config::Config> {
            if (!settings_readable) return fail("config.toml: expected a value");
            config::Config c = config::Config::defaults();
            c.log_dir = home.path() / "logs";
            return c;
        };
        d.sources.daemon_client = [](std::uint16_t) -> client::ClientResult<client::McpClient> {
            return std::unexpected(client::ClientError::plain("no daemon in this test"));
        };
        d.sources.load_session = [] { return std::nullopt; };
        d.sources.app_data = [this] { return home.path() / "app"; };
        d.sources.distinct_id = [] { return std::string("anon-7"); };
        d.sources.recent_traces = [] { return std::vector{send_test_trace(1, std::nullopt), send_test_trace(2, "inline")}; };
        d.sources.inline_traces = [] { return std::vector{send_test_trace(2, "inline")}; };
        d.last = std::make_shared<LastCollected>();
        d.peer = [this] {
            support::Peer p;
            if (support_configured) p.settings = support::Settings{service.base_url(), "key", ""};
            p.distinct_id = "anon-7";
            p.identity_dir = home.path();
            p.pacing.sleep = [](std::chrono::milliseconds) {};
            return p;
        };
        register_bug_report_commands(table, std::move(d));
    }

    Result<json> run(const std::string& name, const json& args) {
        CommandContext ctx{name, "settings", nullptr};
        return (*table.find(name))(args, ctx);
    }
    fs::path saved() const { return home.path() / "logs" / "bug-reports"; }
    // The report as the inbox received it: its parts put back together.
    json delivered_report() const {
        std::string text;
        for (const auto& m : service.messages()) {
            const std::string message = json::parse(m.body)["message"];
            if (message.starts_with("[diagnostics ")) text += message.substr(message.find('\n') + 1);
        }
        return json::parse(text);
    }
};

TEST(BugReportSend, PreviewedReportIsSentInFullAndKeptWithheld) {
    SendFixture f;
    auto first = f.run("bug_report_collect", {{"description", "first"}, {"source", "tray"}});
    ASSERT_TRUE(first);
    auto preview = f.run("bug_report_collect",
                         {{"description", "  It froze; password=hunter22 \n"}, {"source", "settings"},
                          {"context", {{"route", "/settings"}}}});
    ASSERT_TRUE(preview) << preview.error().to_string();
    const std::string id = (*preview)["report_id"];
    const json shown = json::parse((*preview)["preview"].get<std::string>());
    EXPECT_EQ(shown["description"], "It froze; password=[redacted]");
    EXPECT_EQ(shown["client"], (json{{"route", "/settings"}}));
    EXPECT_EQ(shown["inline_rewrites"]["traces"][0]["messages"][0]["content"], withheld::withheld_instructions_marker(kSendPrompt));
    EXPECT_EQ(shown["app"]["llm_traces"].size(), 1u);  // the inline round is not listed twice
    EXPECT_EQ((*preview)["summary"]["source"], "settings");
    EXPECT_EQ((*preview)["summary"]["daemon_reachable"], "unknown");

    auto sent = f.run("bug_report_send", {{"reportId", id}, {"description", " "}, {"source", "ignored"}});
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_EQ((*sent)["report_id"], id);
    EXPECT_EQ((*sent)["sent"], true);
    EXPECT_TRUE((*sent)["error"].is_null());
    EXPECT_EQ((*sent)["ticket_id"], "ticket-1");
    EXPECT_EQ((*sent)["messages"], (*sent)["expected_messages"]);
    EXPECT_EQ((*sent)["saved_path"], (f.saved() / (id + ".json")).string());

    // The inbox holds the full report; the local copy withholds the prompt.
    const json full = f.delivered_report();
    EXPECT_EQ(full["report_id"], id);
    EXPECT_EQ(full["description"], "It froze; password=[redacted]");
    EXPECT_EQ(full["source"], "settings");
    EXPECT_EQ(full["inline_rewrites"]["traces"][0]["messages"][0]["content"], kSendPrompt);
    EXPECT_EQ((*sent)["bytes"], full.dump().size());
    const std::string kept = *try_read_file(f.saved() / (id + ".json"));
    EXPECT_EQ(kept.find(kSendPrompt), std::string::npos);
    EXPECT_EQ(json::parse(kept), withheld_copy(full));
    const json opening = json::parse(f.service.messages().at(0).body);
    EXPECT_TRUE(opening["message"].get<std::string>().starts_with("It froze; password=[redacted]\n\n--- Tarnwick diagnostics ---\nReport: " + id));

    // The slot is empty now, and the first preview was replaced: both ids
    // collect afresh under new ids.
    for (const json& reused : {json(id), (*first)["report_id"]}) {
        auto again = f.run("bug_report_send", {{"reportId", reused}});
        ASSERT_TRUE(again);
        EXPECT_NE((*again)["report_id"], reused);
    }
}

TEST(BugReportSend, FailuresAreAnswersNotErrors) {
    struct Row {
        const char* name;
        bool settings_readable, configured;
        std::string config_reply;
        bool sent;
        std::string error;
        bool saved;
    } rows[] = {
        {"disabled project", true, true, R"({"conversations":{"enabled":false}})", false,
         "PostHog Support is disabled for this project", true},
        {"no support address", true, false, "", false,
         "Sending reports needs a support service, and none is set up on this computer (the analytics address and project key in config.toml)", true},
        {"settings unreadable", false, true, R"({"conversations":{"enabled":true,"token":"t"}})", true, "", false},
    };
    for (const auto& r : rows) {
        SendFixture f;
        f.settings_readable = r.settings_readable;
        f.support_configured = r.configured;
        if (!r.config_reply.empty()) f.service.set_config({200, r.config_reply, {}});
        auto out = f.run("bug_report_send", {{"description", std::string(5000, 'd')}, {"context", nullptr}});
        ASSERT_TRUE(out) << r.name;
        EXPECT_EQ((*out)["sent"], r.sent) << r.name;
        EXPECT_EQ((*out)["saved_path"].is_string(), r.saved) << r.name;
        if (r.sent) {
            EXPECT_EQ(f.delivered_report()["description"], std::string(4000, 'd') + "\xE2\x80\xA6") << r.name;
            EXPECT_TRUE(f.delivered_report()["client"].is_null()) << r.name;
            EXPECT_EQ(f.delivered_report()["daemon"]["error"].get<std::string>().substr(0, 13), "config load: ");
            continue;
        }
        EXPECT_EQ((*out)["error"], r.error) << r.name;
        EXPECT_EQ((*out)["messages"], 0) << r.name;
        EXPECT_TRUE((*out)["ticket_id"].is_null()) << r.name;
        EXPECT_GE((*out)["expected_messages"].get<int>(), 2) << r.name;
    }
}

TEST(BugReportSend, ArgumentsOfTheWrongTypeAreRefused) {
    SendFixture f;
    for (const char* command : {"bug_report_collect", "bug_report_send"}) {
        auto out = f.run(command, {{"source", 5}});
        ASSERT_FALSE(out) << command;
        EXPECT_EQ(out.error().to_string(), args::type_error(command, "source", json(5), "a string")) << command;
    }
    EXPECT_TRUE(f.service.requests().empty());
}

TEST(BugReportParts, JsonTextIsCutByCharacters) {
    struct Row {
        std::string text;
        std::vector<std::size_t> sizes;  // in characters
        bool cut_short;
    } rows[] = {
        {std::string(18801, 'a'), {9400, 9400, 1}, false},
        {std::string(9400, 'a'), {9400}, false},
        {std::string(9399, 'a') + "\xC3\xA9" + "b", {9400, 1}, false},
        {std::string(64 * 9400 + 5, 'a'), std::vector<std::size_t>(64, 9400), true},
        {"", {}, false},
    };
    for (const auto& r : rows) {
        const Parts p = split_parts(r.text);
        std::vector<std::size_t> sizes;
        for (const auto& t : p.texts) sizes.push_back(text::char_count(t));
        EXPECT_EQ(sizes, r.sizes);
        EXPECT_EQ(p.cut_short, r.cut_short);
    }
}

TEST(BugReportSavedCopies, PruningKeepsNineteenRecentCopies) {
    testing::TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    auto make = [&](const std::string& name, fs::file_time_type::duration age) {
        ASSERT_TRUE(write_file_atomic(dir.path() / name, "{}"));
        fs::last_write_time(dir.path() / name, now - age);
    };
    for (int i = 0; i < 3; ++i) make("old-" + std::to_string(i) + ".json", std::chrono::hours(24 * 8));
    for (int i = 0; i < 22; ++i) make("r-" + std::to_string(100 + i) + ".json", std::chrono::minutes(30 - i));
    make("future.json", -std::chrono::hours(1));
    make("notes.txt", std::chrono::hours(24 * 30));
    make(".json", std::chrono::hours(24 * 30));

    prune_saved_reports(dir.path());
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
    std::set<std::string> want{"notes.txt", ".json", "future.json"};
    for (int i = 4; i < 22; ++i) want.insert("r-" + std::to_string(100 + i) + ".json");
    ASSERT_EQ(want.size(), 21u);  // 19 copies and two files that are not copies
    EXPECT_EQ(left, want);
}

TEST(BugReportSavedCopies, AtStartOlderCopiesAreBroughtIntoTheWithheldFormKeepingTheirAge) {
    testing::TempDir home;
    const fs::path dir = home.path() / "logs" / "bug-reports";
    const json old_copy{{"app", {{"llm_traces", json::array({{{"messages", json::array({{{"role", "system"}, {"content", kSendPrompt}}})}}})}}}};
    ASSERT_TRUE(write_file_atomic(dir / "old.json", old_copy.dump()));
    ASSERT_TRUE(write_file_atomic(dir / "broken.json", "{not json"));
    const auto now = fs::file_time_type::clock::now();
    const auto made = now - std::chrono::hours(30);
    fs::last_write_time(dir / "old.json", made);
    // 22 recent copies already in the withheld form: the start keeps the 20 newest.
    for (int i = 0; i < 22; ++i) {
        const fs::path p = dir / ("r-" + std::to_string(100 + i) + ".json");
        ASSERT_TRUE(write_file_atomic(p, withheld_copy(old_copy).dump()));
        fs::last_write_time(p, now - std::chrono::minutes(30 - i));
    }
    const auto settings = [&]() -> Result<config::Config> {
        auto c = config::Config::defaults();
        c.log_dir = home.path() / "logs";
        return c;
    };
    upkeep_local_copies(settings);
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(dir)) left += e.path().extension() == ".json";
    EXPECT_EQ(left, 20u);
    EXPECT_FALSE(fs::exists(dir / "old.json")) << "the oldest copies beyond twenty go first";

    // Once fewer copies are left, an older one is rewritten and keeps its time.
    for (int i = 0; i < 22; ++i) fs::remove(dir / ("r-" + std::to_string(100 + i) + ".json"));
    ASSERT_TRUE(write_file_atomic(dir / "old.json", old_copy.dump()));
    fs::last_write_time(dir / "old.json", made);
    upkeep_local_copies(settings);
    EXPECT_EQ(json::parse(*try_read_file(dir / "old.json")), withheld_copy(old_copy));
    EXPECT_NE(try_read_file(dir / "old.json")->find("\n  \"app\": {"), std::string::npos) << "two-space indentation";
    EXPECT_EQ(fs::last_write_time(dir / "old.json"), made);
    EXPECT_EQ(*try_read_file(dir / "broken.json"), "{not json");

    // A folder that is not there, or is a file, is left alone.
    testing::TempDir other;
    ASSERT_TRUE(write_file_atomic(other.path() / "logs" / "bug-reports", "x"));
    upkeep_local_copies([&]() -> Result<config::Config> {
        auto c = config::Config::defaults();
        c.log_dir = other.path() / "logs";
        return c;
    });
    EXPECT_EQ(*try_read_file(other.path() / "logs" / "bug-reports"), "x");
}

}  // namespace
}  // namespace tarnwick::gui::bug_report
