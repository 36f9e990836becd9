// The facts block of each nudge kind, built from the row, its metadata and
// the recent activity on a real database.
#include <gtest/gtest.h>

#include "daemon/nudges/generator.h"
#include "daemon/nudges/nudges_fixture.h"
#include "daemon/nudges/tour.h"
#include "base/unicode.h"

namespace tarnwick::nudges {
namespace {

using testing::TestDb;

constexpr std::int64_t CONTEXT_NOW = 1800000000;

const std::string kRuleDelivery =
    "DELIVERY REQUIREMENT\nMake the first clause identify this as the user's scheduled reminder/check-in. For "
    "recurring check-ins, prefer a compact opener like \"scheduled check-in:\" before the actual answer.";
const std::string kNeverUsed =
    "The user has NEVER used this feature. The notification carries a \"Watch the tutorial\" button that opens a "
    "short in-app video about it \xE2\x80\x94 don't explain where to find the video or the feature's settings, just "
    "make the offer inviting and mention the tutorial is one tap away.";

class NudgeContext : public ::testing::Test {
protected:
    void SetUp() override {
        p.db = t.db;
        t.exec("INSERT INTO snapshots (snapshot_id, captured_at, last_seen_at, app, window_title, content) "
               "VALUES ('s', 1, 1, 'a', 'w', 'c')");
    }
    void event(const std::string& app, const std::string& title, const std::string& domain_sql,
               std::int64_t started, std::int64_t seen, const std::string& excerpt) {
        db::Db& db = *t.db;
        db.write([&](db::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO activity_events (snapshot_id, app, window_title, domain, started_at, last_seen_at, "
                "content_excerpt) VALUES ('s', ?1, ?2, " +
                domain_sql + ", ?3, ?4, ?5)");
            EXPECT_TRUE(st->bind_all(app, title, started, seen, excerpt));
            EXPECT_TRUE(st->run().has_value());
            return 0;
        });
    }
    std::string context(const std::string& kind, const std::string& meta, const std::string& title = "",
                        const std::string& body = "") {
        NudgeRow row;
        row.nudge_id = "n";
        row.kind = kind;
        row.meta_json = meta;
        row.title = title;
        row.body = body;
        row.scheduled_for = CONTEXT_NOW;
        auto r = nudge_context(p, row, CONTEXT_NOW);
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r ? *r : "<error>";
    }

    TestDb t;
    Pipeline p;
};

TEST_F(NudgeContext, BlocksFollowTheKindAndReadTheMetadataByItsRules) {
    const FeatureEntry* voice = feature_entry("voice-tutorial");
    ASSERT_NE(voice, nullptr);
    struct Case {
        const char* kind;
        const char* meta;
        std::string expected;
    };
    const Case cases[] = {
        {"feature_tour", "{}", ""},
        {"Scheduled_rule", "{}", ""},  // kinds compare byte for byte
        {"contextual_nudge", "not json",
         "CURRENT CONTEXT\napp: \nwindow_title: \ndomain: \nurl: \nfocused_role: \nfocused_name: "},
        {"contextual_nudge",
         R"({"app":"Firefox","window_title":"Inbox","domain":"mail.example","url":"https://mail.example/u/0",
             "focused_name":"Reply","focused_role":"entry"})",
         "CURRENT CONTEXT\napp: Firefox\nwindow_title: Inbox\ndomain: mail.example\nurl: "
         "https://mail.example/u/0\nfocused_role: entry\nfocused_name: Reply"},
        {"contextual_nudge", R"({"app":7,"window_title":null,"domain":{"a":1}})",
         "CURRENT CONTEXT\napp: \nwindow_title: \ndomain: \nurl: \nfocused_role: \nfocused_name: "},
        {"surface_discovery", "", "SURFACE\napp: \ndomain: \nvisits_in_last_7_days: 0"},
        {"surface_discovery", R"({"app":"code","domain":"","visit_count":5,"lookback_days":30})",
         "SURFACE\napp: code\ndomain: \nvisits_in_last_30_days: 5"},
        {"surface_discovery", R"({"visit_count":3.0,"lookback_days":"30"})",
         "SURFACE\napp: \ndomain: \nvisits_in_last_7_days: 0"},
        {"surface_discovery", R"({"visit_count":18446744073709551615,"lookback_days":-3})",
         "SURFACE\napp: \ndomain: \nvisits_in_last_-3_days: 0"},
        {"surface_discovery", R"([1,2])", "SURFACE\napp: \ndomain: \nvisits_in_last_7_days: 0"},
        {"feature_discovery", R"({"feature_slug":"voice-tutorial"})",
         "FEATURE TO INTRODUCE\nname: Voice dictation\nwhat it does: " + std::string(voice->description) + "\n\n" +
             kNeverUsed},
        {"feature_discovery", R"({"feature_slug":"no-such-feature"})",
         "FEATURE TO INTRODUCE\nname: this feature\nwhat it does: \n\n" + kNeverUsed},
        {"scheduled_rule", R"({"rule_id":"r-1","schedule_kind":"daily"})",
         "USER-CREATED SCHEDULED RULE\nrule_id: r-1\nschedule_kind: daily\nlabel: Stand-up\nprompt: post the "
         "notes\n\n" +
             kRuleDelivery},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.meta);
        EXPECT_EQ(context(c.kind, c.meta, " \t Stand-up \n", "\u00a0post the notes  "), c.expected);
    }
}

TEST_F(NudgeContext, TheFocusedNameIsCutTo700BytesOnACharacterBoundary) {
    struct Case {
        std::string name;
        std::string kept;
    };
    const Case cases[] = {
        {std::string(701, 'a'), std::string(700, 'a')},
        {std::string(700, 'a'), std::string(700, 'a')},
        // The 700th byte is the first of a two-byte character.
        {std::string(699, 'a') + "\xC3\xA9" + "b", std::string(699, 'a')},
    };
    for (const auto& c : cases) {
        nlohmann::json meta{{"focused_name", c.name}};
        auto text = context("contextual_nudge", meta.dump());
        EXPECT_EQ(text.substr(text.find("focused_name: ") + 14), c.kept);
    }
}

TEST_F(NudgeContext, RecentActivityIsBracketedCutAndLeavesOutTheOwnProgram) {
    const std::string long_excerpt = std::string(498, 'x') + "\xE2\x82\xAC" + "tail";  // euro sign at byte 499
    event("Firefox", "Inbox", "'mail.example'", CONTEXT_NOW - 900, CONTEXT_NOW - 800, "reading mail");
    event("Terminal", "bash", "'   '", CONTEXT_NOW - 700, CONTEXT_NOW - 600, long_excerpt);
    event("tarnwick", "Tarnwick", "NULL", CONTEXT_NOW - 650, CONTEXT_NOW - 500, "own window");
    event("Editor", "notes.md", "NULL", CONTEXT_NOW - 6000, CONTEXT_NOW - 5000, "too old for half an hour");
    auto r = recent_activity_text(p, CONTEXT_NOW - 1800, 8);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const std::string expected =
        "[Firefox - Inbox - mail.example]\nreading mail\n\n[Terminal - bash]\n" + std::string(498, 'x');
    EXPECT_EQ(*r, expected);
    // The feature and current-context blocks add the same bytes under their
    // heading; the scheduled rule looks back two hours with its own limit.
    EXPECT_EQ(context("contextual_nudge", "{}"),
              "CURRENT CONTEXT\napp: \nwindow_title: \ndomain: \nurl: \nfocused_role: \nfocused_name: "
              "\n\nRECENT ACTIVITY\n" +
                  expected);
    EXPECT_EQ(context("feature_discovery", "{}"),
              "FEATURE TO INTRODUCE\nname: this feature\nwhat it does: \n\n" + kNeverUsed + "\n\nRECENT ACTIVITY\n" +
                  expected);
    auto rule = context("scheduled_rule", "{}", "x", "y");
    EXPECT_NE(rule.find(kRuleDelivery + "\n\nRECENT ACTIVITY\n[Editor - notes.md]\ntoo old for half an hour\n\n"
                                    "[Firefox - Inbox - mail.example]"),
              std::string::npos)
        << rule;
    // The limit keeps the most recently active stretches, oldest start first.
    auto two = recent_activity_text(p, CONTEXT_NOW - 20000, 2);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->rfind("[Firefox - Inbox - mail.example]", 0), 0u) << *two;
    EXPECT_EQ(two->find("Editor"), std::string::npos);
}

TEST_F(NudgeContext, RecentActivityNeverPassesFourThousandCharacters) {
    // Twelve events of 500 bytes of excerpt each, their titles holding
    // two-byte characters: the cut counts characters, not bytes.
    for (int i = 0; i < 12; ++i)
        event("App", "w\u00e9\u00e9" + std::to_string(i), "NULL", CONTEXT_NOW - 100 + i, CONTEXT_NOW - 50 + i, std::string(600, 'x'));
    auto r = recent_activity_text(p, CONTEXT_NOW - 7200, 12);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(text::char_count(*r), 4000u);
    EXPECT_GT(r->size(), 4000u);
    EXPECT_TRUE(text::is_valid_utf8(*r));
    EXPECT_EQ(r->rfind("[App - w\u00e9\u00e90]\n" + std::string(500, 'x') + "\n\n[App", 0), 0u);
}

TEST_F(NudgeContext, SurfaceExcerptsComeFromTheLastSevenDaysWhateverTheLookback) {
    event("Code", "a.cpp", "NULL", CONTEXT_NOW - 3 * 86400, CONTEXT_NOW - 3 * 86400, std::string(600, 'e'));
    event("code", "b.cpp", "NULL", CONTEXT_NOW - 86400, CONTEXT_NOW - 86400, "newest");
    event("Code", "c.cpp", "NULL", CONTEXT_NOW - 10 * 86400, CONTEXT_NOW - 10 * 86400, "ten days ago");
    event("Code", "d.cpp", "'github.com'", CONTEXT_NOW - 100, CONTEXT_NOW - 100, "other surface");
    EXPECT_EQ(context("surface_discovery", R"({"app":"code","domain":"","visit_count":4,"lookback_days":30})"),
              "SURFACE\napp: code\ndomain: \nvisits_in_last_30_days: 4\n\nRECENT EXCERPTS (what the user has been "
              "doing here)\n---\nnewest\n---\n" +
                  std::string(500, 'e') + "\n");
    // A surface with nothing captured has no excerpt heading.
    EXPECT_EQ(context("surface_discovery", R"({"app":"slack","domain":""})"),
              "SURFACE\napp: slack\ndomain: \nvisits_in_last_7_days: 0");
}

TEST_F(NudgeContext, MeetingKindsRefuseMetadataThatIsNotJson) {
    for (const char* kind : {"meeting_prep", "commitment_followup"}) {
        NudgeRow row;
        row.kind = kind;
        row.meta_json = "{item_id: x";
        EXPECT_FALSE(nudge_context(p, row, CONTEXT_NOW).has_value()) << kind;
    }
}

}  // namespace
}  // namespace tarnwick::nudges
