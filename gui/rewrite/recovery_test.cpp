// A series left open by an earlier run: moved aside at start, its
// corrections restored, and closed later against the daemon.
#include "gui/rewrite/recovery.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::rewrite {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void touch(const fs::path& p, const std::string& text = "{}") { std::ofstream(p) << text; }

std::vector<std::string> names(const std::vector<fs::path>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.filename().string());
    return out;
}

TEST(SuccessionRecoveryFiles, ListingAndSnapshotNames) {
    tarnwick::testing::TempDir dir;
    for (const char* n : {"pending-succession.recovery-1700000000001.json", "pending-succession.recovery-1700000000000.json",
                          "pending-succession.recovery-1700000000000-1.json", "pending-succession.recovery-.json",
                          "Pending-succession.recovery-5.json", "pending-succession.recovery-5.JSON",
                          "pending-succession.json", "pending-succession.recovery-7.json.broken"})
        touch(dir.path() / n);
    EXPECT_EQ(names(list_succession_recovery_files(dir.path())),
              (std::vector<std::string>{"pending-succession.recovery-.json", "pending-succession.recovery-1700000000000-1.json",
                                        "pending-succession.recovery-1700000000000.json",
                                        "pending-succession.recovery-1700000000001.json"}));
    // The spool moves to the first free name of its millisecond.
    auto moved = snapshot_spool(dir.path(), 1700000000000);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->filename(), "pending-succession.recovery-1700000000000-2.json");
    EXPECT_FALSE(fs::exists(dir.path() / "pending-succession.json"));
    EXPECT_FALSE(snapshot_spool(dir.path(), 1700000000002));
    EXPECT_TRUE(list_succession_recovery_files(dir.path() / "missing").empty());
}

PersistedAttempt rec_att(std::string input, std::string output, std::optional<std::string> instruction = std::nullopt) {
    PersistedAttempt a;
    a.input = std::move(input);
    a.output = std::move(output);
    a.edit_instruction = std::move(instruction);
    a.delivered_at = 1767225600;
    return a;
}

PersistedSuccession series(std::vector<PersistedAttempt> attempts) {
    PersistedSuccession s;
    s.id = 42;
    s.started_at = 900;
    s.app = "Notes";
    s.surface = "Notes";
    s.rule_label = "Notes — Message";
    s.field_key = "k";
    s.attempts = std::move(attempts);
    return s;
}

TEST(SuccessionRecovery, DeliveryRecordOfTheLastAttempt) {
    auto a1 = rec_att("draft", "One.");
    a1.arm = Arm::few_shot;
    auto s = series({a1, rec_att("d2", "Two.", std::string("  make it formal  ")),
                     rec_att("d3", "Three.", std::string("make it formal"))});
    s.attempts.back().mode = AttemptMode::tarn;
    // The wire form: every one of the eighteen keys, absent ones as null.
    const auto r = client::to_json(recovery_delivery_record(s));
    EXPECT_EQ(r, json::parse(R"({"app":"Notes","domain":null,"instruction":"make it formal","output":"Three.",
        "arm":"control","mode":"tarn","latency_total_ms":null,"latency_context_ms":null,"latency_llm_ms":null,
        "delivered_at":1767225600,"edit_instructions":["make it formal"],"succession_key":"42:900",
        "length_hint_shown":null,"rendered_note_ids":[],"partner":null,"partner_slug":null,
        "partner_names":[],"partner_emails":[]})"));
    auto plain = series({rec_att(std::string(600, 'x'), "Out.")});
    EXPECT_EQ(recovery_delivery_record(plain).instruction.size(), 500u);
    EXPECT_EQ(recovery_delivery_record(plain).mode, "rewrite");
    EXPECT_TRUE(recovery_delivery_record(plain).edit_instructions.empty());
}

TEST(SuccessionRecovery, ClosesEachFileOnceTheDaemonTookIt) {
    tarnwick::testing::TempDir dir;
    tarnwick::testing::FakeDaemon daemon("tok");
    bool up = true;
    daemon.on("/inline-rewrite/record-output", [&](const tarnwick::testing::DaemonRequest&) {
        return up ? tarnwick::testing::DaemonReply{200, R"({"ok":true,"output_id":1,"output_created_at":5})"}
                  : tarnwick::testing::DaemonReply{500, R"({"error":"down"})"};
    });
    daemon.on("/chat/record", tarnwick::testing::DaemonReply{200, R"({"ok":true})"});
    const auto one = dir.path() / "pending-succession.recovery-1.json";
    const auto two = dir.path() / "pending-succession.recovery-2.json";
    const auto torn = dir.path() / "pending-succession.recovery-3.json";
    const auto empty = dir.path() / "pending-succession.recovery-4.json";
    touch(one, encode_succession(series({rec_att("a", "One.")})));
    touch(two, encode_succession(series({rec_att("a", "One."), rec_att("b", "Two.")})));
    touch(torn, encode_succession(series({rec_att("a", "One.")})).substr(0, 40));
    touch(empty, encode_succession(series({})));
    std::vector<PersistedSuccession> learned;
    RecoveryDeps d;
    d.daemon = [&]() -> std::optional<client::McpClient> {
        auto c = client::build_client_with_token(daemon.port(), "tok");
        return c ? std::optional(*c) : std::nullopt;
    };
    d.start_learner = [&](PersistedSuccession s) { learned.push_back(std::move(s)); };

    // The daemon refuses: every file with attempts stays for the next start.
    up = false;
    recover_successions({one, two}, d);
    EXPECT_TRUE(fs::exists(one));
    EXPECT_TRUE(fs::exists(two));
    EXPECT_TRUE(learned.empty());
    daemon.clear_requests();

    up = true;
    recover_successions(list_succession_recovery_files(dir.path()), d);
    EXPECT_TRUE(list_succession_recovery_files(dir.path()).empty());
    // A torn file is kept aside, not dropped.
    EXPECT_TRUE(fs::exists(fs::path(torn.string() + ".broken")));
    EXPECT_EQ(daemon.requests_to("/inline-rewrite/record-output").size(), 2u);
    // One exchange of two attempts: four turns, one learner run.
    EXPECT_EQ(daemon.requests_to("/chat/record").size(), 4u);
    ASSERT_EQ(learned.size(), 1u);
    EXPECT_EQ(learned[0].attempts.size(), 2u);
    EXPECT_TRUE(learned[0].recent_corrections.empty());
}

// A pass that could not finish a file keeps it, and the next pass neither
// records its output twice nor drops it when the daemon is not to be had.
TEST(SuccessionRecovery, ARetryAfterAPartialPassRecordsTheOutputOnce) {
    tarnwick::testing::TempDir dir;
    tarnwick::testing::FakeDaemon daemon("tok");
    bool chat_up = false;
    daemon.on("/inline-rewrite/record-output",
              tarnwick::testing::DaemonReply{200, R"({"ok":true,"output_id":1,"output_created_at":5})"});
    daemon.on("/chat/record", [&](const tarnwick::testing::DaemonRequest&) {
        return chat_up ? tarnwick::testing::DaemonReply{200, R"({"ok":true})"}
                       : tarnwick::testing::DaemonReply{503, R"({"error":"starting"})"};
    });
    const auto two = dir.path() / "pending-succession.recovery-1.json";
    const auto one = dir.path() / "pending-succession.recovery-2.json";
    touch(two, encode_succession(series({rec_att("a", "One."), rec_att("b", "Two.")})));
    touch(one, encode_succession(series({rec_att("a", "One.")})));
    int learned = 0;
    bool reachable = false;
    RecoveryDeps d;
    d.daemon = [&]() -> std::optional<client::McpClient> {
        if (!reachable) return std::nullopt;
        auto c = client::build_client_with_token(daemon.port(), "tok");
        return c ? std::optional(*c) : std::nullopt;
    };
    d.start_learner = [&](PersistedSuccession) { ++learned; };

    EXPECT_EQ(recover_successions(list_succession_recovery_files(dir.path()), d), 2u);
    EXPECT_TRUE(fs::exists(one));
    EXPECT_TRUE(daemon.requests_to("/inline-rewrite/record-output").empty());

    reachable = true;
    EXPECT_EQ(recover_successions(list_succession_recovery_files(dir.path()), d), 1u);
    EXPECT_FALSE(fs::exists(one));
    EXPECT_TRUE(fs::exists(two));
    EXPECT_EQ(learned, 0);

    chat_up = true;
    EXPECT_EQ(recover_successions(list_succession_recovery_files(dir.path()), d), 0u);
    EXPECT_TRUE(list_succession_recovery_files(dir.path()).empty());
    EXPECT_EQ(daemon.requests_to("/inline-rewrite/record-output").size(), 2u);
    EXPECT_EQ(learned, 1);
}

}  // namespace
}  // namespace tarnwick::gui::rewrite
