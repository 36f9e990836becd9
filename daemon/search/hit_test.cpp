// Match text quoting, snippets and the BM25 queries on a real database.
#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "base/unicode.h"
#include "daemon/search/hit.h"
#include "testing/corpus.h"

namespace tarnwick::search {
namespace {

using db::testing::TempDir;

TEST(FtsMatchText, QuotesEveryPieceLiterally) {
    struct Case {
        std::string query, want;
    };
    const Case cases[] = {
        {"  hello   world  ", "\"hello\" \"world\""},
        {"\"hi\"", "\"\"\"hi\"\"\""},
        {"cats OR dogs NOT NEAR", "\"cats\" \"OR\" \"dogs\" \"NOT\" \"NEAR\""},
        {"a*b (c) -d ^e:f", "\"a*b\" \"(c)\" \"-d\" \"^e:f\""},
        {" \t\n\u00a0\u3000 ", ""},
        {"", ""},
        {"x\u2003y", "\"x\" \"y\""},  // Unicode white space splits too
        // Words the user quoted stay one phrase, white space inside collapsed.
        {"\"budget  report\" march", "\"budget report\" \"march\""},
        {"march \"budget report\"", "\"march\" \"budget report\""},
        {"\"a \u3000b\"", "\"a b\""},
        // Not a quoted run: one word, a quote that closes inside a piece, no close.
        {"\"hi\" there", "\"\"\"hi\"\"\" \"there\""},
        {"\"a b\"c d", "\"\"\"a\" \"b\"\"c\" \"d\""},
        {"\"open phrase", "\"\"\"open\" \"phrase\""},
        {"x\"a b\"", "\"x\"\"a\" \"b\"\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(fts_match_text(c.query), c.want) << c.query;
}

TEST(FtsPhrases, ReadsQuotedPhrasesOnce) {
    EXPECT_EQ(fts_phrases("\"Hello\" OR \"WORLD\""), (std::vector<std::string>{"hello", "world"}));
    EXPECT_EQ(fts_phrases("\"a\" \"A\" \"b\""), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(fts_phrases("\"say \"\"hi\"\"\" \"  \" \"tail"), (std::vector<std::string>{"say \"hi\"", "tail"}));
    EXPECT_TRUE(fts_phrases("no quotes").empty());
    // Round trip with the quoting of a query.
    EXPECT_EQ(fts_phrases(fts_match_text("New \"York\" NEAR")),
              (std::vector<std::string>{"new", "\"york\"", "near"}));
}

TEST(Snippet, WindowsAroundTheFirstTermAndMarksEveryOccurrence) {
    // Term first at byte 500 of 2,000: window 367..767, cut on both sides.
    std::string big(2000, 'x');
    big.replace(499, 8, " needle ");
    std::string s = snippet(big, {"Needle"});
    std::string want = "\u2026" + std::string(132, 'x') + " [needle] " + std::string(767 - 507, 'x') + "\u2026";
    EXPECT_EQ(s, want);
    // The plain form is the same window without the marks.
    EXPECT_EQ(excerpt(big, {"Needle"}).plain,
              "\u2026" + std::string(132, 'x') + " needle " + std::string(767 - 507, 'x') + "\u2026");

    // Near the start: no leading ellipsis; a 300-byte text never gets a trailing one.
    std::string short_text(300, 'y');
    short_text.replace(49, 5, " Cat ");
    EXPECT_EQ(snippet(short_text, {"cat"}),
              std::string(49, 'y') + " [Cat] " + std::string(246, 'y'));

    // No term found: the first 400 bytes, unmarked.
    EXPECT_EQ(snippet(std::string(500, 'z'), {"q"}), std::string(400, 'z') + "\u2026");
    EXPECT_EQ(snippet("", {"q"}), "");

    // At a shared position the shorter term wins; later occurrences are marked too.
    EXPECT_EQ(snippet("New York is new", {"new york", "new"}), "[New] York is [new]");
    // The Kelvin sign lower-cases to one byte; the mark covers the whole word.
    EXPECT_EQ(snippet("temp in \u212Aelvin now", {"kelvin"}), "temp in [\u212Aelvin] now");
    // Only A to Z are lowered, not the characters beside them.
    EXPECT_EQ(snippet("12345678@AZ[`az{0", {"@az[`az{"}), "12345678[@AZ[`az{]0");
    // Overlapping occurrences do not nest marks.
    EXPECT_EQ(snippet("aa aaa", {"aa"}), "[aa] aaa");
}

// Only whole words are marked: a term inside a longer word ("i" and "on" in
// "conversation", a question's little words) is left as it is, in any script.
TEST(Snippet, MarksWholeWordsOnly) {
    const struct {
        const char* text;
        std::vector<std::string> terms;
        const char* marked;
    } cases[] = {
        {"Tarnwick conversation", {"i", "on", "what"}, "Tarnwick conversation"},
        {"What I said on Tarnwick", {"i", "on", "what"}, "[What] [I] said [on] Tarnwick"},
        {"on-line (on) on.", {"on"}, "[on]-line ([on]) [on]."},
        {"r\u00e9sum\u00e9 sum", {"sum"}, "r\u00e9sum\u00e9 [sum]"},
        {"Tarnwick's plan", {"tarnwick"}, "[Tarnwick]'s plan"},
        {"plans plan", {"plan"}, "plans [plan]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(snippet(c.text, c.terms), c.marked) << c.text;
        EXPECT_EQ(excerpt(c.text, c.terms).plain, c.text) << c.text;
    }
}

TEST(Snippet, TheFirstTermIsFoundWhereverTheTextIsReadFrom) {
    // The text is lowered a piece at a time; a term at any place, across the
    // places where pieces meet, behind a shorter term that starts later, or
    // after letters outside ASCII, gives the window around its first byte.
    struct Case {
        std::size_t at;         // where "Needle" starts
        std::string before;     // replaces the bytes just before it
        std::size_t other_at;   // where "eed" also stands (0: nowhere)
    };
    const std::vector<Case> cases = {
        {0, "", 0},      {300, "", 0},     {507, "", 0},     {508, "", 0},   {511, "", 0},   {512, "", 0},
        {1020, "", 0},   {1535, "", 0},    {1600, "", 0},    {511, "", 600}, {509, "", 514}, {700, "\u00e9", 0},
        {900, "\u212a", 0}, {507, "", 1100},
    };
    for (const auto& c : cases) {
        std::string text(2000, ' ');
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('0' + i % 10);
        text.replace(c.at, 6, "Needle");
        if (c.other_at) text.replace(c.other_at, 3, "EED");
        if (!c.before.empty()) text.replace(c.at - c.before.size(), c.before.size(), c.before);
        const std::size_t first = c.other_at && c.other_at < c.at + 1 ? c.other_at : c.at;
        const std::size_t start = first < 133 ? 0 : first - 133;
        const auto got = excerpt(text, {"needle", "eed"});
        EXPECT_NE(got.plain.find("Needl"), std::string::npos) << c.at;
        // The window starts 133 bytes before the first term.
        const std::string lead = start > 0 ? "\u2026" : "";
        EXPECT_EQ(got.plain.substr(0, lead.size() + 20), lead + text.substr(start, 20)) << c.at;
        // The terms stand inside runs of digits: no whole word, no mark.
        EXPECT_EQ(got.marked, got.plain) << c.at;
    }
}

TEST(Snippet, KeepsMultiByteCharactersWholeAtTheWindowEdge) {
    // 399 ASCII bytes then a 3-byte character straddling byte 400.
    std::string t = std::string(399, 'a') + "\u20ac" + "tail";
    std::string s = snippet(t, {});
    EXPECT_EQ(s, std::string(399, 'a') + "\u20ac" + "\u2026");
    // Start moved down to the character's first byte.
    std::string v = std::string(11, 'b') + "\u00e9" + std::string(120, 'c') + " hit";
    // hit at 11+2+121 = 134 -> start 1.
    EXPECT_EQ(snippet(v, {"hit"}), "\u2026" + std::string(10, 'b') + "\u00e9" + std::string(120, 'c') + " [hit]");
    std::string w = std::string(1, 'b') + "\u00e9" + std::string(130, 'c') + " hit";
    // hit at 1+2+131 = 134 -> start 1 (é's first byte); é kept whole.
    EXPECT_EQ(snippet(w, {"hit"}), "\u2026\u00e9" + std::string(130, 'c') + " [hit]");
    std::string x = std::string(1, 'b') + "\u00e9" + std::string(131, 'c') + " hit";
    // hit at 135 -> start 2, inside é -> moved down to 1.
    EXPECT_EQ(snippet(x, {"hit"}), "\u2026\u00e9" + std::string(131, 'c') + " [hit]");
}

// The lowering decoded character by character, as the search first did it.
std::pair<std::string, std::vector<std::size_t>> lowered_one_by_one(std::string_view s) {
    std::pair<std::string, std::vector<std::size_t>> r;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t at = pos;
        const char32_t c = text::next_code_point(s, pos);
        const std::size_t before = r.first.size();
        if (c < 0x80)
            r.first += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        else
            r.first += text::to_lower(s.substr(at, pos - at));
        r.second.insert(r.second.end(), r.first.size() - before, at);
    }
    return r;
}

TEST(LowercaseWithOffsets, SameAsDecodingEveryCharacter) {
    std::vector<std::string> texts = {
        "",
        "Plain ASCII, With CAPITALS and 123 digits!",
        std::string("nul \0 inside", 12),
        "\u212Aelvin \u0130stanbul Stra\u00DFe \u00C9T\u00C9 \u03A3\u039F\u03A6\u0399\u0391 \U0001F600 End",
        "bad \xff\xfe bytes \xc0\x80 overlong \xe2\x82 cut \xed\xa0\x80 surrogate",
        "\xc3",
    };
    tarnwick::testing::EnglishText prose(7);
    for (int i = 0; i < 20; ++i) texts.push_back(prose.prose(200));
    for (const auto& t : texts) {
        const auto got = lowercase_with_offsets(t);
        std::vector<std::size_t> offsets;
        for (std::size_t i = 0; i < got.low.size(); ++i) offsets.push_back(got.source(i));
        EXPECT_EQ(std::make_pair(got.low, offsets), lowered_one_by_one(t)) << t;
    }
}

struct HitStore {
    TempDir dir;
    std::shared_ptr<db::Db> db;
    HitStore() {
        auto r = db::open_database(dir.path());
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        db = *r;
    }
    void add(const std::string& id, const std::string& content, std::int64_t at,
             std::optional<std::string> body = std::nullopt) {
        auto r = db->write([&](db::Connection& c) -> Result<void> {
            auto st = TW_TRY(c.prepare(
                "INSERT INTO snapshots(snapshot_id, content, app, window_title, url, domain, captured_at, "
                "last_seen_at, body, focused_name) VALUES (?1, ?2, 'Mail', 'Inbox', NULL, 'example.com', ?3, ?3, "
                "?4, 'Reply')"));
            TW_TRY(st.bind_all(id, content, at, body));
            TW_TRY(st.run());
            return {};
        });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    template <class F>
    auto read(F&& f) {
        return db->write(std::forward<F>(f));
    }
};

std::vector<std::string> ids(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.snapshot_id);
    return out;
}

TEST(Bm25Search, RanksBestFirstAndReadsEveryColumn) {
    HitStore s;
    s.add("one", "the quarterly report mentions budget once", 100);
    s.add("two", "budget budget budget: the budget report", 200, "Body text about the budget");
    s.add("three", "nothing relevant here", 300);
    auto hits = s.read([&](db::Connection& c) { return search::bm25::search(c, fts_match_text("budget"), 10); });
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    ASSERT_EQ(ids(*hits), (std::vector<std::string>{"two", "one"}));
    EXPECT_GT((*hits)[0].score, (*hits)[1].score);
    EXPECT_GT((*hits)[1].score, 0.0);
    // The body wins over the content for the text: the excerpt as it is,
    // and its marked form.
    EXPECT_EQ((*hits)[0].text, "Body text about the budget");
    EXPECT_EQ((*hits)[0].marked, "Body text about the [budget]");
    EXPECT_EQ((*hits)[0].app, "Mail");
    EXPECT_EQ((*hits)[0].domain, "example.com");
    EXPECT_FALSE((*hits)[0].url.has_value());
    EXPECT_EQ((*hits)[0].focused_name, "Reply");
    EXPECT_EQ((*hits)[0].captured_at, 200);

    auto none = s.read([&](db::Connection& c) { return search::bm25::search(c, fts_match_text("budget"), 0); });
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST(Bm25Search, OperatorWordsAndPunctuationAreLiteral) {
    HitStore s;
    s.add("a", "cats and dogs", 1);
    s.add("b", "cats OR dogs NOT birds", 2);
    s.add("c", "price: (net) -5* total", 3);
    struct Case {
        std::string query;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"cats OR dogs", {"b"}},       // OR is a word that must occur
        {"NOT", {"b"}},
        {"(net) -5*", {"c"}},          // no syntax error, tokens as phrases
        {"cats AND", {"a"}},
        {"\"cats", {"a", "b"}},        // a stray quote stays literal
        {"\"cats and\"", {"a"}},      // quoted words are one phrase
        {"\"and cats\"", {}},
        {"\"or dogs\" cats", {"b"}},
    };
    for (const auto& c : cases) {
        auto hits = s.read([&](db::Connection& conn) { return search::bm25::search(conn, fts_match_text(c.query), 10); });
        ASSERT_TRUE(hits.has_value()) << c.query << ": " << hits.error().to_string();
        auto got = ids(*hits);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.want) << c.query;
    }
    // Punctuation only: quoted, it matches nothing rather than failing.
    auto p = s.read([&](db::Connection& conn) { return search::bm25::search(conn, fts_match_text("*** ()"), 10); });
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    EXPECT_TRUE(p->empty());
    // A raw, unquoted syntax error is reported, not swallowed.
    auto bad = s.read([&](db::Connection& conn) { return search::bm25::search(conn, "AND (", 10); });
    EXPECT_FALSE(bad.has_value());
}

TEST(Bm25SearchNewest, RanksOnlyTheNewestMatchesInTheFullSearchOrder) {
    HitStore s;
    // Stored in this order; every other one lacks "report", and a snapshot
    // without the word sits between them, so the newest matches of the two
    // forms differ.
    std::vector<std::string> stored;
    for (int i = 0; i < 9; ++i) {
        std::string content;
        for (int k = 0; k <= (i * 5) % 7; ++k) content += "budget ";
        content += i % 2 ? "report " : "memo ";
        content += std::string(static_cast<std::size_t>(i), 'x');
        s.add("s" + std::to_string(i), content, 100 + i);
        stored.push_back("s" + std::to_string(i));
        if (i == 4) s.add("other", "nothing to see", 104);
    }
    auto run = [&](auto&& search) {
        auto r = s.read(search);
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r ? ids(*r) : std::vector<std::string>{};
    };
    for (const std::string& match : {fts_match_text("budget"), fts_match_text("budget report"),
                                    std::string(R"("memo" OR "report")")}) {
        const auto all = run([&](db::Connection& c) { return search::bm25::search_engine_sorted(c, match, 100); });
        ASSERT_FALSE(all.empty()) << match;
        for (std::int64_t newest : {1, 2, 3, 5, 9, 50}) {
            for (std::int64_t limit : {2, 100}) {
                // The oracle: the full ranking kept to the `newest` matches
                // stored last, then cut to the limit.
                std::vector<std::string> recent;
                for (auto it = stored.rbegin(); it != stored.rend() && std::ssize(recent) < newest; ++it)
                    if (std::find(all.begin(), all.end(), *it) != all.end()) recent.push_back(*it);
                std::vector<std::string> want;
                for (const auto& id : all)
                    if (std::find(recent.begin(), recent.end(), id) != recent.end() && std::ssize(want) < limit)
                        want.push_back(id);
                const auto got = run([&](db::Connection& c) { return search::bm25::search_newest(c, match, limit, newest); });
                EXPECT_EQ(got, want) << match << " newest " << newest << " limit " << limit;
            }
        }
    }
    // Ranking nothing is a caller's mistake, not an empty answer.
    auto zero = s.read([&](db::Connection& c) { return search::bm25::search_newest(c, fts_match_text("budget"), 5, 0); });
    EXPECT_FALSE(zero.has_value());
}

TEST(SnapshotCandidatesFts, WindowIsHalfOpen) {
    HitStore s;
    s.add("before", "shared word", 99);
    s.add("at_from", "shared word", 100);
    s.add("inside", "shared word", 150);
    s.add("at_to", "shared word", 200);
    auto hits = s.read([&](db::Connection& c) {
        return snapshot_candidates_fts(c, fts_match_text("shared"), 100, 200, 10);
    });
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    auto got = ids(*hits);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"at_from", "inside"}));
}

TEST(SnapshotHitFromRow, WrongTypesAndNullsAreErrors) {
    HitStore s;
    auto r = s.read([&](db::Connection& c) -> Result<std::vector<std::string>> {
        std::vector<std::string> errs;
        const char* rows[] = {
            "SELECT 'id','app','t',NULL,NULL,5,'text',1.5,NULL,NULL,NULL",   // valid
            "SELECT NULL,'app','t',NULL,NULL,5,'text',1.5,NULL,NULL,NULL",   // null id
            "SELECT 'id','app','t',NULL,NULL,'five','text',1.5,NULL,NULL,NULL",  // text time
            "SELECT 'id','app','t',NULL,NULL,5,NULL,1.5,NULL,NULL,NULL",     // null text
            "SELECT 'id','app','t',NULL,NULL,5,'text','x',NULL,NULL,NULL",   // text score
        };
        for (const char* sql : rows) {
            auto st = TW_TRY(c.prepare(sql));
            TW_TRY(st.step());
            auto h = snapshot_hit_from_row(st, {"text"});
            errs.push_back(h ? h->text + "|" + h->marked : "error");
        }
        return errs;
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, (std::vector<std::string>{"text|[text]", "error", "error", "error", "error"}));
}

}  // namespace
}  // namespace tarnwick::search
