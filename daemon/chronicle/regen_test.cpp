#include "daemon/chronicle/regen.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/chronicle/test_chronicle.h"

namespace tarnwick::chronicle {
namespace {

using testing::Rig;

constexpr std::int64_t kRegenNow = 1'741'780'800;  // 2025-03-12T12:00:00Z

struct Regen : ::testing::Test {
    Rig rig;
    Regen() { rig.set_now(kRegenNow); }
    void page(const std::string& slug, int mentions, std::int64_t last_seen, const std::string& extra_cols = "",
              const std::string& extra_vals = "") {
        rig.exec("INSERT INTO wiki_pages (slug, page_type, title, mention_count, first_seen, last_seen, is_dirty, "
                 "updated_at" + extra_cols + ") VALUES ('" + slug + "', 'project', 'Title " + slug + "', " +
                 std::to_string(mentions) + ", 1, " + std::to_string(last_seen) + ", 1, 1" + extra_vals + ")");
    }
    std::string text(const std::string& sql) {
        return *rig.db->read([&](db::Connection& c) -> Result<std::string> {
            auto st = TW_TRY(c.prepare(sql));
            if (!TW_TRY(st.step())) return std::string("<no row>");
            auto v = TW_TRY(st.opt_text(0));
            return v.value_or("<null>");
        });
    }
    std::vector<std::string> due() {
        auto r = rig.db->scan([&](db::Connection& c) { return list_wiki_pages_due_for_regen(c, kRegenNow); });
        EXPECT_TRUE(r.has_value());
        std::vector<std::string> out;
        for (const auto& p : *r) out.push_back(p.slug);
        return out;
    }
};

TEST_F(Regen, PagesDueAreDirtyMentionedTwiceUnblockedAndUnpinned) {
    for (int i = 0; i < 10; ++i) page("p" + std::to_string(i), 2, 100 + i);
    page("once", 1, 999);
    page("blocked-now", 3, 998, ", regen_blocked_until", ", " + std::to_string(kRegenNow));
    page("blocked-later", 3, 997, ", regen_blocked_until", ", " + std::to_string(kRegenNow + 1));
    page("pinned", 3, 996);
    page("unpinned", 3, 995);
    rig.exec("INSERT INTO personalization_wiki (slug, revision, pinned) VALUES ('pinned', 1, 1), ('unpinned', 1, 0)");
    EXPECT_EQ(due(), (std::vector<std::string>{"blocked-now", "unpinned", "p9", "p8", "p7", "p6", "p5", "p4"}));
}

TEST_F(Regen, FinishStoresTheContentACoolDownAndTheClaims) {
    page("a", 2, 1, ", regen_failures, regen_block_reason", ", 2, 'old'");
    page("pin", 2, 1, ", body", ", 'kept'");
    rig.exec("INSERT INTO personalization_wiki (slug, revision, pinned) VALUES ('pin', 1, 1)");
    for (const char* slug : {"a", "pin"}) {
        auto r = rig.db->write([&](db::Connection& c) {
            return finish_wiki_page_regen(c, slug, "  sum \n", "\n- body  ", {"x", "y"}, "m", "[]", kRegenNow);
        });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    EXPECT_EQ(text("SELECT summary || '|' || body || '|' || links || '|' || model_used || '|' || updated_at || '|' || "
                   "is_dirty || '|' || regen_failures || '|' || regen_blocked_until || '|' || "
                   "coalesce(regen_block_reason, 'null') || '|' || body_claims FROM wiki_pages WHERE slug = 'a'"),
              "sum|- body|[\"x\",\"y\"]|m|" + std::to_string(kRegenNow) + "|0|0|" + std::to_string(kRegenNow + 21600) + "|null|[]");
    EXPECT_EQ(text("SELECT body || '|' || is_dirty || '|' || regen_blocked_until || '|' || coalesce(body_claims, "
                   "'null') FROM wiki_pages WHERE slug = 'pin'"),
              "kept|1|" + std::to_string(kRegenNow + 21600) + "|null");
    // Dirty again a minute later: still cooling down.
    rig.exec("UPDATE wiki_pages SET is_dirty = 1 WHERE slug = 'a'");
    EXPECT_EQ(due(), std::vector<std::string>{});
    auto claims = rig.db->read([](db::Connection& c) { return load_wiki_page_claims(c, "nobody"); });
    ASSERT_TRUE(claims.has_value());
    EXPECT_FALSE(claims->has_value());
}

TEST(RegenEvidence, ExcerptAroundTheLatestMention) {
    const std::string a250(250, 'a'), b(400, 'b');
    struct Case {
        std::string text;
        std::vector<std::string> terms;
        std::string want;
    };
    const Case cases[] = {
        // A mention at character 250 starts the excerpt at 0; at 251 at 1, marked.
        {a250 + "Tarn" + b, {"Tarn"}, a250 + "Tarn" + std::string(350, 'b') + "\u2026"},
        {"\u00e9" + a250 + "Tarn", {"Tarn"}, "\u2026" + a250 + "Tarn"},
        // The latest occurrence wins; at the same place the title beats an alias.
        {"Tw x Tarnwick y", {"Tarnwick", "Tw", "Tarn"}, "Tw x Tarnwick y"},
        {"xx TarnW", {" TarnW ", "Tarn"}, "xx TarnW"},
        // One-character and over-long terms never match: head and tail.
        {std::string(300, 'c') + "z" + std::string(400, 'd'), {"z", std::string(800, 'q')},
         std::string(250, 'c') + "\n\u2026\n" + std::string(350, 'd')},
    };
    for (const auto& c : cases) EXPECT_EQ(mention_excerpt(c.text, c.terms), c.want);
}

TEST_F(Regen, EvidenceBlocksAndParking) {
    rig.snapshot("s2", kRegenNow - 100, "later about Tarnwick", std::nullopt, std::nullopt, "Editor", "b.md");
    rig.snapshot("s1", kRegenNow - 86400 * 2, "raw", std::string("body mentions Tarnwick"), std::nullopt, "Mail", "Inbox");
    auto ev = *rig.db->scan([&](db::Connection& c) -> Result<RegenEvidence> {
        return regen_evidence(c, {"s2", "gone", "s1"}, "Tarnwick", {}, rig.ctx.zone);
    });
    EXPECT_EQ(ev.text, "#1\n[2025-03-10 \u00b7 Mail \u00b7 Inbox]\nbody mentions Tarnwick\n---\n"
                       "#2\n[2025-03-12 \u00b7 Editor \u00b7 b.md]\nlater about Tarnwick");
    EXPECT_EQ(ev.ids, (std::vector<std::string>{"s1", "s2"}));

    page("a", 2, 1);
    auto park = [&](bool counts, const std::string& reason) {
        auto r = rig.db->write([&](db::Connection& c) { return park_regen_failure(c, "a", reason, counts, kRegenNow); });
        EXPECT_TRUE(r.has_value());
        return r ? *r : std::nullopt;
    };
    EXPECT_EQ(park(true, "x"), std::nullopt);
    EXPECT_EQ(park(true, "x"), std::nullopt);
    EXPECT_EQ(park(true, std::string(150, 'r') + std::string(60, 'e')), kRegenNow + 86400);
    EXPECT_EQ(text("SELECT CAST(length(regen_block_reason) AS TEXT) FROM wiki_pages WHERE slug = 'a'"), "200");
    page("b", 2, 1);
    auto refused = rig.db->write([&](db::Connection& c) { return park_regen_failure(c, "b", "filtered", false, kRegenNow); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, kRegenNow + 2'592'000);
    EXPECT_FALSE(rig.db->write([&](db::Connection& c) { return park_regen_failure(c, "nobody", "x", true, kRegenNow); }));
}

TEST(RegenDraft, ClaimsBecomeTheBodyAndTheStoredClaims) {
    auto claim = [](std::string text, std::vector<std::int64_t> ev, std::string worth, std::string subject = "user",
                    std::string basis = "observed_action") {
        return WikiClaimDraft{std::move(text), std::move(ev), std::move(subject), std::move(basis), std::move(worth)};
    };
    WikiClaimsDraft d{"S",
                      {
                          claim("A detail claim", {2}, "Core"),
                          claim("The core claim", {1, 2, 1}, "core"),
                          claim("Noise claim here", {1}, "noise"),
                          claim("7 bytes", {1}, "core"),
                          claim("8 bytes!", {1}, "core"),
                          claim("Cites beyond the end", {3, 9}, "core"),
                          claim("keeps the old one", {0, 2}, "core"),
                          claim("Only zero, no match", {0}, "core"),
                          claim("Read the Privacy Policy and COOKIE settings", {1}, "core", "world", "on_screen_content"),
                          claim("Saw the careers page", {1}, "core", "world", "on_screen_content"),
                          claim("Saw the careers section", {1}, "core", "world", "on_screen_content"),
                          claim("Uses [[Rust]] at work", {1}, "detail", "user", "inferred"),
                          claim("Probably works with [[rust]]", {1}, "detail", "user", "inferred"),
                      }};
    const std::string existing =
        R"([{"text":"  KEEPS the OLD one ","evidence":["s0","s2"]},{"text":"keeps the old one","evidence":["s9"]},7])";
    auto page = build_regenerated_page(d, {"s1", "s2"}, existing);
    EXPECT_EQ(page.body,
              "- The core claim\n- 8 bytes!\n- keeps the old one\n- Saw the careers page\n- A detail claim\n"
              "- Likely: Uses [[Rust]] at work\n- Probably works with [[rust]]");
    auto j = nlohmann::json::parse(page.claims_json);
    ASSERT_EQ(j.size(), 7u);
    EXPECT_TRUE(page.claims_json.starts_with(
        R"([{"basis":"observed_action","evidence":["s1","s2"],"subject":"user","text":"The core claim","worth":"core"},)"))
        << page.claims_json;
    EXPECT_EQ(j[2]["evidence"], nlohmann::json({"s0", "s2", "s9"}));
    EXPECT_EQ(j[4]["worth"], "detail");
    EXPECT_EQ(wiki_link_slugs(page.body), std::vector<std::string>{wiki::slugify("Rust")});
    EXPECT_EQ(wiki_link_slugs("[[ A ]] [[]] [[B]] [[C"), (std::vector<std::string>{wiki::slugify("A"), wiki::slugify("B")}));
    // Unreadable stored claims count as none.
    EXPECT_EQ(build_regenerated_page({"S", {claim("keeps the old one", {0}, "core")}}, {}, std::string("{}")).body, "");
}

TEST_F(Regen, ThePassRegeneratesParksAndStopsOnQuota) {
    rig.snapshot("s1", kRegenNow - 300, "Worked on Zebra all day", std::nullopt, std::nullopt, "Editor", "zebra.md");
    page("zebra", 2, 30, ", snapshot_ids, body", ", '[\"s1\"]', 'old body'");
    page("ghost", 2, 20, ", snapshot_ids", ", '[\"gone\"]'");
    page("filtered", 2, 10, ", snapshot_ids", ", '[\"s1\"]'");
    rig.exec("UPDATE wiki_pages SET title = 'Zebra' WHERE slug = 'zebra'");
    rig.model.reply(R"({"summary":"Zebra is a project","claims":[{"text":"The user builds [[Zebra Lib]]","evidence":[1],"subject":"user","basis":"observed_action","worth":"core"}]})");
    rig.model.refuse("invalid_prompt: content_filter");
    auto r = rig.run(regenerate_dirty_wiki_pages(rig.ctx));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const auto prompts = rig.model.prompts();
    ASSERT_EQ(prompts.size(), 2u);  // the ghost page has no evidence
    EXPECT_NE(prompts[0].find("ENTITY: Zebra  (type: project)\nALIASES: \n\nEXISTING PAGE"), std::string::npos);
    EXPECT_NE(prompts[0].find("):\nold body\n\nNEW EVIDENCE"), std::string::npos);
    EXPECT_NE(prompts[0].find("oldest first):\n#1\n[2025-03-12 \u00b7 Editor \u00b7 zebra.md]\nWorked on Zebra all day\n\n"),
              std::string::npos);
    EXPECT_NE(prompts[0].find("Other rules:\n- Never inflate roles"), std::string::npos);
    EXPECT_NE(prompts[1].find("(new page)"), std::string::npos);
    EXPECT_EQ(text("SELECT body || '|' || summary || '|' || links || '|' || is_dirty FROM wiki_pages WHERE slug = 'zebra'"),
              "- The user builds [[Zebra Lib]]|Zebra is a project|[\"" + wiki::slugify("Zebra Lib") + "\"]|0");
    EXPECT_EQ(text("SELECT is_dirty || '|' || regen_failures FROM wiki_pages WHERE slug = 'ghost'"), "0|0");
    EXPECT_EQ(text("SELECT regen_failures || '|' || regen_blocked_until || '|' || is_dirty FROM wiki_pages WHERE slug = "
                   "'filtered'"),
              "1|" + std::to_string(kRegenNow + 2'592'000) + "|1");

    // Every claim dropped on a page with a body: the page stays, a failure counts.
    rig.exec("UPDATE wiki_pages SET is_dirty = 1, regen_blocked_until = NULL WHERE slug = 'zebra'");
    rig.model.reply(R"({"summary":"s","claims":[{"text":"noise noise","evidence":[1],"subject":"user","basis":"x","worth":"noise"}]})");
    ASSERT_TRUE(rig.run(regenerate_dirty_wiki_pages(rig.ctx)).has_value());
    EXPECT_EQ(text("SELECT body || '|' || regen_failures || '|' || is_dirty FROM wiki_pages WHERE slug = 'zebra'"),
              "- The user builds [[Zebra Lib]]|1|1");

    // A rate limit stops the pass and counts nothing.
    rig.model.refuse("HTTP 429 rate limit");
    auto q = rig.run(regenerate_dirty_wiki_pages(rig.ctx));
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(text("SELECT CAST(regen_failures AS TEXT) FROM wiki_pages WHERE slug = 'zebra'"), "1");
}

TEST_F(Regen, PruneRemovesOnlyStaleSingleMentionPagesWithoutBody) {
    const std::int64_t old = kRegenNow - 15 * 86400;
    page("stale", 1, old);
    page("recent", 1, kRegenNow - 86400);
    page("twice", 2, old);
    page("bodied", 1, old, ", body", ", 'b'");
    page("personal", 1, old);
    rig.exec("INSERT INTO personalization_wiki (slug, revision, pinned) VALUES ('personal', 1, 0)");
    auto n = rig.db->write([&](db::Connection& c) { return prune_stale_wiki_pages(c, kRegenNow); });
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(text("SELECT group_concat(slug, ',') FROM (SELECT slug FROM wiki_pages ORDER BY slug)"),
              "bodied,personal,recent,twice");
}

}  // namespace
}  // namespace tarnwick::chronicle
