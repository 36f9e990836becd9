#include "daemon/outcome/record.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/db/template_feedback.h"
#include "daemon/db/wiki_mention.h"
#include "daemon/outcome/test_support.h"

namespace tarnwick::outcome {
namespace {

constexpr std::int64_t kRecordNow = 1'800'000'000;
const std::string kText(90, 'x');

class Record : public testing::OutcomeDb {
protected:
    // On the writer alone, or as the route records: the re-press matching
    // off the writer.
    std::optional<std::int64_t> record(OutputRecord r) {
        auto id = off_writer_ ? record_output(*db_, r)
                              : db_->write([&](db::Connection& c) { return record_inline_output(c, r); });
        EXPECT_TRUE(id.has_value()) << id.error().to_string();
        return id ? *id : std::nullopt;
    }
    void succession_supersedes_and_records_represses();
    bool off_writer_ = false;
    static OutputRecord out(std::string text, std::int64_t at = kRecordNow) {
        OutputRecord r;
        r.app = "Slack";
        r.output = std::move(text);
        r.created_at = at;
        return r;
    }
};

TEST(CreatedAt, DeliveryWindow) {
    EXPECT_EQ(output_created_at(kRecordNow - 3600, kRecordNow), kRecordNow - 3600);
    EXPECT_EQ(output_created_at(kRecordNow - 604800, kRecordNow), kRecordNow - 604800);
    EXPECT_EQ(output_created_at(kRecordNow - 604801, kRecordNow), kRecordNow);
    EXPECT_EQ(output_created_at(kRecordNow, kRecordNow), kRecordNow);
    EXPECT_EQ(output_created_at(kRecordNow + 1, kRecordNow), kRecordNow);
    EXPECT_EQ(output_created_at(std::nullopt, kRecordNow), kRecordNow);
}

TEST_F(Record, StoresNormalisedOnceAndSkipsShortOutputs) {
    auto r = out("  " + kText + "\n");
    r.app = " Sl\u200Eack ";
    r.domain = " Mail.Example.COM ";
    r.arm = "  ";
    r.partner = " Jane DOE ";
    r.rendered_note_ids = {5, 5};
    const auto note5 = add_note();
    r.rendered_note_ids = {note5, note5, 999};
    const auto id = record(r);
    ASSERT_TRUE(id);
    EXPECT_EQ(record(r), id);  // same app, text and time: the same row
    EXPECT_EQ(one("SELECT app || '|' || domain || '|' || COALESCE(arm, 'null') || '|' || partner || '|' || "
                  "length(output) FROM inline_outputs"),
              " slack |mail.example.com|null|jane doe|90");
    EXPECT_EQ(one("SELECT impressions FROM style_notes"), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM inline_impressions"), "2");
    EXPECT_FALSE(record(out(std::string(79, 'y'))));
    EXPECT_EQ(one("SELECT COUNT(*) FROM inline_outputs"), "1");
}

void Record::succession_supersedes_and_records_represses() {
    const auto note = add_note();
    auto first = out(kText + " first", kRecordNow - 10);
    first.succession_key = "field-1";
    first.rendered_note_ids = {note};
    const auto a = record(first);
    auto second = out(kText + " first", kRecordNow - 5);  // same message re-pressed
    second.succession_key = " field-1 ";
    const auto b = record(second);
    auto third = out(kText + " third", kRecordNow);
    third.succession_key = "field-1";
    third.mode = "edit";  // an edit: rejections but no template feedback
    record(third);
    EXPECT_EQ(column("SELECT COALESCE(CAST(superseded_at AS TEXT), 'null') FROM inline_outputs ORDER BY output_id"),
              (std::vector<std::string>{std::to_string(kRecordNow - 5), std::to_string(kRecordNow), "null"}));
    EXPECT_EQ(one("SELECT rejections FROM style_notes"), "1");
    // One re-press row, for the first output; not yet rejected.
    EXPECT_EQ(column("SELECT source_output_id || '/' || rejected FROM inline_template_feedback"),
              (std::vector<std::string>{std::to_string(*a) + "/0"}));
    (void)b;
    // A second re-press of a matching message on the surface rejects both.
    auto fourth = out(kText + " first", kRecordNow + 1);
    fourth.succession_key = "field-2";
    record(fourth);
    auto fifth = out(kText + " other", kRecordNow + 2);
    fifth.succession_key = "field-2";
    record(fifth);
    EXPECT_EQ(column("SELECT rejected FROM inline_template_feedback ORDER BY feedback_id"),
              (std::vector<std::string>{"1", "1"}));
    // A third, different message re-pressed on the surface matches neither.
    auto sixth = out(kText + " other", kRecordNow + 3);
    sixth.succession_key = "field-3";
    record(sixth);
    auto seventh = out("A message of its own, long enough to be recorded and nothing like the others at all.",
                       kRecordNow + 4);
    seventh.succession_key = "field-3";
    record(seventh);
    EXPECT_EQ(column("SELECT rejected FROM inline_template_feedback ORDER BY feedback_id"),
              (std::vector<std::string>{"1", "1", "0"}));
}

TEST_F(Record, SuccessionSupersedesAndRecordsRepresses) { succession_supersedes_and_records_represses(); }

TEST_F(Record, SuccessionSupersedesAndRecordsRepressesWithTheMatchingOffTheWriter) {
    off_writer_ = true;
    succession_supersedes_and_records_represses();
}

// A record that fails part way (here the re-press row cannot be written)
// leaves nothing, and the same output posted again is recorded whole: the
// earlier output is superseded and its re-press row stored.
TEST_F(Record, ARecordThatFailsPartWayLeavesNothingAndIsRecordedWholeWhenPostedAgain) {
    const auto note = add_note();
    auto first = out(kText + " first", kRecordNow - 10);
    first.succession_key = "field-1";
    first.rendered_note_ids = {note};
    const auto a = record(first);
    ASSERT_TRUE(a);
    auto second = out(kText + " second", kRecordNow);
    second.succession_key = "field-1";
    second.rendered_note_ids = {note};
    sql("CREATE TEMP TRIGGER refuse_repress BEFORE INSERT ON inline_template_feedback "
        "BEGIN SELECT RAISE(ABORT, 'no room for it'); END");
    auto failed = db_->write([&](db::Connection& c) { return record_inline_output(c, second); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().to_string().find("no room for it"), std::string::npos) << failed.error().to_string();
    EXPECT_EQ(column("SELECT output_id || '/' || COALESCE(superseded_at, 'null') FROM inline_outputs"),
              (std::vector<std::string>{std::to_string(*a) + "/null"}));
    EXPECT_EQ(one("SELECT impressions || '/' || rejections FROM style_notes"), "1/0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM inline_impressions"), "1");
    sql("DROP TRIGGER temp.refuse_repress");
    const auto b = record(second);
    ASSERT_TRUE(b);
    EXPECT_EQ(column("SELECT COALESCE(CAST(superseded_at AS TEXT), 'null') FROM inline_outputs ORDER BY output_id"),
              (std::vector<std::string>{std::to_string(kRecordNow), "null"}));
    EXPECT_EQ(one("SELECT impressions || '/' || rejections FROM style_notes"), "2/1");
    EXPECT_EQ(column("SELECT source_output_id FROM inline_template_feedback WHERE source = 'repress'"),
              (std::vector<std::string>{std::to_string(*a)}));
    EXPECT_EQ(record(second), b);  // posted a third time: found as the same
}

TEST_F(Record, KeepsTheNewest500) {
    for (int i = 0; i < 501; ++i) record(out(kText + std::to_string(i), kRecordNow - 1000 + (i == 0 ? 10 : i)));
    EXPECT_EQ(one("SELECT COUNT(*) FROM inline_outputs"), "500");
    EXPECT_EQ(one("SELECT COUNT(*) FROM inline_outputs WHERE output = '" + kText + "1'"), "0");
}

TEST_F(Record, RewriteUsesAndCounters) {
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(db_->write([&](db::Connection& c) {
            return record_rewrite_use(c, " Slack ", i == 1 ? std::optional<std::string>("  ") : std::nullopt, i == 2,
                                      kRecordNow + i);
        }));
    EXPECT_EQ(one("SELECT app || '|' || domain || '|' || first_used_at || '|' || last_used_at || '|' || use_count "
                  "FROM inline_rewrite_uses"),
              "slack||" + std::to_string(kRecordNow) + "|" + std::to_string(kRecordNow + 2) + "|3");
    EXPECT_EQ(column("SELECT kind || '=' || n FROM usage_counters ORDER BY kind"),
              (std::vector<std::string>{"edit=1", "rewrite=2"}));
}

TEST_F(Record, TemplateFeedbackEditRows) {
    auto put = [&](std::string app, std::string domain, std::string msg, std::string ins) {
        ASSERT_TRUE(db_->write([&](db::Connection& c) { return record_template_feedback(c, app, domain, msg, ins, kRecordNow); }));
    };
    put("Slack", " WWW.Mail.Example.com ", "hello there", "shorter please");
    put("Slack", " WWW.Mail.Example.com ", "hello there", "shorter please");  // duplicate ignored
    put("Slack", "   ", std::string(5000, 'm'), "fix it");
    put("Slack", "", "hello", "ok");  // instruction too short
    put("", "", "hello", "longer one");  // no surface
    EXPECT_EQ(column("SELECT surface || '|' || length(original_message) || '|' || source || '|' || "
                     "COALESCE(rejected, 'null') FROM inline_template_feedback ORDER BY feedback_id"),
              (std::vector<std::string>{"mail.example.com|11|edit|null", "slack|4000|edit|null"}));
}

TEST_F(Record, SettlingTemplateFeedback) {
    sql("INSERT INTO inline_template_feedback (surface, original_message, instruction, source, created_at) VALUES "
        "('s', 'm1', 'i', 'edit', 1), ('s', 'm2', 'i', 'edit', 2)");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(db_->write(
            [](db::Connection& c) { return db::settle_template_feedback(c, 1, db::TemplateFeedbackOutcome::Unreadable); }));
    ASSERT_TRUE(db_->write(
        [](db::Connection& c) { return db::settle_template_feedback(c, 2, db::TemplateFeedbackOutcome::Rejected); }));
    EXPECT_EQ(column("SELECT attempts || '/' || rejected FROM inline_template_feedback ORDER BY feedback_id"),
              (std::vector<std::string>{"3/0", "0/1"}));
}

TEST_F(Record, TheOutputIsLinkedToThePartnersWikiPage) {
    db_->write([](db::Connection& c) -> Result<void> {
        for (auto [name, alias] : {std::pair<const char*, const char*>{"Ann Example", "ann@example.com"},
                                   {"Kim Self", "kim@self.example"}}) {
            wiki::WikiMention m;
            m.name = name;
            m.page_type = "person";
            m.aliases = {alias};
            EXPECT_TRUE(TW_TRY(wiki::record_mention(c, m, kRecordNow - 100)).has_value());
        }
        return {};
    });
    struct Case {
        const char* name;
        std::vector<std::string> names, emails;
        std::optional<std::string> given_slug;
        std::string stored;  // partner_slug after the record
    };
    const Case cases[] = {
        {"an address on a page", {"Someone Else"}, {"ann@example.com"}, std::nullopt, "ann-example"},
        {"a name on a page", {"Ann Example"}, {}, std::nullopt, "ann-example"},
        {"one full name makes a person page", {"team", "Bob Carter", "bob"}, {"bob@carter.example"}, std::nullopt,
         "bob-carter"},
        {"two full names: no page", {"Cid Moe", "Dee Lux"}, {}, std::nullopt, "null"},
        {"the user's own name", {"Kim Self"}, {"kim@self.example"}, std::nullopt, "null"},
        {"the page the program gave", {"Ann Example"}, {}, std::string("given-page"), "given-page"},
        {"a blank page given counts as given", {"Ann Example"}, {}, std::string("  "), "null"},
        {"nobody named", {}, {}, std::nullopt, "null"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = out(kText + std::to_string(++n));
        r.partner_names = c.names;
        r.partner_emails = c.emails;
        r.partner_slug = c.given_slug;
        r.identity_text = "Name: Kim Self\nEmail: kim@self.example\n";
        const auto id = record(r);
        ASSERT_TRUE(id);
        EXPECT_EQ(one("SELECT COALESCE(partner_slug, 'null') FROM inline_outputs WHERE output_id = " +
                      std::to_string(*id)),
                  c.stored);
    }
    // The made page is a person page with the one address as its alias.
    EXPECT_EQ(one("SELECT page_type || '|' || title || '|' || aliases FROM wiki_pages WHERE slug = 'bob-carter'"),
              "person|Bob Carter|Bob Carter;bob@carter.example");
    EXPECT_EQ(one("SELECT COUNT(*) FROM wiki_pages WHERE slug IN ('cid-moe', 'dee-lux')"), "0");
}

}  // namespace
}  // namespace tarnwick::outcome
