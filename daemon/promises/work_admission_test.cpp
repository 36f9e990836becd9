// Work admission: each of the eleven refusals, and the near misses that must
// be admitted.
#include "daemon/promises/work_admission.h"

#include <gtest/gtest.h>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::work_admission {
namespace {

std::string name(Verdict v) { return v ? std::string(refusal_name(*v)) : "admitted"; }

TEST(WorkAdmission, TextAndNoiseChecks) {
    struct Case {
        const char* text;
        const char* quote;
        const char* want;
    };
    const Case cases[] = {
        {"", "", "one_word"},
        {"   ", "", "one_word"},
        {"Call the bank", "", "admitted"},
        {"Can you send the deck?", "", "question"},
        {"Is it? Then send it", "", "admitted"},
        {"请审阅合同草案", "", "admitted"},
        {"Deadline", "", "one_word"},
        {"Inbox - ann@example.com - Gmail", "", "subject_line"},
        {"Lunch - with colleagues", "", "admitted"},
        {"Weekly notes - Outlook", "", "subject_line"},
        {"Read https://example.com/post now", "", "link"},
        {"Read example.com/post now", "", "admitted"},
        {"I'll send the report", "", "first_person"},
        {"Here\u2019s the plan", "", "first_person"},
        {"If I send it", "", "admitted"},
        {"Please retweet this", "", "promotion_favor"},
        {"He retweeted the post", "", "admitted"},
        {"Set up x2fa for prod", "", "admitted"},
        {"Enable 2FA on the account", "", "account_notice"},
        {"Finish the setup", "Step 3: enter the code", "account_notice"},
        {"Finish the setup", "step three: enter the code", "admitted"},
        {"Pay the invoice", "Payment received, thank you", "already_done"},
    };
    for (const auto& c : cases) {
        Verdict v = check_text(c.text);
        if (!v) v = check_noise(c.text, c.quote);
        EXPECT_EQ(name(v), c.want) << c.text;
    }
}

TEST(WorkAdmission, SourceAndLoopChecks) {
    db::testing::TempDir dir;
    auto db = *db::open_database(dir.path());
    db->write([](db::Connection& c) {
        db::testing::exec(c,
                          "INSERT INTO snapshots(snapshot_id,content,app,window_title,url,captured_at,last_seen_at) VALUES "
                          "('own','x','Tarnwick','T','tarnwick://nudge/1',0,0),"
                          "('meeting','x','Tarnwick','T','tarnwick://meeting/7',0,0),"
                          "('term','x','konsole','T',NULL,0,0),('mail','x','Mail','T',NULL,0,0)");
        db::testing::exec(c,
                          "INSERT INTO open_loops(loop_id,summary,first_seen_at,last_seen_at,evidence_snapshot_ids,"
                          "promise_json,source_kind,confirmed_at) VALUES "
                          "('theirs','Send the contract',0,0,'[\"mail\"]','{\"owner\":\"User\"}','promise',NULL),"
                          "('mine','Send the contract',0,0,'[\"mail\"]','{\"owner\":\"user\"}','promise',NULL),"
                          "('asked','Can you send it?',0,0,'[\"mail\"]',NULL,'consolidator',5),"
                          "('terminal','Send the contract',0,0,'[\"term\"]',NULL,'consolidator',NULL)");
    });
    auto verdict = [&](auto f) { return name(*db->write(f)); };
    EXPECT_EQ(verdict([](db::Connection& c) { return check_source(c, "own"); }), "tarnwick_surface");
    EXPECT_EQ(verdict([](db::Connection& c) { return check_source(c, "meeting"); }), "admitted");
    EXPECT_EQ(verdict([](db::Connection& c) { return check_source(c, "term"); }), "terminal");
    EXPECT_EQ(verdict([](db::Connection& c) { return check_source(c, ""); }), "admitted");
    EXPECT_EQ(verdict([](db::Connection& c) { return check_loop(c, "theirs"); }), "owed_by_others");
    EXPECT_EQ(verdict([](db::Connection& c) { return check_loop(c, "mine"); }), "admitted");
    EXPECT_EQ(verdict([](db::Connection& c) { return check_loop(c, "asked"); }), "admitted");  // confirmed
    EXPECT_EQ(verdict([](db::Connection& c) { return check_loop(c, "terminal"); }), "terminal");
    EXPECT_EQ(verdict([](db::Connection& c) { return check_loop(c, "missing"); }), "admitted");
}

}  // namespace
}  // namespace tarnwick::work_admission
