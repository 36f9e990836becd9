// Saving a wiki page as the user's own memory through its route: the
// checks, the optimistic revision, the history and a hand-back.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "daemon/search/handle.h"
#include "daemon/search/routes.h"
#include "daemon/search/wiki_fixture.h"
#include "daemon/search/wiki_routes.h"
#include "daemon/search/wiki_memory.h"
#include "daemon/runtime/state.h"

namespace tarnwick::wiki_memory {
namespace {

using nlohmann::json;
using search::testing::WikiStore;

class WikiMemory : public ::testing::Test {
protected:
    void SetUp() override {
        auto t = search::testing::search_routes();
        ASSERT_TRUE(t.has_value());
        table_ = std::move(*t);
        app_ = state::AppState::restore(state::StateSettings{});
        ctx_.db = s_.db;
        ctx_.search = search::new_handle(s_.db, s_.v, &pool_);
        ctx_.app = app_;
        s_.snapshot("cited", "what the page was drawn from");
        s_.page({.slug = "ann", .title = "Ann", .snapshot_ids = R"(["cited"])", .updated_at = 100, .summary = "old sum",
                 .body = "old body"});
        s_.exec("INSERT INTO wiki_facts(slug, fact, created_at, last_confirmed_at) VALUES ('ann', 'a fact', 1, 1)");
        s_.exec("INSERT INTO wiki_embeddings(slug, source_rev, model, vec) VALUES ('ann', 100, 'm', x'00')");
    }
    server::RouteResult post(const json& body) {
        boost::asio::io_context io;
        const std::string text = body.is_string() ? body.get<std::string>() : body.dump();
        auto f = boost::asio::co_spawn(io, table_.dispatch_post("/personalization/wiki", text, ctx_),
                                       boost::asio::use_future);
        io.run();
        return f.get();
    }
    static json save(std::int64_t revision, const std::string& body = "new body", const std::string& corrections = "",
                     bool resume = false) {
        return json{{"slug", "ann"},       {"revision", revision}, {"expected_body", "old body"},
                    {"expected_summary", "old sum"}, {"summary", " new sum "},   {"body", body},
                    {"corrections", corrections},    {"resume", resume}};
    }
    std::int64_t count(const std::string& sql) {
        auto r = s_.db->read([&](db::Connection& c) { return c.query_int(sql); });
        return r ? *r : -1;
    }
    std::vector<std::string> column(const std::string& sql) {
        return s_.db->read([&](db::Connection& c) { return db::testing::strings(c, sql); });
    }
    WikiStore s_;
    BlockingPool pool_{1};
    server::RouteTable table_;
    std::shared_ptr<state::AppState> app_;
    server::RouteContext ctx_;
};

TEST_F(WikiMemory, FirstSaveWritesThePageHistoryAndDropsFactsAndVector) {
    auto r = post(save(0, "  new body ", " call her Annie "));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ((*r)["revision"], 1);
    EXPECT_EQ((*r)["pinned"], true);
    EXPECT_EQ((*r)["corrections"], "call her Annie");
    EXPECT_EQ((*r)["draft_body"], "new body");
    EXPECT_EQ((*r)["page"]["body"], "new body\n\n## Your corrections\ncall her Annie");
    EXPECT_EQ((*r)["page"]["summary"], "new sum");
    EXPECT_EQ((*r)["page"]["model_used"], "user");
    EXPECT_EQ((*r)["page"]["is_dirty"], false);
    EXPECT_GT((*r)["page"]["updated_at"].get<std::int64_t>(), 100);
    ASSERT_EQ((*r)["history"].size(), 2u);  // the saved version, then the page as it was
    EXPECT_EQ((*r)["history"][0]["corrections"], "call her Annie");
    EXPECT_EQ((*r)["history"][1]["body"], "old body");
    ASSERT_EQ((*r)["sources"].size(), 1u);
    EXPECT_EQ((*r)["sources"][0]["snapshot_id"], "cited");
    EXPECT_EQ(count("SELECT count(*) FROM wiki_facts WHERE invalid_at IS NULL"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM wiki_embeddings"), 0);

    // The same revision again: the page changed meanwhile.
    auto again = post(save(0));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, kChanged);
}

TEST_F(WikiMemory, ChecksComeBeforeAnyWrite) {
    struct Case {
        json body;
        std::string error;
    } cases[] = {
        {[] { auto j = save(0); j["summary"] = std::string(2001, 's'); return j; }(), std::string(kTooLong)},
        {[] { auto j = save(0, " ", "\t"); j["summary"] = "\n"; return j; }(), std::string(kBlank)},
        {[] { auto j = save(0); j["slug"] = "nobody"; return j; }(), std::string(kNotFound)},
        {save(3), std::string(kChanged)},
        {[] { auto j = save(0); j["expected_body"] = "old body "; return j; }(), std::string(kChanged)},
    };
    for (const auto& c : cases) {
        auto r = post(c.body);
        ASSERT_FALSE(r.has_value()) << c.body.dump();
        EXPECT_EQ(r.error().message, c.error);
    }
    auto missing = post(json{{"slug", "ann"}, {"revision", 0}, {"expected_body", "old body"}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message.rfind("invalid body", 0), std::string::npos) << missing.error().message;
    EXPECT_NE(missing.error().message.find("expected_summary"), std::string::npos) << missing.error().message;
    EXPECT_EQ(count("SELECT count(*) FROM personalization_wiki_history"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM personalization_wiki"), 0);

    auto fits = save(0);
    fits["summary"] = std::string(2000, 's');
    fits.erase("resume");  // defaults to false
    EXPECT_TRUE(post(fits).has_value());
}

TEST_F(WikiMemory, ResumeHandsThePageBackUnchanged) {
    auto r = post(save(0, " ", "", true));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ((*r)["pinned"], false);
    EXPECT_EQ((*r)["corrections"], "");
    EXPECT_EQ((*r)["page"]["body"], "old body");
    EXPECT_EQ((*r)["page"]["is_dirty"], true);
    EXPECT_EQ((*r)["revision"], 1);
}

TEST_F(WikiMemory, ReadShowsTheDraftByPinStateAndTheNewestSources) {
    auto get = [&](std::optional<std::string> slug) {
        server::QueryMap q;
        if (slug) q.emplace("slug", *slug);
        boost::asio::io_context io;
        auto f = boost::asio::co_spawn(io, table_.dispatch_get("/personalization/wiki", q, ctx_), boost::asio::use_future);
        io.run();
        return f.get();
    };
    for (auto slug : {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("bob")}) {
        auto r = get(slug);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, kNotFound);
    }
    // No memory yet: the page body is the draft.
    auto fresh = get("ann");
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
    EXPECT_EQ((*fresh)["revision"], 0);
    EXPECT_EQ((*fresh)["pinned"], false);
    EXPECT_EQ((*fresh)["draft_body"], "old body");
    EXPECT_TRUE((*fresh)["history"].empty());

    // A pinned save shows the user's body alone as the draft and clears the
    // page's stored claims; a resume shows the live page body again.
    s_.exec("UPDATE wiki_pages SET body_claims = '[]' WHERE slug = 'ann'");
    ASSERT_TRUE(post(save(0, "mine", "notes")).has_value());
    EXPECT_EQ(count("SELECT count(*) FROM wiki_pages WHERE body_claims IS NULL"), 1);
    auto pinned = get("ann");
    EXPECT_EQ((*pinned)["draft_body"], "mine");
    EXPECT_EQ((*pinned)["page"]["body"], "mine\n\n## Your corrections\nnotes");
    auto resume = save(1, "", "", true);
    resume["expected_body"] = "mine\n\n## Your corrections\nnotes";
    resume["expected_summary"] = "new sum";
    ASSERT_TRUE(post(resume).has_value());
    s_.exec("UPDATE wiki_pages SET body = 'regenerated' WHERE slug = 'ann'");
    EXPECT_EQ((*get("ann"))["draft_body"], "regenerated");

    // Twenty cited snapshots: the last twelve, oldest capture first; a
    // deleted one is simply missing.
    json ids = json::array();
    for (int i = 0; i < 20; ++i) {
        const std::string id = "s" + std::to_string(i);
        ids.push_back(id);
        if (i != 15) s_.snapshot(id, "text " + id, 1000 - i);
    }
    s_.exec("UPDATE wiki_pages SET snapshot_ids = '" + ids.dump() + "' WHERE slug = 'ann'");
    std::vector<std::string> got;
    auto with_sources = get("ann");
    ASSERT_TRUE(with_sources.has_value()) << with_sources.error().message;
    for (const auto& s : (*with_sources)["sources"]) got.push_back(s["snapshot_id"]);
    EXPECT_EQ(got, (std::vector<std::string>{"s19", "s18", "s17", "s16", "s14", "s13", "s12", "s11", "s10", "s9", "s8"}));
}

TEST_F(WikiMemory, SeedingMergesByNameAndIsServedOnlyInTestMode) {
    auto seed = [&](const std::string& body) {
        boost::asio::io_context io;
        auto f = boost::asio::co_spawn(io, table_.dispatch_post("/e2e/seed-wiki", body, ctx_), boost::asio::use_future);
        io.run();
        return f.get();
    };
    auto off = seed("not json");
    ASSERT_FALSE(off.has_value());
    EXPECT_EQ(off.error().message, "/e2e/seed-wiki is only served under TARNWICK_E2E");

    ctx_.e2e_mode = true;
    auto bad = seed(R"({"pages":[{"page_type":"x"}]})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message.rfind("invalid body: ", 0), 0u) << bad.error().message;
    // A page whose title gives no slug is passed over; the others are seeded.
    auto skipped = seed(R"({"pages":[{"title":"!!!"},{"title":"Quiet Page"}]})");
    ASSERT_TRUE(skipped.has_value()) << skipped.error().message;
    EXPECT_EQ(*skipped, json::parse(R"({"ok":true,"slugs":["quiet-page"]})"));
    EXPECT_EQ(count("SELECT count(*) FROM wiki_pages"), 2);

    auto r = seed(R"({"pages":[{"title":"Blue Harbor","summary":"a project","facts":[{"text":"started in May","as_of":"2026-05-01"},{"text":" 8 bytes! "},{"text":"7 bytes"}]},
                              {"title":"ANN","body":"seeded body"}]})");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, json::parse(R"({"ok":true,"slugs":["blue-harbor","ann"]})"));
    EXPECT_EQ(count("SELECT count(*) FROM wiki_pages WHERE slug = 'blue-harbor' AND page_type = 'person' AND "
                    "summary = 'a project' AND model_used = 'e2e-seed' AND is_dirty = 0 AND links = '[]'"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM wiki_facts WHERE slug = 'blue-harbor' AND as_of = '2026-05-01'"), 1);
    // Stored trimmed, without a source; a 7-byte fact is not stored.
    EXPECT_EQ(count("SELECT count(*) FROM wiki_facts WHERE slug = 'blue-harbor' AND fact = '8 bytes!' AND as_of IS NULL "
                    "AND source_snapshot_id IS NULL"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM wiki_facts WHERE fact LIKE '%7 bytes%'"), 0);
    EXPECT_EQ(count("SELECT mention_count FROM wiki_pages WHERE slug = 'ann'"), 2);  // merged into the existing page
    EXPECT_EQ(count("SELECT count(*) FROM wiki_pages WHERE slug = 'ann' AND body = 'seeded body'"), 1);

    // Seeding again with the same facts (case and spaces aside) confirms
    // them and adds no row; facts the seed no longer names are retired.
    s_.exec("UPDATE wiki_facts SET last_confirmed_at = 1 WHERE slug = 'blue-harbor'");
    auto again = seed(R"({"pages":[{"title":"Blue Harbor","facts":[{"text":" STARTED in may "},{"text":"8 BYTES!"}]}]})");
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(count("SELECT count(*) FROM wiki_facts WHERE slug = 'blue-harbor' AND last_confirmed_at > 1 AND "
                    "invalid_at IS NULL"),
              2);
    EXPECT_EQ(count("SELECT count(*) FROM wiki_facts WHERE slug = 'blue-harbor'"), 2);
    auto changed = seed(R"({"pages":[{"title":"Blue Harbor","facts":[{"text":"ships in June"}]}]})");
    ASSERT_TRUE(changed.has_value()) << changed.error().message;
    EXPECT_EQ(column("SELECT fact FROM wiki_facts WHERE slug = 'blue-harbor' AND invalid_at IS NULL"),
              (std::vector<std::string>{"ships in June"}));
    EXPECT_EQ(count("SELECT count(*) FROM wiki_facts WHERE slug = 'blue-harbor' AND invalid_at IS NOT NULL"), 2);
    // Seeded without facts, the page keeps none.
    ASSERT_TRUE(seed(R"({"pages":[{"title":"Blue Harbor"}]})").has_value());
    EXPECT_EQ(count("SELECT count(*) FROM wiki_facts WHERE slug = 'blue-harbor' AND invalid_at IS NULL"), 0);
}

}  // namespace
}  // namespace tarnwick::wiki_memory
