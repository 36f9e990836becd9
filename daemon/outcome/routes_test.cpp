#include "daemon/outcome/routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/settings/config.h"
#include "daemon/db/test_support.h"
#include "daemon/outcome/test_support.h"
#include "daemon/server/routes.h"
#include "testing/test_routes.h"

namespace tarnwick::outcome {
namespace {

using nlohmann::json;

class TemplateFeedbackRoutes : public testing::OutcomeDb {
protected:
    void SetUp() override {
        OutcomeDb::SetUp();
        RecordHooks hooks;
        hooks.wake = [this] { ++wakes_; };
        ASSERT_TRUE(register_routes(table_, std::move(hooks)).has_value());
        ctx_.db = db_;
    }
    server::RouteResult post(const std::string& path, const std::string& body) {
        return tarnwick::testing::route_post(table_, path, body, ctx_);
    }
    void add_feedback(const std::string& message) {
        sql("INSERT INTO inline_template_feedback (surface, original_message, instruction, source, created_at) "
            "VALUES ('slack', '" + message + "', 'shorter', 'edit', 1)");
    }

    server::RouteTable table_;
    server::RouteContext ctx_;
    int wakes_ = 0;
};

TEST_F(TemplateFeedbackRoutes, StoringWakesTheStatedRulesTaskEvenWhenNothingIsStored) {
    struct Case {
        json body;
        std::vector<std::string> rows;  // surface|message|instruction after the post
    };
    const std::vector<Case> cases = {
        {{{"app", "Slack"}, {"domain", " WWW.Example.COM "}, {"original_message", " hi all "}, {"instruction", "less formal"}},
         {"example.com|hi all|less formal"}},
        // the same feedback again leaves one row
        {{{"app", "Slack"}, {"domain", "example.com"}, {"original_message", "hi all"}, {"instruction", "less formal"}},
         {"example.com|hi all|less formal"}},
        // an instruction of two letters is not stored
        {{{"app", "Slack"}, {"original_message", "another"}, {"instruction", "no"}}, {"example.com|hi all|less formal"}},
        // a domain of only spaces takes the application's surface
        {{{"app", " Slack "}, {"domain", "   "}, {"original_message", "another"}, {"instruction", "warmer"}},
         {"example.com|hi all|less formal", "slack|another|warmer"}},
    };
    int expected_wakes = 0;
    for (const auto& c : cases) {
        auto r = post("/inline-rewrite/template-feedback", c.body.dump());
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, json({{"ok", true}}));
        EXPECT_EQ(wakes_, ++expected_wakes) << c.body.dump();
        EXPECT_EQ(column("SELECT surface || '|' || original_message || '|' || instruction FROM "
                         "inline_template_feedback ORDER BY feedback_id"),
                  c.rows)
            << c.body.dump();
    }
    auto twice = post("/inline-rewrite/template-feedback", R"({"app":"a","app":"b"})");
    ASSERT_FALSE(twice.has_value());
    // This route's clients show the decoder's message alone.
    EXPECT_EQ(twice.error().message, "duplicate field `app` (line 1, column 16)");
    auto without = post("/inline-rewrite/template-feedback", R"({"app":"a","original_message":"m"})");
    ASSERT_FALSE(without.has_value());
    EXPECT_EQ(without.error().message, "missing field `instruction` (line 1, column 34)");
    EXPECT_EQ(wakes_, expected_wakes);
}

TEST_F(TemplateFeedbackRoutes, ForgettingIsServedOnlyInTestModeAndSkipsShortTexts) {
    add_feedback("Thanks for the update on the quarterly plan");
    add_feedback("Thanks for the update on the budget");
    add_feedback("See you at the offsite");

    auto off = post("/e2e/forget-template-feedback", R"({"contains":["quarterly plan"]})");
    ASSERT_FALSE(off.has_value());
    EXPECT_EQ(off.error().message, "/e2e/forget-template-feedback is only served under TARNWICK_E2E");
    EXPECT_EQ(one("SELECT count(*) FROM inline_template_feedback"), "3");

    ctx_.e2e_mode = true;
    for (const char* bad : {R"({})", R"({"contains":"quarterly plan"})", "not json"}) {
        auto r = post("/e2e/forget-template-feedback", bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message.rfind("invalid body: ", 0), 0u) << r.error().message;
    }

    struct Case {
        std::vector<std::string> contains;
        std::int64_t deleted;
        std::int64_t left;
    };
    const std::vector<Case> cases = {
        {{}, 0, 3},
        // "Thank" is under 8 bytes and would match two rows: skipped
        {{"Thank", "  update  ", "nothing matches this"}, 0, 3},
        {{"Thanks for the update"}, 2, 1},
        {{"See you at"}, 1, 0},
    };
    for (const auto& c : cases) {
        auto r = post("/e2e/forget-template-feedback", json{{"contains", c.contains}}.dump());
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, json({{"ok", true}, {"deleted", c.deleted}})) << json(c.contains).dump();
        EXPECT_EQ(one("SELECT count(*) FROM inline_template_feedback"), std::to_string(c.left));
    }
}

using OutputRoutes = TemplateFeedbackRoutes;

// What the rewrite's finish and the succession recovery post: the same
// output posted again is the same row; a re-press of a field stores its
// earlier output's re-press row, and a second matching one rejects both.
TEST_F(OutputRoutes, TheSameOutputIsOneRowAndRePressesAreMatchedOnTheirSurface) {
    const std::string draft = "Thanks for the update on the quarterly plan, I will send the budget review notes to "
                              "the team before Thursday and we can talk it through after the call.";
    auto body = [&](const std::string& output, std::int64_t at, const std::string& key) {
        return json{{"app", "Slack"}, {"output", output}, {"delivered_at", at}, {"succession_key", key}}.dump();
    };
    const std::int64_t at = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() -
                            600;
    auto a = post("/inline-rewrite/record-output", body(draft, at, "f1"));
    ASSERT_TRUE(a.has_value()) << a.error().message;
    ASSERT_TRUE((*a)["output_id"].is_number_integer());
    EXPECT_EQ((*a)["output_created_at"], at);
    auto again = post("/inline-rewrite/record-output", body("  " + draft + "\n", at, "f1"));
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ((*again)["output_id"], (*a)["output_id"]);
    EXPECT_EQ(one("SELECT COUNT(*) FROM inline_outputs"), "1");

    ASSERT_TRUE(post("/inline-rewrite/record-output", body(draft + " Second try.", at + 1, "f1")).has_value());
    EXPECT_EQ(column("SELECT source_output_id || '/' || rejected FROM inline_template_feedback"),
              (std::vector<std::string>{std::to_string((*a)["output_id"].get<std::int64_t>()) + "/0"}));
    // The same draft re-pressed in another field of the surface.
    ASSERT_TRUE(post("/inline-rewrite/record-output", body(draft, at + 2, "f2")).has_value());
    ASSERT_TRUE(post("/inline-rewrite/record-output", body("Something else entirely, long enough to be kept as "
                                                           "an output of the rewrite in this field.",
                                                           at + 3, "f2"))
                    .has_value());
    EXPECT_EQ(column("SELECT rejected FROM inline_template_feedback ORDER BY feedback_id"),
              (std::vector<std::string>{"1", "1"}));

    // A body that cannot be read stores nothing.
    auto bad = post("/inline-rewrite/record-output", R"({"app":"Slack","output":5})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message.rfind("invalid body: ", 0), 0u) << bad.error().message;
    EXPECT_EQ(one("SELECT COUNT(*) FROM inline_outputs"), "4");
}

// The partner named in the request links the output to a page: only the
// first six names count, and the identity file tells the user's own name.
TEST_F(OutputRoutes, ThePartnerNamedInTheRequestGetsAPage) {
    db::testing::TempDir home;
    const auto identity = home.path() / "identity.txt";
    std::ofstream(identity) << "Name: Kim Self\n";
    auto settings = std::make_shared<config::Config>(config::Config::defaults());
    settings->identity_path = identity;
    ctx_.settings = settings;
    const std::int64_t at = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() -
                            600;
    struct Case {
        std::vector<std::string> names;
        std::string stored;
    };
    const Case cases[] = {
        {{"a", "b", "c", "d", "e", "f", "Late Name"}, "null"},  // the seventh is not read
        {{"Kim Self"}, "null"},                                // the user
        {{"a", "b", "c", "d", "e", "Fay Wong"}, "fay-wong"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const json body{{"app", "Mail"},
                        {"output", std::string(90, 'o') + std::to_string(++n)},
                        {"delivered_at", at},
                        {"partner_names", c.names}};
        auto r = post("/inline-rewrite/record-output", body.dump());
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(one("SELECT COALESCE(partner_slug, 'null') FROM inline_outputs WHERE output_id = " +
                      std::to_string((*r)["output_id"].get<std::int64_t>())),
                  c.stored)
            << json(c.names).dump();
    }
}

}  // namespace
}  // namespace tarnwick::outcome

namespace tarnwick::outcome {
namespace {

class OutputRecordOrder : public testing::OutcomeDb {
protected:
    void SetUp() override {
        OutcomeDb::SetUp();
        RecordHooks hooks;
        hooks.wake = [] {};
        hooks.offer_instruction = [this](const std::string&, const std::string&, const std::string& text) {
            offered_.push_back(text);
        };
        ASSERT_TRUE(register_routes(table_, std::move(hooks)).has_value());
        ctx_.db = db_;
    }
    server::RouteResult post(const std::string& body) {
        return tarnwick::testing::route_post(table_, "/inline-rewrite/record-output", body, ctx_);
    }
    server::RouteTable table_;
    server::RouteContext ctx_;
    std::vector<std::string> offered_;
};

// The positional form in the record's own order: edit instructions 11th, a
// length hint that may be null, and only the first six names of the
// recipient used to find its page.
TEST_F(OutputRecordOrder, ThePositionalFormFollowsTheRecordsOrder) {
    sql("INSERT INTO wiki_pages(slug, page_type, title, summary, body, mention_count, first_seen, last_seen, updated_at) "
        "VALUES ('grace-hopper', 'person', 'Grace Hopper', '', '', 1, 1, 1, 1)");
    const std::string draft = "Thanks for the update on the quarterly plan, I will send the budget review notes to "
                              "the team before Thursday.";
    json edits = json::array();
    for (int i = 1; i <= 9; ++i) edits.push_back("edit " + std::to_string(i));
    json names = {"A One", "B Two", "C Three", "D Four", "E Five", "F Six", "Grace Hopper"};
    const json body = {"Slack", nullptr, "shorter", draft, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       edits,   nullptr, nullptr,   json::array(), nullptr, nullptr, names, json::array()};
    auto r = post(body.dump());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_TRUE((*r)["output_id"].is_number_integer());
    std::vector<std::string> want{"shorter"};
    for (int i = 1; i <= 8; ++i) want.push_back("edit " + std::to_string(i));
    EXPECT_EQ(offered_, want);
    EXPECT_EQ(column("SELECT COALESCE(length_hint_shown, 'none') || '|' || COALESCE(partner_slug, 'none') FROM "
                     "inline_outputs"),
              std::vector<std::string>{"none|none"});
    // With the page's name among the first six the slug is found.
    names = {"Grace Hopper"};
    const json second = {{"app", "Slack"}, {"output", draft + " Again."}, {"partner_names", names},
                         {"length_hint_shown", true}};
    ASSERT_TRUE(post(second.dump()).has_value());
    EXPECT_EQ(column("SELECT COALESCE(length_hint_shown, 'none') || '|' || COALESCE(partner_slug, 'none') FROM "
                     "inline_outputs ORDER BY output_id"),
              (std::vector<std::string>{"none|none", "1|grace-hopper"}));
    auto short_form = post(json::array({"Slack", nullptr, "x"}).dump());
    ASSERT_FALSE(short_form.has_value());
    EXPECT_EQ(short_form.error().message, "invalid body: invalid length 3, expected record Req with 18 elements (line 1, column 18)");
}

}  // namespace
}  // namespace tarnwick::outcome
