#include "daemon/inline/outputs.h"

#include <gtest/gtest.h>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::inline_windows {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

struct OutputsDb : ::testing::Test {
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db;

    void SetUp() override {
        auto d = db::open_database(dir.path());
        ASSERT_TRUE(d.has_value()) << d.error().to_string();
        db = *d;
    }
    void add(std::string app, std::string domain, std::string instruction, std::string output, std::int64_t created,
             std::optional<std::string> sent, std::optional<std::string> grade = std::nullopt,
             std::optional<std::string> verdict = std::nullopt) {
        db->write([&](db::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO inline_outputs(app, domain, instruction, output, created_at, sent_text, sent_at, send_grade, "
                "verdict) VALUES (?,?,?,?,?,?,?,?,?)");
            ASSERT_TRUE(st.has_value());
            const std::optional<std::int64_t> sent_at = sent ? std::optional<std::int64_t>(created + 60) : std::nullopt;
            ASSERT_TRUE(st->bind_all(app, domain, instruction, output, created, sent, sent_at, grade, verdict));
            ASSERT_TRUE(st->run().has_value());
        });
    }
    std::vector<SimilarOutput> similar(std::string_view query, std::size_t n, std::string_view app = "",
                                       std::string_view domain = "", bool ring = false) {
        auto r = db->read([&](db::Connection& c) { return recent_examples_context(c, query, n, kNow, app, domain, ring); });
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        return r ? *r : std::vector<SimilarOutput>{};
    }
};

TEST_F(OutputsDb, SimilarSentOutputsRankGroundedSendsAndDropNearDuplicates) {
    add("slack", "", "reply", "Thanks for the quarterly budget review notes, looks good", kNow - 3600,
        "Thanks for the quarterly budget review notes, looks great", "edited");
    add("slack", "", "reply", "Thanks for the quarterly budget review notes, looks good", kNow - 7200, std::nullopt,
        std::nullopt, "kept");
    add("slack", "", "reply", "Lunch on friday sounds lovely", kNow - 60, "Lunch on friday sounds lovely", "verbatim");
    const auto out = similar("quarterly budget review notes", 3);
    ASSERT_EQ(out.size(), 1u);  // the kept copy repeats the send's words
    EXPECT_EQ(out[0].via, "lexical");
    EXPECT_EQ(out[0].text, "Thanks for the quarterly budget review notes, looks great");
    EXPECT_EQ(out[0].drafted, "Thanks for the quarterly budget review notes, looks good");
    EXPECT_EQ(out[0].send_grade, "edited");
    EXPECT_TRUE(similar("quarterly budget review", 0).empty());
    EXPECT_TRUE(similar("the and", 3).empty());
    // Two shared words are never enough.
    EXPECT_TRUE(similar("quarterly budget", 3).empty());
}

TEST_F(OutputsDb, TheRingAddsRecentSendsOfTheSurfaceByGrade) {
    add("chrome", "mail.example.com", "", "Sure, see you at ten", kNow - 86400, "Sure, see you at ten", "verbatim");
    add("chrome", "mail.example.com", "", "Happy to help with the migration plan", kNow - 2 * 86400,
        "Glad to help with the migration plan", "replaced");
    add("chrome", "other.example.com", "", "Unrelated words entirely here", kNow - 3600, "Unrelated words entirely here",
        "replaced");
    const auto out = similar("", 2, "chrome", "WWW.Mail.Example.com", true);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].via, "ring");
    EXPECT_EQ(out[0].text, "Glad to help with the migration plan");  // replaced ranks before verbatim
    EXPECT_EQ(out[1].text, "Sure, see you at ten");
    EXPECT_NEAR(out[1].score, 0.3 + 0.1 * (1 - 86400.0 / 2592000.0), 1e-9);
}

TEST(Surfaces, NormaliseToTheHostOrAllSurfaces) {
    EXPECT_EQ(normalize_surface("https://WWW.Example.com/path?q=1"), "example.com");
    EXPECT_EQ(normalize_surface("  Everywhere "), "all surfaces");
    EXPECT_EQ(normalize_surface(""), "all surfaces");
    EXPECT_EQ(normalize_surface("Slack"), "slack");
    EXPECT_EQ(normalize_space_join("  Hello\t  World \n"), "hello world");
}

TEST_F(OutputsDb, ExamplesOfSeveralSurfacesComeOnceInOrder) {
    db->write([&](db::Connection& c) {
        db::testing::exec(c,
                          "INSERT INTO inline_examples(example_id, surface, label, text, created_at) VALUES "
                          "(1, 'slack', '', 'a', 10), (2, 'mail', '', 'b', 20), (3, 'all surfaces', '', 'c', 30), "
                          "(4, 'slack', '', 'd', 40)");
    });
    auto r = db->read([&](db::Connection& c) { return list_inline_examples_for_api(c, {"Slack", "mail", "slack"}); });
    ASSERT_TRUE(r.has_value());
    std::vector<std::int64_t> ids;
    for (const auto& e : *r) ids.push_back(e.example_id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 1, 2, 3}));
}

}  // namespace
}  // namespace tarnwick::inline_windows
