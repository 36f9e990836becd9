#include <gtest/gtest.h>

#include "base/unicode.h"
#include "daemon/db/schema.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/test_support.h"
#include "daemon/work/evidence.h"

namespace tarnwick::work_evidence {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

TEST(EvidenceBundleWriter, WritesSortedMembersAndReadsBackUnchanged) {
    for (const json& state : {json{{"z", 1}, {"a", {1, 2}}}, json::array({1, "x"}), json("s"), json(3), json(true),
                              json(false), json(nullptr)}) {
        Bundle b;
        b.claim = {"w1", "work", "Budget", "", state, {"budget"}, {"s2"}};
        b.as_of = -7;
        b.matching_sources = 0;
        b.fingerprint = sha256_hex("");
        if (!state.is_null()) b.sources.push_back({"s2", "h", -5, 10, "Mail", "", "Inbox", {"p1", "p2"}});
        const json written = bundle_to_json(b);
        auto back = bundle_from_json(written);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(bundle_to_json(*back), written);
        EXPECT_EQ(back->claim.state, state);
    }
    Bundle b;
    b.claim.id = "x";
    b.sources.push_back({"s1", "h", 1, 2, "App", "", "T", {}});
    const std::string text = bundle_to_json(b).dump();
    EXPECT_TRUE(text.starts_with("{\"as_of\":0,\"claim\":{\"id\":\"x\""));
    EXPECT_NE(text.find("\"sources\":[{\"app\":\"App\",\"available_at\":2"), std::string::npos);
    EXPECT_NE(text.find("\"url\":\"\""), std::string::npos);
}

TEST(EvidenceClaims, TermsAreDistinctLowerCasedWordsWithoutFiller) {
    struct Case {
        std::string title;
        Strings want;
    } cases[] = {
        {"Q3 2025 budget review", {"budget"}},
        {"M\xC3\xB6te med styrelsen om budgeten", {"styrelsen", "budgeten"}},
        {"Meeting: follow up", {}},
        {"alpha bravo charlie delta echo foxtrot golf hotel", {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"}},
        {"Budget budget BUDGET", {"budget"}},
        {"snake_case x-ray \xD9\xA1\xD9\xA2\xD9\xA3", {"snake", "case", "ray"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_terms(c.title), c.want) << c.title;
}

TEST(EvidenceClaims, PlanYieldsOneClaimPerItemWithStatementsAndCitations) {
    const json plan = {
        {"dated_schedule",
         {{{"id", "e1"}, {"title", "Board meeting budget"}, {"source_snapshot_id", "s9"}},
          {{"id", 5}, {"title", "numeric id only"}}}},
        {"work",
         {{{"id", 7}, {"item_id", "w7"}, {"title", "Invoice Acme"}, {"evidence", {{"snapshot_id", "s3"}}}},
          {{"id", "w1"}, {"title", "Meeting: follow up"}, {"participants", "Anna Berg"},
           {"source_snapshot_ids", {"s2", "s1", "s2"}}},
          {{"id", "w1"}, {"title", "duplicate"}},
          {{"id", "w2"}, {"title", 3}}}},
        {"target_event", {{"id", "e1"}, {"title", "again"}}},
        {"selected",
         {{{"id", "w7"}, {"text", "not this one"}},
          {{"id", 7}, {"text", "Invoice is due"}},
          {{"id", "w1"}},
          {{"id", "w1"}, {"text", "later entries are not read"}}}},
        {"work_context",
         {{"work", {{{"id", "n1"}, {"title", "Nested report"}}}},
          {"work_context", {{"target_event", {{"item_id", "m1"}, {"title", "Deep sync"}}}}}}},
        {"executive_work", {{"work", {{{"id", "x1"}, {"title", "Exec item"}}}}}},
    };
    const auto claims = claims_from_plan(plan);
    Strings ids, kinds, statements;
    for (const auto& c : claims) {
        ids.push_back(c.id);
        kinds.push_back(c.kind);
        statements.push_back(c.statement);
    }
    EXPECT_EQ(ids, (Strings{"e1", "w7", "w1", "n1", "m1", "x1"}));
    EXPECT_EQ(kinds, (Strings{"event", "work", "work", "work", "event", "work"}));
    EXPECT_EQ(statements, (Strings{"", "Invoice is due", "", "", "Prepare for this meeting at its recorded time", ""}));
    EXPECT_EQ(claims[0].source_snapshot_ids, Strings{"s9"});
    EXPECT_EQ(claims[1].source_snapshot_ids, Strings{"s3"});
    EXPECT_EQ(claims[2].terms, (Strings{"anna", "berg"}));
    EXPECT_EQ(claims[2].source_snapshot_ids, (Strings{"s1", "s2"}));
    EXPECT_EQ(claims[2].state, plan["work"][1]);
    for (const json& not_a_plan : {json::array(), json("x"), json(nullptr)}) EXPECT_TRUE(claims_from_plan(not_a_plan).empty());
}

// A text of `n` characters of filler ("x" words) with words placed at
// chosen character positions.
std::string filler(std::size_t n) {
    std::string s;
    while (s.size() < n) s += (s.size() % 10 == 9) ? ' ' : 'x';
    return s;
}
std::string place(std::string s, std::size_t at, std::string_view word) {
    s.replace(at, word.size(), word);
    return s;
}

TEST(EvidencePassages, WindowsAroundHitsAreMergedLimitedAndHalved) {
    const Strings budget = {"budget"};
    EXPECT_EQ(source_passages("", budget), Strings{""});
    EXPECT_EQ(source_passages("Budgets, due", budget), Strings{"Budgets, due"});

    const std::string one = place(filler(5000), 100, "budget");
    EXPECT_EQ(source_passages(one, budget), Strings{one.substr(0, 1150)});

    const std::string two = place(place(filler(5000), 2000, "budget"), 2010, "budget");
    EXPECT_EQ(source_passages(two, budget), Strings{two.substr(1250, 2010 + 1050 - 1250)});

    std::string far = filler(20000);
    for (std::size_t at : {1000u, 5000u, 9000u, 13000u}) far = place(far, at, "budget");
    const auto three = source_passages(far, budget);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0], far.substr(5000 - 750, 1800));
    EXPECT_EQ(three[2], far.substr(13000 - 750, 1800));

    // A merged window of exactly 3800 characters stays whole; 3801 is halved.
    for (std::size_t span : {3800u, 3801u}) {
        const std::size_t last = 750 + span - 1800;
        std::string s(10000, ' ');
        for (std::size_t at : {750u, 1250u, 1750u, 2250u}) s = place(s, at, "budget");
        s = place(s, last, "budget");
        const auto got = source_passages(s, budget);
        if (span == 3800) {
            EXPECT_EQ(got, Strings{s.substr(0, 3800)});
        } else {
            EXPECT_EQ(got, (Strings{s.substr(0, 1900), s.substr(3801 - 1900, 1900)}));
        }
    }

    // Without a hit: the first 2400 characters, counted as characters.
    std::string wide;
    for (int i = 0; i < 2401; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(source_passages(wide, budget), Strings{wide.substr(0, 4800)});
    EXPECT_EQ(source_passages(wide.substr(0, 4800), budget), Strings{wide.substr(0, 4800)});

    // Only the first 24 hits make windows: a 25th far away adds nothing.
    std::string many = filler(40000);
    for (std::size_t i = 0; i < 24; ++i) many = place(many, 100 + i * 20, "budget");
    many = place(many, 30000, "budget");
    const auto limited = source_passages(many, budget);
    ASSERT_EQ(limited.size(), 1u);
    EXPECT_EQ(text::char_count(limited[0]), 100 + 23 * 20 + 1050u);
}

class GatherDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = db::Connection::open(dir / "t.db");
        ASSERT_TRUE(c) << c.error().to_string();
        conn = std::move(*c);
        ASSERT_TRUE(db::schema::migrate(conn));
    }
    void snapshot(const std::string& id, const std::string& content, std::int64_t at, const std::string& app = "Mail",
                  std::optional<std::string> url = std::nullopt, const std::string& title = "w",
                  std::optional<std::int64_t> seen = std::nullopt) {
        auto st = conn.prepare(
            "INSERT INTO snapshots(snapshot_id,content,app,window_title,url,captured_at,last_seen_at) "
            "VALUES(?1,?2,?3,?4,?5,?6,?7)");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind_all(id, content, app, title, url, at, seen.value_or(at)));
        ASSERT_TRUE(st->run());
    }
    Bundle gather(Claim c, std::int64_t as_of = 10000) {
        auto r = gather_sources(conn, std::move(c), as_of);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : Bundle{};
    }
    static Strings source_ids(const Bundle& b) {
        Strings out;
        for (const auto& s : b.sources) out.push_back(s.snapshot_id);
        return out;
    }
    db::testing::TempDir dir;
    db::Connection conn;
};

TEST_F(GatherDb, TermsAreNarrowedToTheRareOnesAndPeopleWidenThem) {
    for (int i = 0; i < 2; ++i) snapshot("a" + std::to_string(i), "alpha bravo charlie", 100 + i);
    for (int i = 0; i < 3; ++i) snapshot("b" + std::to_string(i), "bravo charlie", 200 + i);
    for (int i = 0; i < 4; ++i) snapshot("c" + std::to_string(i), "charlie", 300 + i);
    snapshot("d", "delta", 400);
    snapshot("late", "alpha", 20000);
    // counts: alpha 2, bravo 5, charlie 9, delta 1 -> only terms up to 3.
    Claim c{"w1", "work", "alpha", "", json{{"person", "Bravo"}, {"participants", "charlie zulu"}}, {"alpha"}, {}};
    auto b = gather(c);
    EXPECT_EQ(b.claim.terms, (Strings{"alpha", "bravo"}));
    EXPECT_EQ(b.matching_sources, 5u);
    auto cands = query_candidates(conn, b.claim.terms, 10000);
    ASSERT_TRUE(cands);
    EXPECT_EQ(b.fingerprint, candidate_fingerprint(*cands));

    Claim none{"w2", "work", "t", "", nullptr, {"nothing", "nowhere"}, {"d", "late"}};
    auto nb = gather(none);
    EXPECT_EQ(nb.claim.terms, (Strings{"nothing", "nowhere"}));
    EXPECT_EQ(nb.matching_sources, 0u);
    EXPECT_EQ(source_ids(nb), Strings{"d"});  // "late" is not visible yet
}

TEST_F(GatherDb, ChoiceIsVariedCappedChangesFirstAndSortedOldestFirst) {
    // Four snapshots of one conversation: only three are taken.
    for (int i = 0; i < 4; ++i)
        snapshot("conv" + std::to_string(i), "budget thread message " + std::to_string(i), 1000 + i, "Chrome",
                 "https://mail.example.com/mail/u/0/#inbox/FMfcgzQZTabcdefghijklmnop");
    // Identical passages: the newer one is kept, the older skipped.
    snapshot("same-new", "budget same words", 900, "Notes", std::nullopt, "a");
    snapshot("same-old", "budget same words", 800, "Notes", std::nullopt, "b");
    // An older snapshot that reports a change comes first in the walk.
    snapshot("moved", "Budget meeting rescheduled to Friday", 10, "Calendar");
    snapshot("excluded", "budget", 950, "tilix");
    auto b = gather({"w1", "work", "budget", "", nullptr, {"budget"}, {"excluded", "same-old", "moved"}});
    EXPECT_EQ(b.matching_sources, 7u);
    // conv0 (oldest of the conversation) is the one left out; same-old comes
    // back as a cited source; the excluded program's snapshot never does.
    EXPECT_EQ(source_ids(b), (Strings{"moved", "same-old", "same-new", "conv1", "conv2", "conv3"}));
    for (const auto& s : b.sources) EXPECT_FALSE(s.passages.empty());

    // Twenty distinct matches: twelve chosen, all counted; a cited one is
    // added beyond the twelve.
    for (int i = 0; i < 20; ++i)
        snapshot("n" + std::to_string(i), "invoice number " + std::to_string(i), 2000 + i, "App" + std::to_string(i));
    snapshot("cited", "unrelated text", 5, "Notes");
    auto many = gather({"w2", "work", "invoice", "", nullptr, {"invoice"}, {"cited"}});
    EXPECT_EQ(many.matching_sources, 20u);
    EXPECT_EQ(many.sources.size(), 13u);
    EXPECT_EQ(many.sources.front().snapshot_id, "cited");
    EXPECT_EQ(many.sources.back().snapshot_id, "n19");
}

TEST_F(GatherDb, PlanBundlesFollowClaimOrder) {
    snapshot("s1", "Quarterly budget approved", 100);
    const json plan = {{"work", {{{"id", "w1"}, {"title", "Budget approval"}}}},
                       {"dated_schedule", {{{"id", "e1"}, {"title", "Quarterly sync"}}}}};
    auto r = gather_plan_bundles(conn, plan, 1000);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0]["claim"]["id"], "e1");
    EXPECT_EQ((*r)[1]["claim"]["id"], "w1");
    EXPECT_EQ((*r)[1]["sources"][0]["snapshot_id"], "s1");
    auto back = bundle_from_json((*r)[1]);
    ASSERT_TRUE(back);
    // The stored bundle re-checks as holding until the evidence changes.
    auto held = recheck_evidence(conn, {{"evidence_checks", *r}}, 1000);
    ASSERT_TRUE(held);
    EXPECT_TRUE(*held);
    snapshot("s2", "budget cut", 200);
    EXPECT_FALSE(*recheck_evidence(conn, {{"evidence_checks", *r}}, 1000));
}

}  // namespace
}  // namespace tarnwick::work_evidence
