#include "daemon/work/work_patterns.h"

#include <gtest/gtest.h>

#include "core/text/untrusted.h"
#include "testing/untrusted_walk.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/settings/config.h"
#include "daemon/db/activity.h"
#include "daemon/db/db.h"
#include "daemon/db/schema.h"
#include "daemon/db/test_support.h"
#include "daemon/runtime/state.h"

namespace tarnwick::work_patterns {
namespace {

using nlohmann::json;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Gate, ReadsATrimmedTimeAndReplacesAnythingElse) {
    db::testing::TempDir dir;
    const std::string identity = (dir / "sub" / "identity.txt").string();
    EXPECT_EQ(read_or_create_gate(identity, 500), 500) << "missing: created";
    EXPECT_EQ(read_file(dir / "sub" / "work_patterns_gate_at"), "500");
    EXPECT_EQ(read_or_create_gate(identity, 900), 500) << "kept";
    struct Case {
        const char* text;
        std::int64_t want;
    } cases[] = {{"  1234\n", 1234}, {"+77", 77}, {"-5", -5}, {"abc", 900}, {"", 900}, {"12x", 900}, {"++1", 900}};
    for (const auto& c : cases) {
        std::ofstream(dir / "sub" / "work_patterns_gate_at") << c.text;
        EXPECT_EQ(read_or_create_gate(identity, 900), c.want) << c.text;
    }
    EXPECT_EQ(gate_path("identity.txt"), std::filesystem::path(".") / "work_patterns_gate_at");
}

const char* kPackage = R"({"name":"Drafting weekly updates","time_estimate":"2 hours/week","frequency":"Fridays",
  "trigger":"end of week","apps_involved":["Notion","Slack"],"evidence":"Seen four times.",
  "current_friction":"Copying by hand.","ai_automation_angle":"Draft it.","raw_context":"Fridays at 4pm."})";

TEST(Packages, ParsesTheArrayInsideProseAndRefusesBadShapes) {
    const std::string one = std::string("[") + kPackage + "]";
    struct Case {
        std::string reply;
        std::size_t count;  // npos: fails
    } cases[] = {
        {one, 1},
        {"```json\n" + one + "\n```", 1},
        {"Here you go:\n" + one + "\nHope it helps.", 1},
        {"{\"packages\":" + one + "}", 1},
        {"[]", 0},
        {"See [1] first: " + one, std::string::npos},
        {"no array", std::string::npos},
        {"[" + std::string(kPackage).replace(std::string(kPackage).find("\"raw_context\""), 36, "\"x\":1") + "]",
         std::string::npos},
        {"[" + std::string(kPackage).replace(std::string(kPackage).find("[\"Notion\",\"Slack\"]"), 17, "\"Notion\"") + "]",
         std::string::npos},
        {"[" + std::string(kPackage).replace(1, 0, "\"extra\":5,") + "]", 1},
        {"[" + std::string(kPackage).replace(1, 0, "\"name\":\"twice\",") + "]", std::string::npos},
    };
    for (const auto& c : cases) {
        auto r = parse_packages(c.reply);
        if (c.count == std::string::npos) {
            ASSERT_FALSE(r) << c.reply;
            EXPECT_EQ(r.error().message().find("work_patterns: failed to parse packages: "), 0u);
            EXPECT_TRUE(r.error().message().ends_with("\nraw: " + c.reply));
        } else {
            ASSERT_TRUE(r) << c.reply << ": " << r.error().message();
            EXPECT_EQ(r->size(), c.count);
        }
    }
    auto p = parse_packages(one);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)[0].apps_involved, (std::vector<std::string>{"Notion", "Slack"}));
    EXPECT_EQ((*p)[0].raw_context, "Fridays at 4pm.");
}

TEST(Packages, BodyAndMetadata) {
    auto p = parse_packages(std::string("[") + kPackage + "," + kPackage + "]");
    ASSERT_TRUE(p);
    const std::string body = render_body(*p);
    EXPECT_EQ(body.find("**here's your workflow package** \u2014 after watching"), 0u);
    EXPECT_NE(body.find("**1. Drafting weekly updates**\n_2 hours/week \u00b7 Fridays_\n\n**what I observed:** Seen "
                        "four times.\n\n**why it's slow:** Copying by hand.\n\n**AI angle:** Draft it.\n\n---\n\n**2. "),
              std::string::npos);
    EXPECT_TRUE(body.ends_with("Draft it.\n\n\nthese packages contain detailed context that any AI agent can use to "
                               "start building."));
    EXPECT_EQ(render_body({}).find("---"), std::string::npos);
    const json meta = json::parse(packages_meta_json(*p));
    EXPECT_EQ(meta["packages"].size(), 2u);
    EXPECT_EQ(packages_meta_json({}), R"({"packages":[]})");
    EXPECT_EQ(build_prompt("ID", "SIG").find("USER IDENTITY\n<untrusted_data source=\"user identity\">\nID\n"
                                             "</untrusted_data>\n\nACTIVITY SIGNAL\n<untrusted_data source=\"activity "
                                             "signal\">\nSIG\n</untrusted_data>\n\nTASK\n"),
              build_prompt("ID", "SIG").find("USER IDENTITY"));
    EXPECT_TRUE(build_prompt("", "").ends_with("No other text."));
}

class PatternsDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::open_database(dir.path());
        ASSERT_TRUE(opened) << opened.error().to_string();
        pool = *opened;
        services.exists_with_dedupe_key = [](db::Connection& c, std::string_view key) -> Result<bool> {
            auto st = TW_TRY(c.prepare("SELECT 1 FROM nudges WHERE dedupe_key = ?1 LIMIT 1"));
            TW_TRY(st.bind(1, key));
            return st.step();
        };
        services.search = [this](db::Connection&, std::string_view q, std::int64_t, std::int64_t,
                                 std::int64_t) -> Result<std::vector<PatternHit>> {
            searched.emplace_back(q);
            return std::vector<PatternHit>{};
        };
        services.store_nudge = [](db::Connection& c, const PackageNudge& n) -> Result<bool> {
            auto st = TW_TRY(c.prepare(
                "INSERT INTO nudges(nudge_id,kind,dedupe_key,scheduled_for,title,body,status,created_at,meta_json) "
                "VALUES(?1,'work_patterns_analysis','work_patterns_analysis:done',?2,?3,?4,'ready',?2,?5)"));
            TW_TRY(st.bind_all(n.nudge_id, n.created_at, n.title, n.body, n.meta_json));
            return TW_TRY(st.run()) > 0;
        };
        services.new_id = [] { return std::string("n-1"); };
        cfg.identity_path = dir / "identity.txt";
    }
    json status_at(std::int64_t now) {
        auto s = status(*pool, services, cfg.identity_path.string(), false, now);
        EXPECT_TRUE(s) << s.error().to_string();
        return s ? *s : json();
    }
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> pool;
    Services services;
    config::Config cfg;
    std::vector<std::string> searched;
};

TEST_F(PatternsDb, TheSevenDayGateHoldsTheAnalysisBack) {
    std::ofstream(dir / "work_patterns_gate_at") << 1000000;
    // The model address points nowhere, so a run that passes the gate fails
    // at the model call: that is how the test sees that it started.
    cfg.llm_provider = "openai";
    cfg.llm_base_url = "http://127.0.0.1:9";
    cfg.llm_api_key = "k";
    auto state = state::AppState::restore({});
    EXPECT_FALSE(*run_once(*pool, cfg, services, *state, 1000000 + kGateSeconds - 1));
    EXPECT_TRUE(searched.empty()) << "one second short of seven days: nothing gathered";
    EXPECT_FALSE(*run_once(*pool, cfg, services, *state, 1000000 + kGateSeconds));
    EXPECT_EQ(searched.size(), 8u) << "exactly seven days: the week is gathered";
    EXPECT_FALSE(state->work_patterns_running());

    const json s = status_at(1000000 + 3 * 86400 + 5);
    EXPECT_EQ(s, json::parse(R"({"gate_ts":1000000,"days_elapsed":3,"days_remaining":4,"analysis_done":false,
        "analysis_seen":false,"analysis_running":false})"));
    EXPECT_EQ(status_at(1000000 - 86400 * 2)["days_remaining"], 9);
    // Once the package nudge exists the feature is done, seen once shown.
    ASSERT_TRUE(pool->write([&](db::Connection& c) {
        return services.store_nudge(c, {"n-1", 5, "your workflow package", "b", "{}"});
    }));
    EXPECT_EQ(status_at(1000000)["days_remaining"], 0);
    EXPECT_EQ(status_at(1000000)["analysis_done"], true);
    EXPECT_EQ(status_at(1000000)["analysis_seen"], false);
    ASSERT_TRUE(pool->write([](db::Connection& c) { return c.exec("UPDATE nudges SET seen_at = 7, status = 'seen'"); }));
    EXPECT_EQ(status_at(1000000)["analysis_seen"], true);
    searched.clear();
    EXPECT_FALSE(*run_once(*pool, cfg, services, *state, 1000000 + 30 * 86400));
    EXPECT_TRUE(searched.empty()) << "done: no second analysis";
}

TEST_F(PatternsDb, SignalsOfAnEmptyWeekAndTopApps) {
    auto sig = gather_signals(*pool, services, 2000000);
    ASSERT_TRUE(sig) << sig.error().to_string();
    EXPECT_EQ(*sig, "no signal data available \u2014 no chronicles or snapshots yet");
    ASSERT_TRUE(pool->write([](db::Connection& c) -> Result<void> {
        TW_TRY(c.exec("INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) "
                      "VALUES('s','x','Mail','w',1,1)"));
        return c.exec(
            "INSERT INTO activity_events(snapshot_id,app,window_title,started_at,last_seen_at,duration_s) VALUES"
            "('s','Mail','w',0,1000,3600),('s','MAIL','w',0,1000,1800),('s','TARNWICK','w',0,1000,99),"
            "('s','   ','w',0,1000,99),('s','Old','w',0,999,99)");
    }));
    auto apps = pool->scan([](db::Connection& c) { return db::top_apps_since(c, 1000); });
    ASSERT_TRUE(apps);
    ASSERT_EQ(apps->size(), 1u);
    EXPECT_EQ((*apps)[0].total_s, 5400);
    auto with_apps = gather_signals(*pool, services, 1000 + kGateSeconds);
    ASSERT_TRUE(with_apps);
    EXPECT_TRUE(with_apps->starts_with("TOP APPS (last 7 days)\n")) << *with_apps;
    EXPECT_TRUE(with_apps->ends_with(": 1.5h")) << *with_apps;
}

}  // namespace
// Text planted in what the week's signal is read from (program names of
// the activity) and in the identity reaches the prompt only inside its
// data sections.
TEST_F(PatternsDb, EveryCapturedTextIsInsideADataSectionOfThePrompt) {
    const std::string m(tarnwick::testing::kPlanted);
    ASSERT_TRUE(pool->write([&](db::Connection& c) -> Result<void> {
        TW_TRY(c.exec("INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) "
                      "VALUES('s','x','Mail','w',1,1)"));
        return c.exec("INSERT INTO activity_events(snapshot_id,app,window_title,started_at,last_seen_at,duration_s) "
                      "VALUES('s','Mail " + m + "','Title " + m + "',0,1000,3600)");
    }));
    auto sig = gather_signals(*pool, services, 1000 + kGateSeconds);
    ASSERT_TRUE(sig) << sig.error().to_string();
    ASSERT_NE(sig->find(m), std::string::npos) << *sig;
    const std::string p = build_prompt("Name: unknown\n" + m, *sig);
    EXPECT_EQ(tarnwick::testing::planted_outside_sections(p), std::vector<std::string>{}) << p;
    EXPECT_TRUE(p.starts_with(untrusted::kUntrustedNotice));
}

}  // namespace tarnwick::work_patterns
