// The table of wiki page names against a read of every page: the same page
// for every text, before and after pages are added, renamed, seen again and
// removed.
#include <gtest/gtest.h>

#include <random>

#include "base/unicode.h"
#include "daemon/search/lexical.h"
#include "daemon/search/wiki_fixture.h"
#include "daemon/search/wiki_names.h"

namespace tarnwick::search {
namespace {

using testing::PageRow;
using testing::WikiStore;

// Names with separators inside and around them, repeated pieces, case and
// letters outside ASCII (some of which change length when lowered), and
// names too short to count.
const std::vector<std::string> kNamePieces = {
    "Alice",   "alice",   "Bob",   "ab-ab", "C++",       ".NET",  "Émile", "ÉMILE", "\u212Aelvin", "kelvin",
    "İstanbul", "Zoë",    "x",     "New",   "York",      "data",  "lab",   "Q3",    "2026",       "the",
    "o'brien", "Ñandú",   "straße", "STRASSE", "mars-base", "base", "ab"};

std::string pick(std::mt19937& rng, const std::vector<std::string>& from) { return from[rng() % from.size()]; }

std::string name_of(std::mt19937& rng) {
    std::string n = pick(rng, kNamePieces);
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) n += (rng() % 4 ? " " : "-") + pick(rng, kNamePieces);
    return n;
}

PageRow page_of(std::mt19937& rng, int i) {
    PageRow p;
    p.slug = "p" + std::to_string(i);
    p.title = name_of(rng);
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) p.aliases += (p.aliases.empty() ? "" : ", ") + name_of(rng);
    if (rng() % 5 == 0) p.aliases += ", ,  ";
    p.last_seen = static_cast<std::int64_t>(rng() % 5);  // ties are common
    return p;
}

std::vector<std::string> texts_of(std::mt19937& rng) {
    const std::vector<std::string> glue = {" ", ", ", " (", ") ", "-", "'s ", "... ", "x", "", "\u00a0"};
    std::vector<std::string> out = {"", "ab-ab-ab", "xab-ab-ab now", "see alice", "the new york lab"};
    for (int q = 0; q < 300; ++q) {
        std::string t;
        for (int k = 1 + static_cast<int>(rng() % 5); k > 0; --k) t += pick(rng, kNamePieces) + pick(rng, glue);
        out.push_back(text::to_lower(t));
    }
    return out;
}

std::optional<std::string> slug_of(const Result<std::optional<db::WikiPage>>& r) {
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (!r || !*r) return std::nullopt;
    return (*r)->slug;
}

TEST(WikiNameTable, FindsThePageEveryPageReadFindsAcrossChangesToTheWiki) {
    WikiStore s;
    std::mt19937 rng(29);
    for (int i = 0; i < 150; ++i) s.page(page_of(rng, i));
    const auto texts = texts_of(rng);
    WikiNameTable names;
    int found = 0;
    auto compare = [&](const char* stage) {
        for (const auto& t : texts) {
            auto want = s.db->read([&](db::Connection& c) { return wiki_page_named_in_text(c, t); });
            auto got = s.db->read([&](db::Connection& c) { return names.page_named_in_text(c, t); });
            const auto w = slug_of(want);
            EXPECT_EQ(slug_of(got), w) << stage << ": " << t;
            found += w.has_value();
        }
    };
    compare("as written");
    // Each change alone must reach the next search.
    s.page({.slug = "p3", .title = "Quite New Name", .last_seen = 9});
    s.exec("UPDATE wiki_pages SET last_seen = 7 WHERE slug = 'p10'");
    s.exec("UPDATE wiki_pages SET aliases = 'Alice, New York' WHERE slug = 'p11'");
    compare("renamed and seen again");
    s.exec("DELETE FROM wiki_pages WHERE slug IN ('p11', 'p12', 'p13')");
    compare("removed");
    s.page({.slug = "p900", .title = "Alice Cooper", .last_seen = 99, .aliases = "alice"});
    compare("added");
    EXPECT_GT(found, 600);  // most texts name a page: the comparison is over real answers
}

}  // namespace
}  // namespace tarnwick::search
