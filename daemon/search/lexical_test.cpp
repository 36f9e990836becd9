// The eight database sources of the hybrid search, and chronicle hits
// through the whole search, on a real database.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <random>

#include "daemon/search/hybrid.h"
#include "daemon/search/lexical.h"
#include "daemon/search/pagerank.h"
#include "daemon/search/wiki_fixture.h"

namespace tarnwick::search {
namespace {

using testing::PageRow;
using testing::WikiStore;
using Ids = std::vector<std::string>;

Result<LexicalSources> gather(WikiStore& s, PprGraphCache& ppr, std::string_view query, std::size_t fetch = 20) {
    return gather_lexical_sources(*s.db, ppr, fts_match_text(query), query, fetch);
}

TEST(OrText, JoinsTheQuotedPiecesWithOr) {
    EXPECT_EQ(or_text(R"("budget")"), R"("budget")");
    EXPECT_EQ(or_text(R"("budget" "report")"), R"("budget" OR "report")");
    EXPECT_EQ(or_text(R"("a" "b" "c")"), R"("a" OR "b" OR "c")");
    // A phrase is one piece: its inner spaces and doubled quotes do not split it.
    EXPECT_EQ(or_text(R"("make the plan")"), R"("make the plan")");
    EXPECT_EQ(or_text(R"("make the plan" "budget")"), R"("make the plan" OR "budget")");
    EXPECT_EQ(or_text(R"("say ""hi"" now" """x""")"), R"("say ""hi"" now" OR """x""")");
}

TEST(LexicalSources, AQuotedPhraseFindsOnlyRowsHoldingIt) {
    WikiStore s;
    PprGraphCache ppr;
    s.snapshot("phrase", "we make the plan today");
    s.snapshot("scattered", "the plan is what we make of it");
    s.snapshot("one word", "a plan alone");
    s.snapshot("other phrase", "make or the or plan");
    auto got = gather(s, ppr, R"("make the plan")");
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    Ids ids;
    for (const auto& h : got->bm25) ids.push_back(h.snapshot_id);
    EXPECT_EQ(ids, Ids{"phrase"});
    // A single phrase has no any-word form to add rows from.
    EXPECT_TRUE(got->or_bm25.empty());
}

TEST(LexicalSources, FullTextFormsAndTheTopicIndexQuota) {
    WikiStore s;
    PprGraphCache ppr;
    s.snapshot("both", "budget report for march");
    s.snapshot("one", "the budget alone");
    s.exec(R"(INSERT INTO index_entries(topic, snapshot_ids, created_at) VALUES
              ('budget planning', '["x1","x2","x3","x4","x5","x6","x7"]', 1),
              ('budget review', '["y1","x2","y3","y4","y5","y6","y7"]', 1))");

    auto one = gather(s, ppr, "budget");
    ASSERT_TRUE(one.has_value()) << one.error().to_string();
    EXPECT_EQ(one->bm25.size(), 2u);
    EXPECT_TRUE(one->or_bm25.empty());  // one word: no second query
    // First five of each entry; x2 was taken already but uses up one of five.
    auto idx = one->index;
    std::sort(idx.begin(), idx.end());
    EXPECT_EQ(idx, (Ids{"x1", "x2", "x3", "x4", "x5", "y1", "y3", "y4", "y5"}));

    auto two = gather(s, ppr, "budget report");
    ASSERT_TRUE(two.has_value());
    ASSERT_EQ(two->bm25.size(), 1u);
    EXPECT_EQ(two->bm25[0].snapshot_id, "both");
    auto any = two->or_bm25;
    std::sort(any.begin(), any.end());
    EXPECT_EQ(any, (Ids{"both", "one"}));
}

TEST(LexicalSources, WikiPagesGiveTheirNewestSnapshotsAndTitlesAreFoundInTheQuery) {
    WikiStore s;
    PprGraphCache ppr;
    s.page({.slug = "harbor", .title = "Harbor",
            .snapshot_ids = R"(["s1","s2","s3","s4","s5","s6","s7","s8","s9","s10","s11","s12"])"});
    auto h = gather(s, ppr, "harbor");
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->wiki, (Ids{"s12", "s11", "s10", "s9", "s8", "s7", "s6", "s5", "s4", "s3"}));

    // No full-text match: the page whose specific name the query holds as a
    // whole word, longest name first, then the most recently seen.
    s.page({.slug = "alice", .title = "Alice", .snapshot_ids = R"(["a1","a2","a3","a4","a5","a6"])"});
    s.page({.slug = "bob", .title = "Bob", .snapshot_ids = R"(["b1"])"});
    s.page({.slug = "al-b", .title = "Zed", .snapshot_ids = R"(["z1"])", .aliases = "x, Al B"});
    struct Case {
        const char* query;
        Ids want;
    } cases[] = {
        {"lunch with Alice tomorrow", {"a6", "a5", "a4", "a3", "a2"}},  // five for the fallback page
        {"lunch with bob", {}},                                         // "Bob" is not specific
        {"ask al b now", {"z1"}},                                        // a two-word alias
        {"malice aforethought", {}},                                     // not a whole word
    };
    for (const auto& c : cases) {
        auto r = gather(s, ppr, c.query);
        ASSERT_TRUE(r.has_value()) << c.query;
        EXPECT_EQ(r->wiki, c.want) << c.query;
    }
    s.page({.slug = "alice-2", .title = "Alice", .snapshot_ids = R"(["n1"])", .last_seen = 500});
    auto later = s.db->read([](db::Connection& c) { return wiki_page_named_in_text(c, "see alice"); });
    ASSERT_TRUE(later.has_value() && *later);
    EXPECT_EQ((*later)->slug, "alice-2");
}

TEST(LexicalSources, ChronicleConversationAndChatFactSources) {
    WikiStore s;
    PprGraphCache ppr;
    s.exec(R"(INSERT INTO chronicle(chronicle_id, level, period_key, summary_text, generated_at) VALUES
              ('c1', 'day', '2026-03-04', 'harbor budget meeting', 10),
              ('c2', 'quarter', '2026-Q1', 'harbor budget quarter', 10),
              ('c3', 'week', '2026-W10', 'the harbor again', 10))");
    s.snapshot("note0", "harbor plans", 100, "Notes", "tarnwick://chat/0");
    auto before = gather(s, ppr, "harbor budget");
    ASSERT_TRUE(before.has_value()) << before.error().to_string();
    EXPECT_TRUE(before->conversations.empty());
    s.snapshot("chat1", "harbor plans", 100, "tarnwick", "tarnwick://chat/1");
    s.snapshot("web1", "harbor plans", 100, "tarnwick", "https://example.com");
    s.snapshot("note1", "harbor plans", 100, "Notes", "tarnwick://chat/2");
    s.snapshot("src", "source text", 100);
    s.exec(R"(INSERT INTO wiki_facts(slug, fact, source_snapshot_id, created_at, last_confirmed_at, importance) VALUES
              ('chat/me', 'harbor trip is in may', 'src', 1, 1, 7),
              ('chat/me', 'harbor harbor trip', 'src', 1, 1, 2),
              ('chat/me', 'harbor facts of a deleted snapshot', 'gone', 1, 1, NULL),
              ('people/ann', 'harbor fact outside chat', 'src', 1, 1, NULL))");
    auto r = gather(s, ppr, "harbor budget");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto ch = r->chronicle;
    std::sort(ch.begin(), ch.end());
    EXPECT_EQ(ch, (Ids{"chronicle:day:2026-03-04", "chronicle:week:2026-W10"}));  // "quarter" is no level
    ASSERT_EQ(r->conversations.size(), 1u);
    EXPECT_EQ(r->conversations[0].snapshot_id, "chat1");
    ASSERT_EQ(r->chat_facts.size(), 1u);  // one per source snapshot, the best ranked
    EXPECT_EQ(r->chat_facts[0].snapshot_id, "src");
    EXPECT_EQ(r->chat_facts[0].fact, "harbor harbor trip");
    EXPECT_EQ(r->chat_facts[0].importance, 2.0);

    // A failing best-effort source costs only its own list.
    s.exec("DROP TABLE chronicle_fts");
    auto without = gather(s, ppr, "harbor budget");
    ASSERT_TRUE(without.has_value());
    EXPECT_TRUE(without->chronicle.empty());
    EXPECT_EQ(without->conversations.size(), 1u);
}

// The conversation source narrows its match to conversation rows; its hits,
// scores and order must stay exactly those of the plain match over the whole
// store, which is kept here as the reference.
TEST(LexicalSources, ConversationSourceGivesExactlyThePlainMatchOnAGeneratedStore) {
    WikiStore s;
    PprGraphCache ppr;
    const std::vector<std::string> words = {"harbor", "budget", "ferry", "plans", "tarnwick", "Tárnwick", "invoice",
                                            "quarterly", "notes", "the", "a", "meeting", "draft", "review",
                                            "schedule", "ledger", "garden", "signal", "copper", "window"};
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"tarnwick", "tarnwick://chat/"}, {"tarnwick", "tarnwick://inline/"}, {"tarnwick", "tarnwick://import/"},
        {"tarnwick", "tarnwick://nudge/"}, {"tarnwick", "https://example.com/"}, {"Notes", "tarnwick://chat/"},
        {"tarnwick helper", "tarnwick://chat/"}, {"Chrome", "https://docs.example/"}, {"Chrome", ""}};
    std::mt19937 rng(11);
    auto r = s.db->write([&](db::Connection& c) -> Result<void> {
        auto st = TW_TRY(c.prepare(
            "INSERT INTO snapshots(snapshot_id, content, app, window_title, url, captured_at, last_seen_at) "
            "VALUES (?1, ?2, ?3, ?4, NULLIF(?5, ''), ?6, ?6)"));
        for (int i = 0; i < 3000; ++i) {
            std::string content;
            const int n = 3 + static_cast<int>(rng() % 40);
            for (int w = 0; w < n; ++w) content += words[rng() % words.size()] + (w + 1 < n ? " " : "");
            // Most rows are captures of other programs, as in a real store.
            const auto& kind = kinds[i % 10 < 7 ? kinds.size() - 1 - (i % 2) : rng() % kinds.size()];
            const std::string url = kind.second.empty() ? "" : kind.second + std::to_string(i);
            TW_TRY(st.bind_all("s" + std::to_string(i), content, kind.first, words[rng() % words.size()], url,
                               std::int64_t{1000 + i}));
            TW_TRY(st.run());
            TW_TRY(st.reset());
        }
        return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();

    auto reference = [&](const std::string& or_match) {
        return s.db->read([&](db::Connection& c) -> Result<std::vector<std::pair<std::string, double>>> {
            auto st = TW_TRY(c.prepare(
                "SELECT s.snapshot_id, -fts.rank FROM snapshots_fts AS fts JOIN snapshots AS s ON s.rowid = fts.rowid "
                "WHERE snapshots_fts MATCH ?1 AND s.app = 'tarnwick' AND (s.url LIKE 'tarnwick://chat/%' OR "
                "s.url LIKE 'tarnwick://inline/%' OR s.url LIKE 'tarnwick://import/%' OR "
                "s.url LIKE 'tarnwick://nudge/%') ORDER BY fts.rank LIMIT 10"));
            TW_TRY(st.bind(1, or_match));
            std::vector<std::pair<std::string, double>> out;
            while (TW_TRY(st.step())) out.emplace_back(TW_TRY(st.text(0)), TW_TRY(st.real(1)));
            return out;
        });
    };
    std::vector<std::string> queries = {"harbor", "harbor budget", "the a", "tarnwick", "TARNWICK plans",
                                        "Tárnwick ledger", "tarnwick's notes", "nothing-like-this", "copper window"};
    for (int q = 0; q < 40; ++q) {
        std::string query;
        const int n = 1 + static_cast<int>(rng() % 4);
        for (int w = 0; w < n; ++w) query += words[rng() % words.size()] + " ";
        queries.push_back(query);
    }
    int with_hits = 0;
    for (const auto& query : queries) {
        auto got = gather(s, ppr, query);
        ASSERT_TRUE(got.has_value()) << query << ": " << got.error().to_string();
        auto want = reference(or_text(fts_match_text(query)));
        ASSERT_TRUE(want.has_value()) << want.error().to_string();
        std::vector<std::pair<std::string, double>> have;
        for (const auto& h : got->conversations) have.emplace_back(h.snapshot_id, h.score);
        EXPECT_EQ(have, *want) << query;
        with_hits += !want->empty();
    }
    EXPECT_GT(with_hits, 30);  // the comparison is over real result lists, not empty ones
}

TEST(LexicalSources, PageRankFromMatchingPagesOnly) {
    WikiStore s;
    PprGraphCache ppr;
    s.page({.slug = "harbor", .title = "Harbor", .links = R"(["dock"])", .snapshot_ids = R"(["h1"])"});
    s.page({.slug = "dock", .title = "Dock", .snapshot_ids = R"(["d1"])"});
    auto r = gather(s, ppr, "harbor");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ppr, (Ids{"h1", "d1"}));  // the cited snapshot first, then the linked page's
    auto none = gather(s, ppr, "nothing");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->ppr.empty());
}

TEST(DeepSearch, ChronicleKeysBecomeChronicleHits) {
    WikiStore s;
    s.exec(R"(INSERT INTO chronicle(chronicle_id, level, period_key, summary_text, generated_at) VALUES
              ('c1', 'day', '2026-03-04', 'harbor budget meeting', 77),
              ('c2', 'week', '2026-W10', 'harbor week', 88),
              ('c3', 'hour', '2026-03-04T25', 'harbor hour', 99))");
    auto hits = deep_search(*s.db, s.v, "harbor", 10, 1'800'000'000);
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    std::map<std::string, SearchHit> by;
    for (const auto& h : *hits) by[h.snapshot_id] = h;
    ASSERT_EQ(by.size(), 3u);
    const auto& day = by["chronicle:day:2026-03-04"];
    EXPECT_EQ(day.window_title, "day summary \u00b7 2026-03-04");
    EXPECT_EQ(day.app, "chronicle");
    EXPECT_EQ(day.domain, std::optional<std::string>("chronicle"));
    EXPECT_FALSE(day.url);
    EXPECT_EQ(day.text, "harbor budget meeting");
    const auto midnight = date::current_zone()->to_sys(date::local_days{date::year{2026} / 3 / 4}, date::choose::earliest);
    EXPECT_EQ(day.captured_at, std::chrono::duration_cast<std::chrono::seconds>(midnight.time_since_epoch()).count());
    EXPECT_EQ(by["chronicle:week:2026-W10"].captured_at, 88);
    EXPECT_EQ(by["chronicle:hour:2026-03-04T25"].captured_at, 99);  // no such hour

    chronicle::ChronicleEntry long_entry;
    long_entry.level = chronicle::ChronicleLevel::month;
    long_entry.summary_text = std::string(500, 'a');
    EXPECT_EQ(chronicle_hit("k", long_entry).text, std::string(400, 'a') + "\u2026");
}

}  // namespace
}  // namespace tarnwick::search
