#include "daemon/db/recipients.h"

#include <gtest/gtest.h>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::db {
namespace {

struct Recipients : ::testing::Test {
    testing::TempDir dir;
    std::shared_ptr<Db> db;
    void SetUp() override {
        auto d = open_database(dir.path());
        ASSERT_TRUE(d.has_value()) << d.error().to_string();
        db = *d;
        sql("INSERT INTO wiki_pages(slug, page_type, title, aliases, first_seen, last_seen, updated_at) VALUES "
            "('ada-park', 'person', 'Ada Park', 'ada@acme.test', 1, 1, 1),"
            "('bo-chen', 'person', 'Bo Chen', 'bo@acme.test', 1, 1, 1),"
            "('cy-diaz', 'person', 'Cy Diaz', 'cy@acme.test', 1, 1, 1),"
            "('me-page', 'person', 'Dana Self', 'dana@home.test', 1, 1, 1)");
    }
    void sql(const std::string& s) {
        auto r = db->write([&](Connection& c) { return c.exec(s); });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
};

TEST_F(Recipients, IdentityPagesComeFromTheFirstTenLines) {
    struct Case {
        std::string identity;
        std::vector<std::string> pages;
    };
    const std::vector<Case> cases = {
        {"Name: Dana Self\r\nEmail: DANA@home.test\n", {"dana-self", "me-page"}},
        {"Name: Unknown\nEmail: dana@home.test", {"me-page"}},
        {"Name: Ada Park\nName:\n", {}},  // an empty line clears the name
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\nEmail: dana@home.test\n", {}},
    };
    for (const auto& c : cases) {
        auto pages = db->read([&](Connection& conn) { return Result<std::vector<std::string>>(identity_pages(conn, c.identity)); });
        EXPECT_EQ(*pages, c.pages) << c.identity;
    }
}

TEST_F(Recipients, AtMostTwoPagesAddressesFirstOwnPagesExcluded) {
    auto find = [&](std::vector<std::string> names, std::vector<std::string> emails) {
        auto r = db->read([&](Connection& c) { return wiki_pages_for_emails(c, names, emails, {"me-page"}); });
        EXPECT_TRUE(r.has_value());
        std::vector<std::string> out;
        for (const auto& m : *r) out.push_back(m.slug + "/" + m.matched_by + "/" + m.query);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(find({}, {"cy@acme.test", "bo@acme.test", "ada@acme.test"}),
              (V{"cy-diaz/email/cy@acme.test", "bo-chen/email/bo@acme.test"}));
    EXPECT_EQ(find({"Dana Self", "Ada Park", "Bo Chen"}, {"ada@acme.test"}),
              (V{"ada-park/email/ada@acme.test", "bo-chen/slug/Bo Chen"}));
    EXPECT_EQ(find({"Nobody Here"}, {"dana@home.test"}), V{});
}

TEST_F(Recipients, PartnerMessagesPreferTheSendAndSkipRepeats) {
    sql("INSERT INTO inline_outputs(output_id, app, domain, instruction, output, created_at, sent_text, sent_at, "
        "send_grade, verdict, checked_at, partner, partner_slug) VALUES "
        "(1, 'slack', '', '', 'See you at noon tomorrow.', 100, 'See you at noon tomorrow.', 150, NULL, NULL, NULL, 'ada park', NULL),"
        "(2, 'slack', '', '', 'Draft kept but never sent to anyone.', 200, NULL, NULL, NULL, 'kept', 210, NULL, 'ada-park'),"
        "(3, 'slack', '', '', 'See you at noon tomorrow.', 300, 'See you at noon tomorrow.', 350, 'verbatim', NULL, NULL, NULL, 'ada-park'),"
        "(4, 'mail', '', '', 'Unrelated person.', 400, 'Unrelated person.', 450, NULL, NULL, NULL, 'bo', NULL),"
        "(5, 'slack', '', '', 'The plan is on track.', 500, 'The plan is on track for Friday.', 900, 'edited', NULL, NULL, NULL, 'ada-park')");
    auto read = [&](std::string slug, std::string name, std::optional<std::int64_t> before) {
        auto r = db->read([&](Connection& c) { return recent_outputs_for_partner(c, slug, name, before); });
        EXPECT_TRUE(r.has_value());
        std::vector<std::string> out;
        for (const auto& m : *r) out.push_back(m.text + "|" + m.grade + "|" + std::to_string(m.time));
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(read("ada-park", "  Ada PARK ", std::nullopt),
              (V{"The plan is on track for Friday.|edited|900", "See you at noon tomorrow.|verbatim|350",
                 "Draft kept but never sent to anyone.||200"}));
    // As it stood at 600: the later send is not known yet, so nothing of row 5.
    EXPECT_EQ(read("ada-park", "", 600),
              (V{"See you at noon tomorrow.|verbatim|350", "Draft kept but never sent to anyone.||200"}));
    EXPECT_EQ(read("", "ada park", std::nullopt), (V{"See you at noon tomorrow.|verbatim|150"}));
    EXPECT_EQ(read("  ", "", std::nullopt), V{});
}

TEST_F(Recipients, SendEventsContradictAStoredSend) {
    sql("INSERT INTO events(ts, kind, app, window_title, delta_head, added_chars, send_text) VALUES "
        "(10, 'send_commit', 'Slack', 't', '', 0, 'Hello  there'),"
        "(20, 'send_commit', 'slack', 't', '', 0, ''),"
        "(30, 'typing', 'slack', 't', '', 0, 'other')");
    auto tainted = [&](std::int64_t ts, std::string text) {
        auto r = db->read([&](Connection& c) { return load_send_events_at(c, "slack", ts, text); });
        EXPECT_TRUE(r.has_value());
        return *r;
    };
    EXPECT_FALSE(tainted(10, "Hello there!"));
    EXPECT_TRUE(tainted(10, "goodbye"));
    EXPECT_TRUE(tainted(20, "anything"));
    EXPECT_FALSE(tainted(30, "anything"));  // not a send event
}

}  // namespace
}  // namespace tarnwick::db
