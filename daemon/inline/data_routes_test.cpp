#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "core/settings/config.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/inline/routes.h"
#include "daemon/server/http_request.h"
#include "testing/test_routes.h"

namespace tarnwick::inline_windows {
namespace {

using nlohmann::json;

std::int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct DataRoutes : ::testing::Test {
    db::testing::TempDir dir;
    server::RouteTable table;
    server::RouteContext ctx;
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> events;
    std::vector<OpenLoopMention> loops;

    void SetUp() override {
        auto d = db::open_database(dir.path());
        ASSERT_TRUE(d.has_value()) << d.error().to_string();
        ctx.db = *d;
        auto cfg = std::make_shared<config::Config>();
        cfg->identity_path = dir / "identity.txt";
        ctx.settings = cfg;
        rt->set_event_sink([this](std::string_view e, std::vector<std::pair<std::string, std::string>> p) {
            events.emplace_back(std::string(e), std::move(p));
        });
        ASSERT_TRUE(register_data_routes(table, rt, [this](db::Connection&, std::int64_t) {
                        return Result<std::vector<OpenLoopMention>>(loops);
                    }).has_value());
    }
    server::RouteResult post(std::string_view path, const json& body) { return post_raw(path, body.dump()); }
    server::RouteResult post_raw(std::string_view path, std::string body) {
        return tarnwick::testing::route_post(table, path, body, ctx);
    }
    json get(std::string_view query) {
        const auto q = server::parse_query(query);
        auto r = tarnwick::testing::route_get(table, "/inline/examples", q, ctx);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        return r ? *r : json();
    }
    std::vector<std::string> texts(const json& reply) {
        std::vector<std::string> out;
        for (const auto& e : reply["examples"]) out.push_back(e["text"].get<std::string>());
        return out;
    }
    void sql(const std::string& s) {
        auto r = ctx.db->write([&](db::Connection& c) { return c.exec(s); });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
};

TEST_F(DataRoutes, StoringExamplesNormalisesTheSurfaceRefreshesRepeatsAndCapsAtTwelve) {
    auto r = post("/inline/examples", {{"examples", {"  Hi team,\n ship it  ", " "}},
                                       {"surface", "HTTPS://www.Mail.Example.com/inbox?x=1"},
                                       {"label", " terse "}});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ((*r)["surface"], "mail.example.com");
    EXPECT_EQ((*r)["count"], 1);
    EXPECT_EQ((*r)["saved"][0]["label"], "terse");
    EXPECT_EQ((*r)["saved"][0]["chars"], 17);
    EXPECT_EQ((*r)["active_on_surface"], 1);
    EXPECT_EQ((*r)["max_per_surface"], 12);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "examples_stored");
    EXPECT_EQ(events[0].second, (std::vector<std::pair<std::string, std::string>>{{"count", "1"}, {"scope", "this_surface"}}));
    const auto first_id = (*r)["saved"][0]["example_id"];

    // The same words in other case and spacing refresh the row; an empty
    // label keeps the old one.
    auto again = post("/inline/examples", {{"examples", {"hi TEAM, ship   it"}}, {"surface", "mail.example.com"}});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)["saved"][0]["example_id"], first_id);
    auto all = get("");
    ASSERT_EQ(all["examples"].size(), 1u);
    EXPECT_EQ(all["examples"][0]["text"], "hi TEAM, ship   it");
    EXPECT_EQ(all["examples"][0]["label"], "terse");

    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(post("/inline/examples", {{"examples", {"message number " + std::to_string(i)}},
                                              {"surface", "mail.example.com"}})
                        .has_value());
    auto last = post("/inline/examples", {{"examples", {"the newest one"}}, {"surface", "Mail.Example.com"}});
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ((*last)["active_on_surface"], 12);
    const auto listed = texts(get("surface=mail.example.com"));
    ASSERT_EQ(listed.size(), 12u);
    EXPECT_EQ(listed.front(), "the newest one");
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "hi TEAM, ship   it"), 0);  // the oldest went first
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "message number 0"), 0);

    for (const char* everywhere : {"*", "EveryWhere"}) {
        auto a = post("/inline/examples", {{"examples", {std::string("for all ") + everywhere}}, {"surface", everywhere}});
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ((*a)["surface"], "all surfaces");
        EXPECT_EQ(events.back().second[1].second, "all");
    }
}

TEST_F(DataRoutes, StoreAndForgetRefuseWhatTheyCannotDo) {
    struct Case {
        json body;
        std::string starts;
    };
    for (const auto& c : std::vector<Case>{
             {{{"examples", {" ", ""}}, {"surface", "slack"}}, "nothing saved: `examples` must carry"},
             {{{"action", "forget"}, {"surface", "  "}}, "nothing retired: give `example_id` or `surface`"},
             {{{"examples", "not a list"}}, "invalid body: "},
         }) {
        auto r = post("/inline/examples", c.body);
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_TRUE(r.error().message.starts_with(c.starts)) << r.error().message;
    }
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(get("")["examples"].empty());
}

TEST_F(DataRoutes, ListingOrdersSurfacesAndForgettingRetires) {
    const auto t = now_s();
    sql("INSERT INTO inline_examples(example_id, surface, label, text, created_at, retired_at) VALUES "
        "(1, 'all surfaces', '', 'everywhere one', " + std::to_string(t - 10) + ", NULL),"
        "(2, 'slack', '', 'slack old', " + std::to_string(t - 30) + ", NULL),"
        "(3, 'slack', '', 'slack new', " + std::to_string(t - 5) + ", NULL),"
        "(4, 'Mail.example.com', '', 'mail one', " + std::to_string(t - 20) + ", NULL),"
        "(5, 'slack', '', 'slack retired', " + std::to_string(t) + ", " + std::to_string(t) + "),"
        "(6, 'zulip', '', 'zulip one', " + std::to_string(t) + ", NULL)");
    using V = std::vector<std::string>;
    EXPECT_EQ(texts(get("")), (V{"mail one", "slack new", "slack old", "zulip one", "everywhere one"}));
    EXPECT_EQ(texts(get("surface=https%3A%2F%2Fmail.example.com%2Fu%2F0")), (V{"mail one", "everywhere one"}));
    EXPECT_EQ(texts(get("surface=slack,%20mail.example.com,,slack")),
              (V{"slack new", "slack old", "mail one", "everywhere one"}));
    EXPECT_EQ(texts(get("surface=everywhere")), (V{"everywhere one"}));

    auto by_id = post("/inline/examples", {{"action", "forget"}, {"example_id", 3}, {"surface", "zulip"}});
    ASSERT_TRUE(by_id.has_value());
    EXPECT_EQ(*by_id, (json{{"ok", true}, {"forgotten", 1}, {"surface", nullptr}}));
    auto again = post("/inline/examples", {{"action", "forget"}, {"example_id", 3}});
    EXPECT_EQ((*again)["forgotten"], 0);
    auto by_surface = post("/inline/examples", {{"action", "forget"}, {"surface", "MAIL.example.com"}});
    ASSERT_TRUE(by_surface.has_value());
    EXPECT_EQ(*by_surface, (json{{"ok", true}, {"forgotten", 1}, {"surface", "mail.example.com"}}));
    EXPECT_EQ(texts(get("")), (V{"slack old", "zulip one", "everywhere one"}));
}

struct Output {
    std::string app, domain, output, sent, grade;
    std::int64_t age_days = 1;
    std::optional<std::string> partner = std::nullopt, partner_slug = std::nullopt;
};

TEST_F(DataRoutes, KeptOutputsAreTheUsersOwnEditedOrReplacedSends) {
    const auto t = now_s();
    const std::string long_text(2001, 'a');
    int id = 0;
    auto add = [&](const Output& o) {
        const auto created = t - o.age_days * 86400;
        ctx.db->write([&](db::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO inline_outputs(output_id, app, domain, instruction, output, created_at, sent_text, sent_at, "
                "send_grade) VALUES (?,?,?,?,?,?,?,?,?)");
            EXPECT_TRUE(st->bind_all(++id, o.app, o.domain, "reply", o.output, created, o.sent, created + 60, o.grade));
            return st->run();
        });
    };
    add({"slack", "", "Thanks, I will review the budget tomorrow morning.",
         "Thanks, I will review the quarterly budget tomorrow.", "edited", 1});
    add({"slack", "", "Sounds good to me, see you at the planning session.",
         "Planning session works, but let us move it to Monday.", "replaced", 3});
    add({"chrome", "mail.example.com", "Dear team, the launch moves to Friday.",
         "Dear team, the product launch moves to Friday afternoon.", "edited", 5});
    add({"slack", "", "Verbatim sends never count here.", "Verbatim sends never count here.", "verbatim", 1});
    add({"slack", "", "Thanks, I will review the budget tomorrow morning.",
         "Thanks, I will review the quarterly budget tomorrow!", "edited", 2});  // near repeat
    add({"slack", "", "Go for it now.", "We do it!", "edited", 1});                // nothing to imitate
    add({"slack", "", long_text, long_text + "b", "replaced", 1});                // too long

    auto r = post("/inline-rewrite/kept-outputs", {{"app", "Slack"}, {"domain", " www.www.mail.example.com"}, {"limit", 25}});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::vector<std::string> outs;
    for (const auto& e : *r) outs.push_back(e["output"].get<std::string>());
    EXPECT_EQ(outs, (std::vector<std::string>{"Dear team, the product launch moves to Friday afternoon.",
                                              "Planning session works, but let us move it to Monday.",
                                              "Thanks, I will review the quarterly budget tomorrow."}));
    EXPECT_EQ((*r)[1]["score"], 1.0);
    EXPECT_EQ((*r)[2]["score"], 0.8);
    EXPECT_EQ((*r)[2]["via"], "kept");
    EXPECT_EQ((*r)[2]["drafted"], "");
    EXPECT_EQ((*r)[2]["sent_grade"], "edited");

    // Without a domain the application ranks first; three by default.
    auto dflt = post("/inline-rewrite/kept-outputs", {{"app", "slack"}});
    ASSERT_TRUE(dflt.has_value());
    ASSERT_EQ(dflt->size(), 3u);
    EXPECT_EQ((*dflt)[0]["output"], outs[1]);
    EXPECT_EQ((*dflt)[1]["output"], outs[2]);
    EXPECT_EQ((*dflt)[2]["output"], outs[0]);
    EXPECT_TRUE(post("/inline-rewrite/kept-outputs", {{"app", "slack"}, {"limit", 0}})->empty());

    // A send event that recorded another text at that moment taints the pair.
    sql("INSERT INTO events(ts, kind, app, window_title, send_text) VALUES (" + std::to_string(t - 5 * 86400 + 60) +
        ", 'send_commit', 'Chrome', 't', 'something else entirely')");
    auto tainted = post("/inline-rewrite/kept-outputs", {{"app", "chrome"}, {"domain", "mail.example.com"}, {"limit", 10}});
    ASSERT_TRUE(tainted.has_value());
    for (const auto& e : *tainted) EXPECT_NE(e["app"], "chrome");

    auto bad = post("/inline-rewrite/kept-outputs", {{"domain", "x"}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().message.starts_with("invalid body: ")) << bad.error().message;
}

TEST_F(DataRoutes, RecipientDossierResolvesPagesAndTellsWhatTheMemoryHolds) {
    const auto t = now_s();
    {
        std::ofstream id(dir / "identity.txt");
        id << "Name: Dana Self\r\nEmail: Dana@Example.com\n";
    }
    sql("INSERT INTO wiki_pages(slug, page_type, title, aliases, summary, body, first_seen, last_seen, updated_at) VALUES "
        "('ada-park', 'person', 'Ada Park', 'ada@acme.test;Ada Lovelace Park;Ada;ada park', 'Head of design at Acme.', "
        "'- [2024-03-05] Moved the design review to Thursdays\n- Q3 roadmap owner for the mobile app\nplain line', " +
        std::to_string(t - 90 * 86400) + ", " + std::to_string(t) + ", " + std::to_string(t - 86400) + "),"
        "('dana-self', 'person', 'Dana Self', 'dana@example.com', 'The user.', '', 1, 1, 1),"
        "('bo-chen', 'person', 'Bo Chen', '', '', '', " + std::to_string(t - 86400) + ", 1, " +
        std::to_string(t - 86400) + ")");
    sql("INSERT INTO wiki_facts(slug, fact, as_of, created_at, last_confirmed_at) VALUES "
        "('ada-park', 'Prefers short written updates over calls', '2024-01', " + std::to_string(t - 60 * 86400) + ", " +
        std::to_string(t) + "), ('ada-park', 'Click here', NULL, 1, 1)");
    sql("INSERT INTO inline_outputs(app, domain, instruction, output, created_at, sent_text, sent_at, send_grade, "
        "partner_slug) VALUES ('slack', '', '', 'Hi Ada, the mockups are ready for review.', " +
        std::to_string(t - 3 * 86400 - 100) + ", 'Hi Ada, the mockups are ready for your review.', " +
        std::to_string(t - 3 * 86400 - 30) + ", NULL, 'ada-park')");
    loops = {{std::string("ada park"), "Send Ada the revised mockups", t - 86400},
             {std::nullopt, "  Ask Ada Park about the budget  ", t - 86400},
             {std::string("Bo"), "Unrelated loop", t}};

    auto r = post("/inline-rewrite/recipient-dossier",
                  {{"names", {"Dana Self", "Ada Park", "Bo Chen"}}, {"emails", json::array()}, {"partner", ""}});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ((*r)["resolved"].size(), 2u);  // the user's own page is never a recipient
    EXPECT_EQ((*r)["resolved"][0], (json{{"slug", "ada-park"}, {"matched_by", "slug"}, {"query", "Ada Park"}}));
    EXPECT_EQ((*r)["resolved"][1]["slug"], "bo-chen");
    ASSERT_EQ((*r)["dossiers"].size(), 1u);  // Bo's page has nothing to tell
    const auto& d = (*r)["dossiers"][0];
    EXPECT_EQ(d["name"], "Ada Park");
    EXPECT_EQ(d["aliases"], (json{"Ada Lovelace Park"}));
    EXPECT_EQ(d["summary"], "Head of design at Acme.");
    EXPECT_EQ(d["facts"], (json{{{"text", "Prefers short written updates over calls"}, {"as_of", "2024-01"}},
                                {{"text", "[2024-03-05] Moved the design review to Thursdays"}, {"as_of", "2024-03-05"}},
                                {{"text", "Q3 roadmap owner for the mobile app"}, {"as_of", nullptr}}}));
    EXPECT_EQ(d["open_loops"], (json{"Send Ada the revised mockups", "Ask Ada Park about the budget"}));
    ASSERT_EQ(d["last_sends"].size(), 1u);
    EXPECT_EQ(d["last_sends"][0]["text"], "Hi Ada, the mockups are ready for your review.");
    EXPECT_EQ(d["last_sends"][0]["grade"], "edit");
    ASSERT_TRUE((*r)["block"].is_string());
    const std::string block = (*r)["block"];
    EXPECT_NE(block.find("### Ada Park"), std::string::npos);
    EXPECT_NE(block.find("3 days ago"), std::string::npos) << block;

    // Two weeks back: ages count from then, the later update hides summary
    // and body, and later facts and sends are left out.
    auto past = post("/inline-rewrite/recipient-dossier", {{"names", {"Ada Park"}}, {"before", t - 14 * 86400}});
    ASSERT_TRUE(past.has_value());
    const auto& p = (*past)["dossiers"][0];
    EXPECT_EQ(p["summary"], "");
    EXPECT_EQ(p["facts"].size(), 1u);
    EXPECT_TRUE(p["last_sends"].empty());
    EXPECT_TRUE(p["open_loops"].empty());

    // Before the page was first seen it is resolved but has no dossier.
    auto early = post("/inline-rewrite/recipient-dossier", {{"names", {"Ada Park"}}, {"before", t - 100 * 86400}});
    EXPECT_EQ((*early)["resolved"].size(), 1u);
    EXPECT_TRUE((*early)["dossiers"].empty());
    EXPECT_TRUE((*early)["block"].is_null());

    auto empty = post("/inline-rewrite/recipient-dossier", {{"partner", "Ada Park"}});
    EXPECT_EQ(*empty, (json{{"block", nullptr}, {"dossiers", json::array()}, {"resolved", json::array()}}));
    // Only the first six names are tried.
    auto seven = post("/inline-rewrite/recipient-dossier",
                      {{"names", {"n1 x", "n2 x", "n3 x", "n4 x", "n5 x", "n6 x", "Ada Park"}}});
    EXPECT_TRUE((*seven)["resolved"].empty());
    auto bad = post_raw("/inline-rewrite/recipient-dossier", R"({"names": ["a"], "names": ["b"]})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().message.starts_with("invalid body: ")) << bad.error().message;
}

}  // namespace
}  // namespace tarnwick::inline_windows
