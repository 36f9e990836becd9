#include "daemon/chronicle/timerules.h"

#include <gtest/gtest.h>

#include "core/text/untrusted.h"

#include "daemon/chronicle/test_chronicle.h"
#include "daemon/db/meta.h"

namespace tarnwick::chronicle {
namespace {

using testing::Rig;
using timetrack::LedgerRow;

constexpr std::int64_t kTimerulesNine = 1'741'770'000;  // 2025-03-12T09:00:00Z
constexpr std::int64_t kDay = 86'400;

struct TimeRules : ::testing::Test {
    Rig rig;
    TimeRules() { rig.set_now(kTimerulesNine + 3600); }
    void ledger(std::int64_t hour, const std::string& app, const std::string& domain, const std::string& title,
                double secs) {
        rig.exec("INSERT INTO time_ledger (hour_ts, app, domain, title, seconds) VALUES (" + std::to_string(hour) +
                 ", '" + app + "', '" + domain + "', '" + title + "', " + std::to_string(secs) + ")");
    }
    void rule(const std::string& project, std::optional<std::string> app, std::optional<std::string> domain,
              std::optional<std::string> title, const std::string& source, std::int64_t created = kTimerulesNine) {
        auto r = rig.db->write([&](db::Connection& c) {
            return timetrack::insert_time_rule(c, project, app, domain, title, source, created);
        });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    std::vector<std::string> rules() {
        auto r = rig.db->read([](db::Connection& c) { return timetrack::list_time_rules(c); });
        std::vector<std::string> out;
        for (const auto& t : *r) out.push_back(t.project + "|" + t.source);
        return out;
    }
};

TEST_F(TimeRules, InputsLeaveOutWhatIsExplained) {
    ledger(kTimerulesNine, "Google Chrome", "", "New Tab - Google Chrome", 900);
    ledger(kTimerulesNine, "Code", "", "tarnwick - main.cpp", 900);
    ledger(kTimerulesNine, "Code", "", "atlas - README.md", 900);
    ledger(kTimerulesNine, "Firefox", "x.com", "Home / X", 900);
    ledger(kTimerulesNine, "Firefox", "mail.google.com", "Inbox", 900);
    ledger(kTimerulesNine, "Terminal", "", "zsh", 600);
    rule("Tarnwick", std::nullopt, std::nullopt, std::string("tarnwick"), "user");
    rule("Atlas", std::nullopt, std::nullopt, std::string("atlas"), "llm");
    auto in = rig.db->scan([](db::Connection& c) { return load_time_rule_inputs(c, kTimerulesNine, kTimerulesNine + 3600, kTimerulesNine + 3600); });
    ASSERT_TRUE(in.has_value()) << in.error().to_string();
    std::vector<std::string> titles;
    for (const auto& r : in->unmatched) titles.push_back(r.title);
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"Inbox", "zsh"}));
    EXPECT_EQ(in->project_seconds.at("Tarnwick"), 900);
    EXPECT_EQ(in->project_seconds.at("Atlas"), 900);
}

TEST_F(TimeRules, ProposalsAreCheckedBeforeTheyAreStored) {
    rule("Tarnwick", std::nullopt, std::string("github.com"), std::nullopt, "user");
    const std::vector<LedgerRow> shown = {{kTimerulesNine, "Code", "", "atlas - main.rs", 600},
                                          {kTimerulesNine, "Firefox", "github.com", "tarnwick/pulls", 600},
                                          {kTimerulesNine, "Figma", "", "Orion landing page", 600}};
    auto s = [](std::string p, std::optional<std::string> app, std::optional<std::string> domain,
                std::optional<std::string> title) { return SuggestedTimeRule{std::move(p), app, domain, title}; };
    const std::vector<SuggestedTimeRule> proposals = {
        s("ChatGPT", std::nullopt, std::nullopt, "atlas"),              // a tool is no project
        s("Nowhere", std::nullopt, std::nullopt, "no such title"),      // matches no shown row
        s("tarnwick", std::nullopt, " GitHub.com ", std::nullopt),      // the user's rule again
        s(" Atlas ", std::nullopt, std::nullopt, " atlas "),            // stored
        s("Atlas", std::nullopt, std::nullopt, "ATLAS"),                // now a duplicate
        s("Orion", std::nullopt, std::nullopt, "Orion"),                // stored
        s("Unclassified", std::nullopt, std::nullopt, "Orion landing"), // refused by the insert
    };
    auto n = *rig.db->write([&](db::Connection& c) -> Result<std::size_t> {
        return store_suggested_time_rules(c, proposals, shown, kTimerulesNine);
    });
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(rules(), (std::vector<std::string>{"Atlas|llm", "Orion|llm", "Tarnwick|user"}));

    // Twelve refusals spend the budget: the thirteenth is never looked at.
    std::vector<SuggestedTimeRule> many(12, s("ChatGPT", std::nullopt, std::nullopt, "atlas"));
    many.push_back(s("Figma Work", std::nullopt, std::nullopt, "Orion landing"));
    n = *rig.db->write([&](db::Connection& c) -> Result<std::size_t> {
        return store_suggested_time_rules(c, many, shown, kTimerulesNine);
    });
    EXPECT_EQ(n, 0u);
}

TEST_F(TimeRules, TheHourPassAsksWithTheUnexplainedActivity) {
    ledger(kTimerulesNine, "Code", "", "atlas - main.rs", 1530);
    ledger(kTimerulesNine, "Terminal", "", "zsh", 179);
    ledger(kTimerulesNine, "Firefox", "docs.rs", "serde - Rust", 600);
    rule("Tarnwick", std::nullopt, std::string("github.com"), std::nullopt, "user");
    rig.exec("INSERT INTO wiki_pages (slug, page_type, title, mention_count, first_seen, last_seen, updated_at) VALUES "
             "('orion', 'project', 'Orion', 3, 1, 1, 1), ('slack', 'project', 'Slack', 9, 1, 1, 1), "
             "('tarnwick', 'project', 'tarnwick', 2, 1, 1, 1)");
    rig.model.reply("```json\n{\"rules\":[{\"project\":\"Atlas\",\"app\":null,\"title_contains\":\"atlas\"}]}\n```");
    rig.run(suggest_time_rules_for_hour(rig.ctx, "2025-03-12T09", kTimerulesNine, kTimerulesNine + 3600));
    ASSERT_EQ(rig.model.prompts().size(), 1u);
    const std::string p = rig.model.prompts()[0];
    // Each captured part sits in its own marked data section, declared
    // untrusted at the prompt's opening.
    EXPECT_TRUE(p.starts_with(untrusted::kUntrustedNotice)) << p;
    EXPECT_NE(p.find("KNOWN PROJECTS (reuse these names exactly):\n<untrusted_data source=\"known projects\">\n- Tarnwick\n"
                     "</untrusted_data>\n\nWIKI CANDIDATES (reuse only for actual work on them):\n"
                     "<untrusted_data source=\"wiki page names\">\n- Orion\n</untrusted_data>\n\n"
                     "UNMATCHED ACTIVITY THIS HOUR (app | domain | window title | minutes):\n"
                     "<untrusted_data source=\"this hour's windows\">\n"
                     "Code | - | atlas - main.rs | 26 min\nFirefox | docs.rs | serde - Rust | 10 min\n</untrusted_data>\n\n"),
              std::string::npos)
        << p;
    EXPECT_EQ(rules(), (std::vector<std::string>{"Atlas|llm", "Tarnwick|user"}));

    // Nothing above three minutes: no model call.
    rig.run(suggest_time_rules_for_hour(rig.ctx, "2025-03-12T10", kTimerulesNine + 3600, kTimerulesNine + 7200));
    EXPECT_EQ(rig.model.prompts().size(), 1u);
}

TEST(TimeRuleReplies, PromptPieces) {
    EXPECT_EQ(bulleted_or_none({}), "(none yet)");
    EXPECT_EQ(activity_lines({{0, "A", "", "t", 90}, {0, "B", "b.io", "u", 150}}), "A | - | t | 2 min\nB | b.io | u | 2 min");

    EXPECT_NE(build_curate_prompt("x | 1 min | 1 rule(s) | app=x", {}).find("sustained work — the only valid merge "
                                                                            "targets):\n(none)\n"),
              std::string::npos);
}

TEST_F(TimeRules, HygieneClaimsOnceIn22Hours) {
    const std::int64_t now = kTimerulesNine;
    auto claim = [&](std::int64_t t) {
        return *rig.db->write([&](db::Connection& c) { return claim_time_rule_hygiene(c, t); });
    };
    EXPECT_TRUE(claim(now));
    EXPECT_FALSE(claim(now + 79'199));
    EXPECT_TRUE(claim(now + 79'200));
    EXPECT_TRUE(claim(now));  // a stamp in the future does not block
    rig.exec("UPDATE meta SET value = 'x' WHERE key = 'time_rules_hygiene_at'");
    EXPECT_TRUE(claim(now + 1));
}

TEST_F(TimeRules, TidyRemovesBadLabelsJoinsSpellingsAndRetiresStaleRules) {
    const std::int64_t now = kTimerulesNine + 30 * kDay;
    rule("ChatGPT", std::nullopt, std::string("chatgpt.com"), std::nullopt, "llm");
    rule("ChatGPT", std::string("chatgpt"), std::nullopt, std::nullopt, "user");
    rule("Acme Web", std::nullopt, std::nullopt, std::string("acme one"), "llm", now - kDay);
    rule("Acme Web", std::nullopt, std::nullopt, std::string("acme two"), "llm", now - kDay);
    rule("acme-web", std::nullopt, std::nullopt, std::string("acme three"), "llm", now - kDay);
    rule("Old Thing", std::nullopt, std::nullopt, std::string("old thing"), "llm", now - 15 * kDay);
    rule("Busy Thing", std::nullopt, std::nullopt, std::string("busy"), "llm", now - 15 * kDay);
    rule("Young Thing", std::nullopt, std::nullopt, std::string("young"), "llm", now - 13 * kDay);
    ledger(now - 2 * kDay, "Code", "", "old thing", 1199);
    ledger(now - 2 * kDay, "Code", "", "busy", 1200);
    auto out = rig.db->write([&](db::Connection& c) { return tidy_time_rules(c, now); });
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->renamed, 1u);
    ASSERT_EQ(out->retired.size(), 2u);
    EXPECT_EQ(out->retired[0].project, "ChatGPT");
    EXPECT_EQ(out->retired[1].project, "Old Thing");
    EXPECT_EQ(rules(), (std::vector<std::string>{"Acme Web|llm", "Acme Web|llm", "Acme Web|llm", "Busy Thing|llm",
                                                 "ChatGPT|user", "Young Thing|llm"}));
}

TEST_F(TimeRules, CurationInputsAndVerdict) {
    const std::int64_t now = kTimerulesNine + kDay;
    rule("Tarnwick", std::nullopt, std::string("github.com"), std::nullopt, "user");
    rule("Cursor", std::string("cursor"), std::nullopt, std::string("x"), "user");
    rule("tarnwick", std::nullopt, std::nullopt, std::string("tw"), "llm");  // named by the user: not listed
    rule("gateway", std::nullopt, std::nullopt, std::string("gateway"), "llm");
    rule("gateway", std::string("code"), std::string("gw.dev"), std::nullopt, "llm");
    rule("Atlas", std::nullopt, std::nullopt, std::string("atlas"), "llm");
    rule("Film", std::nullopt, std::string("film.io"), std::nullopt, "llm");
    ledger(now - 3600, "Code", "", "atlas", 1800);
    ledger(now - 3600, "Code", "", "gateway", 90);
    auto in = rig.db->scan([&](db::Connection& c) { return load_time_project_inputs(c, now); });
    ASSERT_TRUE(in.has_value()) << in.error().to_string();
    EXPECT_EQ(in->auto_listing, "Atlas | 30 min | 1 rule(s) | title~\"atlas\"\n"
                                "Film | 0 min | 1 rule(s) | domain=film.io\n"
                                "gateway | 2 min | 2 rule(s) | title~\"gateway\"; app=code domain=gw.dev");
    EXPECT_EQ(in->known, (std::vector<std::string>{"Cursor", "Tarnwick", "Atlas"}));

    TimeProjectVerdict v;
    v.merges = {{"gateway", "TARNWICK"}, {"Film", "Cursor"}, {"Film", "Nowhere"}};
    v.retire = {"Atlas", "Film", " ", "missing"};
    ASSERT_TRUE(rig.db->write([&](db::Connection& c) -> Result<void> {
        apply_time_project_verdict(c, v, in->known);
        return {};
    }));
    // gateway went into Tarnwick; Film could not go into a tool and was
    // retired; Atlas is established and stays.
    EXPECT_EQ(rules(), (std::vector<std::string>{"Atlas|llm", "Cursor|user", "Tarnwick|user", "tarnwick|llm",
                                                 "Tarnwick|llm", "Tarnwick|llm"}));
}

}  // namespace
}  // namespace tarnwick::chronicle
