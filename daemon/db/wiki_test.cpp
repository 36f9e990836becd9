#include "daemon/db/wiki.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::db {
namespace {

using testing::exec;
using testing::TempDir;

class Wiki : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = open_database(dir.path());
        ASSERT_TRUE(db.has_value());
        db_ = *db;
    }
    void page(const std::string& slug, const std::string& type, const std::string& title,
              const std::string& aliases = "", const std::string& summary = "", std::int64_t mentions = 0,
              std::int64_t last_seen = 1) {
        db_->write([&](Connection& c) {
            auto st = c.prepare(
                "INSERT INTO wiki_pages(slug, page_type, title, aliases, summary, mention_count, first_seen, "
                "last_seen, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, 1)");
            EXPECT_TRUE(st->bind_all(slug, type, title, aliases, summary, mentions, last_seen));
            return st->run();
        });
    }
    template <class F>
    auto r(F&& f) {
        return db_->read(std::forward<F>(f));
    }
    TempDir dir;
    std::shared_ptr<Db> db_;
};

TEST(WikiText, SlugsAliasFormsAndWordTests) {
    const std::pair<const char*, const char*> slugs[] = {
        {"  Hello, World!  ", "hello-world"}, {"R&D / Sales", "r-d-sales"}, {"Q3 2025 Plan", "q3-2025-plan"},
        {"\u00c4rger im B\u00fcro", "\u00e4rger-im-b\u00fcro"}, {"---", ""}, {"Acme, Inc.", "acme-inc"},
        {"acme inc", "acme-inc"}};
    for (const auto& [t, s] : slugs) EXPECT_EQ(wiki::slugify(t), s) << t;
    EXPECT_EQ(wiki::alias_form("Acme   Inc."), "acme inc");
    EXPECT_EQ(wiki::alias_form("ACME INC"), "acme inc");
    EXPECT_TRUE(wiki::contains_word("ann's plan", "Ann"));
    EXPECT_FALSE(wiki::contains_word("annual", "ann"));
    EXPECT_FALSE(wiki::contains_word("joann", "ann"));
    EXPECT_TRUE(wiki::contains_word("joann and ann", "ann"));
    EXPECT_FALSE(wiki::contains_word("anything", ""));
    EXPECT_FALSE(wiki::name_is_specific("Bo"));
    EXPECT_FALSE(wiki::name_is_specific("Anja"));
    EXPECT_TRUE(wiki::name_is_specific("A Bo"));
    EXPECT_TRUE(wiki::name_is_specific("Annika"));
    std::vector<NameMatch> m = {{7, 1, "a"}, {12, 0, "b"}, {7, 5, "c"}, {7, 5, "d"}};
    sort_name_matches(m);
    EXPECT_EQ(m[0].slug + m[1].slug + m[2].slug + m[3].slug, "bcda");
}

TEST(WikiText, BackfillMarkerIsCompactJson) {
    TempDir dir;
    EXPECT_FALSE(wiki::backfill_marker_path("tarnwick.db").has_value());
    auto p = *wiki::backfill_marker_path(dir / "tarnwick.db");
    ASSERT_TRUE(wiki::write_backfill_marker(p, {1, false, 0}).has_value());
    std::ifstream in(p);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(s, "{\"v\":1,\"done\":false,\"oldest_done_ts\":0}");
    EXPECT_FALSE(wiki::write_backfill_marker(dir / "no" / "such" / "dir", {}).has_value());
}

TEST_F(Wiki, RowsMapLeniently) {
    db_->write([](Connection& c) {
        exec(c, "INSERT INTO wiki_pages(slug, page_type, title, aliases, links, snapshot_ids, is_dirty, first_seen, "
                "last_seen, updated_at) VALUES ('bob', 'person', 'Bob', 'Bob; ; Robert ;', 'not json', "
                "'[\"s1\",\"s2\"] ', 2, 1, 1, 1)");
        return 0;
    });
    auto p = r([](Connection& c) { return wiki_page_by_slug(c, "bob"); });
    ASSERT_TRUE(p.has_value() && p->has_value());
    EXPECT_EQ((*p)->aliases, (std::vector<std::string>{"Bob", "Robert"}));
    EXPECT_TRUE((*p)->links.empty());
    EXPECT_EQ((*p)->snapshot_ids, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_TRUE((*p)->is_dirty);
    EXPECT_FALSE(r([](Connection& c) { return wiki_page_by_slug(c, "nobody"); })->has_value());
}

TEST_F(Wiki, SearchesQuoteTheQueryAndSkipRetiredFacts) {
    page("apollo", "project", "Apollo launch", "", "moon program");
    db_->write([](Connection& c) {
        exec(c, "INSERT INTO wiki_facts(slug, fact, created_at, last_confirmed_at, invalid_at) VALUES "
                "('apollo', 'launch moved to May', 1, 5, NULL), ('apollo', 'launch in April', 1, 9, 3), "
                "('apollo', 'crew of three', 1, 7, NULL)");
        return 0;
    });
    for (const char* q : {"apollo", "Apollo OR nothing", "apollo\"", "NEAR(apollo"}) {
        auto got = r([&](Connection& c) { return search_wiki_pages(c, q, 5); });
        ASSERT_TRUE(got.has_value()) << q << ": " << got.error().to_string();
    }
    EXPECT_EQ(r([](Connection& c) { return search_wiki_pages(c, "apollo", 5); })->size(), 1u);
    EXPECT_EQ(r([](Connection& c) { return search_wiki_pages(c, "apollo OR nothing", 5); })->size(), 0u);
    EXPECT_TRUE(r([](Connection& c) { return search_wiki_pages(c, "   ", 5); })->empty());
    auto facts = r([](Connection& c) { return search_wiki_facts(c, "launch", 10); });
    ASSERT_EQ(facts->size(), 1u);
    EXPECT_EQ((*facts)[0].fact, "launch moved to May");
    auto of_page = r([](Connection& c) { return wiki_facts_for_slug(c, "apollo", 10); });
    ASSERT_EQ(of_page->size(), 2u);
    EXPECT_EQ((*of_page)[0].fact, "crew of three");
}

TEST_F(Wiki, LiveFactRowsKeepAbsentSourcesAndStopAtABadRow) {
    db_->write([](Connection& c) {
        exec(c, "INSERT INTO wiki_facts(slug, fact, source_snapshot_id, created_at, last_confirmed_at, invalid_at) "
                "VALUES ('apollo', 'crew of three', 's1', 1, 1, NULL), ('apollo', 'no source', NULL, 1, 1, NULL), "
                "('apollo', 'retired', 's2', 1, 1, 4), ('other', 'elsewhere', NULL, 1, 1, NULL)");
        return 0;
    });
    auto rows = r([](Connection& c) { return live_wiki_fact_rows(c, "apollo"); });
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    std::map<std::string, std::optional<std::string>> got;
    for (const auto& row : *rows) got[row.fact] = row.source_snapshot_id;
    EXPECT_EQ(got, (std::map<std::string, std::optional<std::string>>{{"crew of three", "s1"}, {"no source", std::nullopt}}));
    EXPECT_TRUE(r([](Connection& c) { return live_wiki_fact_rows(c, "nobody"); })->empty());

    // A row whose fact does not convert is an error, never a skipped row.
    for (const char* sql : {"SELECT 1, NULL, NULL", "SELECT 'x', 'fact', NULL"}) {
        auto bad = r([&](Connection& c) -> Result<WikiFactRow> {
            auto st = TW_TRY(c.prepare(sql));
            TW_TRY(st.step());
            return map_wiki_fact_row(st);
        });
        EXPECT_FALSE(bad.has_value()) << sql;
    }
}

TEST_F(Wiki, TitlesAreAnnotatedWithCutSummaries) {
    page("two-hundred", "topic", "Two Hundred", "", std::string(200, 'a'));
    page("long-one", "topic", "Long One", "", "  " + std::string(201, 'b') + "  ");
    page("blank", "topic", "Blank", "", "   ");
    auto got = r([](Connection& c) {
        return wiki_pages_for_titles(c, {"Two Hundred", "Long one", "Blank", "?!", "Unknown"});
    });
    EXPECT_EQ(got[0], "Two Hundred \u2014 " + std::string(200, 'a'));
    EXPECT_EQ(got[1], "Long one \u2014 " + std::string(200, 'b') + "\u2026");
    EXPECT_EQ(got[2], "Blank");
    EXPECT_EQ(got[3], "?!");
    EXPECT_EQ(got[4], "Unknown");
}

TEST_F(Wiki, IdentityLookupsAnswerOnlyWhenUnambiguous) {
    page("launch", "project", "Launch", "ann example");
    page("ann-example", "person", "Ann Example", "Anne");
    page("acme", "org", "Acme Corp", "Acme Inc.");
    page("sam-a", "person", "Sam A", "Sam");
    page("sam-b", "person", "Sam B", "Sam");
    page("twin1", "person", "Twin", "");
    page("twin2", "person", "twin", "");
    page("pct", "person", "Percent", "100%_club");
    struct Case {
        const char* name;
        std::optional<std::string> slug;
        const char* kind;
    };
    const Case cases[] = {
        {"Ann Example", "ann-example", "slug"},
        {"  x ", std::nullopt, nullptr},
        {"Launch", std::nullopt, nullptr},        // a project, never returned
        {"Twin", std::nullopt, nullptr},          // two person titles: ambiguous
        {"acme inc", "acme", "alias"},
        {"ACME INC", "acme", "alias"},
        {"Acme   Inc.", "acme", "alias"},
        {"Ann", std::nullopt, nullptr},           // Anne is not Ann
        {"Sam", std::nullopt, nullptr},           // two people called Sam
        {"100%_club", "pct", "alias"},
        {"100xxclub", std::nullopt, nullptr},     // % and _ are literal
    };
    for (const auto& k : cases) {
        auto m = r([&](Connection& c) { return wiki_slug_by_title(c, k.name); });
        ASSERT_TRUE(m.has_value()) << k.name;
        ASSERT_EQ(m->has_value(), k.slug.has_value()) << k.name;
        if (k.slug) {
            EXPECT_EQ((*m)->slug, *k.slug) << k.name;
            EXPECT_STREQ(wiki_match_kind_name((*m)->kind), k.kind) << k.name;
        }
    }
}

TEST_F(Wiki, ListingsAndMatchedPages) {
    page("a", "person", "A", "", "", 5, 10);
    page("b", "person", "B", "", "", 5, 20);
    page("c", "topic", "C", "", "", 9, 1);
    auto people = r([](Connection& c) { return list_wiki_pages(c, "person", 10); });
    ASSERT_EQ(people->size(), 2u);
    EXPECT_EQ((*people)[0].slug, "b");
    EXPECT_EQ(r([](Connection& c) { return list_wiki_pages(c, std::nullopt, 10); })->front().slug, "c");
    EXPECT_TRUE(r([](Connection& c) { return list_wiki_pages(c, "nope", 10); })->empty());
    EXPECT_TRUE(r([](Connection& c) { return list_wiki_pages(c, std::nullopt, 0); })->empty());
    auto loaded = r([](Connection& c) {
        return wiki_pages_by_slugs(c, {{1, 0, "c"}, {1, 0, "gone"}, {1, 0, "a"}});
    });
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0].slug + (*loaded)[1].slug, "ca");
}

TEST_F(Wiki, ChronicleDocsFollowTheirFilters) {
    db_->write([](Connection& c) {
        exec(c, "INSERT INTO chronicle(chronicle_id, level, period_key, summary_text, generated_at) VALUES "
                "('1', 'day', '2025-03-04', 'A long enough summary of the whole day.', 10), "
                "('2', 'week', '2025-W10', '" + std::string(32, 'w') + "', 11), "
                "('3', 'day', '2025-03-05', '" + std::string(31, 's') + "', 12), "
                "('4', 'day', '2025-03-06', '\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9', 13), "
                "('5', 'day', '2025-03-07', '(no activity recorded for this day at all)', 14), "
                "('6', 'fortnight', 'x', 'A long enough summary of the whole day.', 15), "
                "('7', 'hour', '2025-03-04T09', 'Generated exactly at the start time....', 5)");
        return 0;
    });
    auto docs = r([](Connection& c) { return recent_chronicle_docs(c, 5); });
    ASSERT_TRUE(docs.has_value());
    std::map<std::string, std::string> got;
    for (auto& d : *docs) got[d.key] = d.text;
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(got["chronicle:day:2025-03-04"], "[day 2025-03-04]\nA long enough summary of the whole day.");
    EXPECT_TRUE(got.count("chronicle:week:2025-W10"));
    EXPECT_EQ(r([](Connection& c) { return recent_chronicle_docs(c, 0); })->size(), 3u);
}

}  // namespace
}  // namespace tarnwick::db
