#include "daemon/style/example_sweep.h"

#include <gtest/gtest.h>

#include "daemon/style/test_support.h"

namespace tarnwick::style {
namespace {

constexpr std::int64_t kExampleSweepNow = 2'000'000'000;

class ExampleSweep : public testing::StyleDb {
protected:
    void output(const std::string& text) {
        db_->write([&](db::Connection& c) {
            auto st = c.prepare("INSERT INTO inline_outputs(app, domain, output, created_at) VALUES ('slack', '', ?1, 1)");
            EXPECT_TRUE(st.has_value());
            EXPECT_TRUE(st->bind_all(text));
            EXPECT_TRUE(st->run().has_value());
            return 0;
        });
    }
    std::string one(const std::string& q) {
        return db_->read([&](db::Connection& c) {
            auto st = c.prepare(q);
            return st && *st->step() ? *st->text(0) : std::string("<none>");
        });
    }
    std::string bullet(std::int64_t id) {
        return db_->read([&](db::Connection& c) {
            auto st = c.prepare("SELECT bullet FROM style_notes WHERE note_id = ?1");
            EXPECT_TRUE(st && st->bind_all(id));
            return st && *st->step() ? *st->text(0) : std::string("<none>");
        });
    }
};

TEST_F(ExampleSweep, ExamplesTheSystemWroteAreStrippedOnce) {
    const std::string thanks = "Thanks so much for the quick turnaround on this!";
    const std::string week = "Hope your week is off to a great start. Quick question on the invoice.";
    struct Case {
        std::string output, rule, after;
    };
    const std::vector<Case> cases = {
        {thanks, "Keep replies short, e.g. \u201cThanks so much for the quick turnaround on this!\u201d",
         "Keep replies short"},
        {week,
         "Open with a warm greeting (for example \u201cHope your week is off to a great start\u201d) and then get to the "
         "point.",
         "Open with a warm greeting and then get to the point."},
        {thanks, "Keep it short \u2014 e.g., \u201cThanks so much for the quick turnaround on this!\u201d, then stop.",
         "Keep it short then stop."},
        {"Tack f\u00f6r att du h\u00f6rde av dig s\u00e5 snabbt, vi ses p\u00e5 m\u00e5ndag",
         "Skriv kort, t.ex. \u201cTack f\u00f6r att du h\u00f6rde av dig s\u00e5 snabbt\u201d och avsluta med h\u00e4lsning",
         "Skriv kort och avsluta med h\u00e4lsning"},
        {week, "For example, keep greetings brief and friendly: \u201cHope your week is off to a great start\u201d",
         "For example, keep greetings brief and friendly"},
        {thanks,
         "Drop exclamation marks when thanking colleagues, as in \u201cThanks so much for the quick turnaround on this!\u201d",
         "Drop exclamation marks when thanking colleagues, as in"},
        {thanks, "Use \u201cHi\u201d and \u201cThanks so much for the quick turnaround on this\u201d in replies",
         "Use \u201cHi\u201d and \u201cThanks so much for the quick turnaround on this\u201d in replies"},
        {thanks, "\u201cThanks so much for the quick turnaround on this!\u201d",
         "\u201cThanks so much for the quick turnaround on this!\u201d"},
        {"Please find the updated schedule attached below.",
         "Mention attachments plainly: \u201cPlease find the updated agenda attached\u201d",
         "Mention attachments plainly: \u201cPlease find the updated agenda attached\u201d"},
        {"Good morning team, quick update below.", "Use a short greeting: \u201cGood morning team\u201d",
         "Use a short greeting: \u201cGood morning team\u201d"},
        {thanks, "Avoid \u201cThanks so much for the quick turnaround on this!", "Avoid \u201cThanks so much for the quick turnaround on this!"},
    };
    std::vector<std::int64_t> ids;
    for (const auto& c : cases) {
        output(c.output);
        ids.push_back(add({.source = "learned", .surface = "slack", .bullet = c.rule}));
    }
    auto r = strip_authored_examples(*db_, kExampleSweepNow);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, 6u);
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(bullet(ids[i]), cases[i].after) << cases[i].rule;

    // Marked: a later run reads nothing.
    const auto later = add({.source = "learned", .surface = "slack", .bullet = cases[0].rule});
    r = strip_authored_examples(*db_, kExampleSweepNow + 1);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(bullet(later), cases[0].rule);
}

TEST_F(ExampleSweep, AnEmptyMarkerCountsAndNoRulesStillMarks) {
    auto r = strip_authored_examples(*db_, kExampleSweepNow);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(**r, 0u);
    EXPECT_EQ(one("SELECT value FROM meta WHERE key = 'learned_examples_sweep_v1'"), std::to_string(kExampleSweepNow));
    sql("UPDATE meta SET value = '' WHERE key = 'learned_examples_sweep_v1'");
    r = strip_authored_examples(*db_, kExampleSweepNow + 5);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace tarnwick::style
