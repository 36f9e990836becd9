#include "daemon/style/mining.h"

#include <gtest/gtest.h>

#include "core/llm/provider.h"
#include "daemon/style/test_support.h"
#include "testing/fake_model_server.h"

namespace tarnwick::style {
namespace {

using tarnwick::testing::FakeModelServer;
namespace fake_llm = tarnwick::testing::fake_llm;

TEST(MiningText, BandAndPlainWords) {
    const std::string delivered = "Thanks for the update, the numbers look good and I will send the deck tomorrow";
    const std::string screen = "Alice 10:42\nok\nThanks for the update, the numbers look fine\nand I will send the deck "
                               "on Friday\nReply in thread";
    EXPECT_EQ(recover_edited_band(screen, delivered),
              "Thanks for the update, the numbers look fine\nand I will send the deck on Friday");
    EXPECT_EQ(recover_edited_band("  one line only ", delivered), "one line only");
    EXPECT_EQ(recover_edited_band("nothing here\nat all in common", delivered), "nothing here\nat all in common");

    struct Case {
        bool start;
        std::vector<std::string> words;
        bool ok;
    };
    const Case cases[] = {{false, {"don't", "e-mail", "caf\u00e9"}, true},
                          {false, {"iPhone"}, false},
                          {false, {"2pm"}, false},
                          {false, {"USA"}, false},
                          {false, {"Hi"}, false},
                          {true, {"Hi"}, true},
                          {true, {"ok", "Hi"}, false},
                          {false, {"(thanks!)"}, true},
                          {false, {"..."}, false},
                          {false, {}, true}};
    for (const auto& c : cases) EXPECT_EQ(tokens_are_plain_words(c.start, c.words), c.ok) << c.words.size();
    EXPECT_EQ(normalize_hunk_token("(Thanks!)"), "thanks");
    EXPECT_EQ(normalize_hunk_token("Hello,"), "hello");
}

TEST(MiningText, HunksOfAPair) {
    auto keys = [](const std::string& a, const std::string& b) {
        std::vector<std::string> out;
        for (const auto& h : hunks_for_pair({"slack", a, b, 1})) out.push_back(h.hunk_key);
        return out;
    };
    EXPECT_EQ(keys("Hi Lena, see you at ten", "Hey Lena, see you at ten"), (std::vector<std::string>{"hi \u2192 hey"}));
    EXPECT_EQ(keys("Sure, Hi there and see you", "Sure, Hey there and see you"), std::vector<std::string>{});
    EXPECT_EQ(keys("I just wanted to say thanks", "I wanted to say thanks"), (std::vector<std::string>{"just \u2192 "}));
    EXPECT_EQ(keys("Thanks, see you", "thanks see you"), std::vector<std::string>{});
    EXPECT_EQ(keys("we will meet at the big old red house today", "we will meet at a small new blue cottage today"),
              std::vector<std::string>{});
    EXPECT_EQ(ledger_rule_text({"s", "k", "kind regards", "best", 1}), "Write \u201cbest\u201d rather than \u201ckind regards\u201d.");
    EXPECT_EQ(ledger_rule_text({"s", "k", "kind of", "", 1}), "Avoid the phrase \u201ckind of\u201d.");
    EXPECT_EQ(ledger_rule_text({"s", "k", "just", "", 1}), "Avoid the word \u201cjust\u201d.");
}

class Mining : public testing::StyleDb {
protected:
    std::int64_t output(const std::string& app, const std::string& out, std::int64_t at,
                        const std::string& extra_cols = "", const std::string& extra_vals = "") {
        sql("INSERT INTO inline_outputs(app, domain, output, created_at" + extra_cols + ") VALUES ('" + app + "', '', '" +
            out + "', " + std::to_string(at) + extra_vals + ")");
        return db_->read([](db::Connection& c) { return *c.query_int("SELECT MAX(output_id) FROM inline_outputs"); });
    }
    std::int64_t count(const std::string& q) {
        return db_->read([&](db::Connection& c) { return *c.query_int(q); });
    }
};

TEST_F(Mining, LedgerMintsAtTheThirdOutputWithinThirtyDays) {
    const std::int64_t now = 2'000'000'000;
    auto pair = [](std::int64_t id) { return EditPair{"slack", "I just wanted to check in", "I wanted to check in", id}; };
    auto run = [&](std::vector<EditPair> pairs, std::int64_t at) {
        auto r = update_recurring_edit_ledger(*db_, pairs, at);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : MintedRules{};
    };
    // Recorded 31 days back: pruned and never counted.
    EXPECT_TRUE(run({pair(1)}, now - 2'678'400).empty());
    EXPECT_TRUE(run({pair(2), pair(2)}, now).empty());
    EXPECT_TRUE(run({pair(3)}, now).empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM edit_hunks"), 2);  // the old row went
    auto minted = run({pair(4), EditPair{"mail", "I just wanted to check in", "I wanted to check in", 5}}, now);
    EXPECT_EQ(minted, (MintedRules{{"slack", {"Avoid the word \u201cjust\u201d."}}}));
    // Pairs without a plain word change leave the table alone.
    EXPECT_TRUE(run({EditPair{"slack", "Meet at 2pm", "Meet at 3pm", 9}}, now + 10).empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM edit_hunks"), 4);

    // Into the learned tier, without a model to veto (no stated rules).
    merge_recurring_rules(*db_, minted.at("slack"), "slack", {}, {}, now);
    EXPECT_EQ(count("SELECT COUNT(*) FROM style_notes WHERE source = 'learned' AND surface = 'slack'"), 1);
}

TEST_F(Mining, PairsFromSendsAndFromScreens) {
    const std::int64_t now = 2'000'000'000;
    const std::string delivered = "Hi Lena, I just wanted to say the budget review moved to Thursday afternoon.";
    const std::string sent = "Hi Lena, I wanted to say the budget review moved to Thursday afternoon.";
    const auto gt = output("Slack", delivered, now - 500, ", sent_text, sent_similarity, send_grade",
                           ", '" + sent + "', 0.9, 'edited'");
    const auto low = output("Slack", delivered, now - 400, ", sent_text, sent_similarity", ", 'something else', 0.29");
    const auto same = output("Slack", delivered, now - 300, ", sent_text, sent_similarity", ", '" + delivered + "\t', 0.99");
    const std::string longer = "Dear team, the project timeline moved and the milestones we agreed on last week now "
                               "fall in the second half of March instead of the first.";
    const auto edited = output("Mail", longer, now - 1000, ", verdict", ", 'edited'");
    const auto blind = output("Mail", "Short edited output", now - 900, ", verdict", ", 'edited'");
    sql("INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) VALUES "
        "('s1', 'Inbox\nDear team, the project timeline moved and the milestones we set last month now fall in "
        "April.\nSend', 'Mail', 'Compose', " + std::to_string(now - 990) + ", " + std::to_string(now - 990) + ")");

    auto pairs = extract_edit_pairs(*db_, now);
    ASSERT_TRUE(pairs) << pairs.error().message();
    ASSERT_EQ(pairs->size(), 2u);
    EXPECT_EQ((*pairs)[0], (EditPair{"slack", delivered, sent, gt}));
    EXPECT_EQ((*pairs)[1].output_id, edited);
    EXPECT_EQ((*pairs)[1].surface, "mail");
    EXPECT_NE((*pairs)[1].user_final.find("April"), std::string::npos);
    // Equal after trimming and the short edited one: retired; the one below
    // the similarity floor stays waiting; pairs are not marked yet.
    const auto mined = [&](std::int64_t id) {
        return count("SELECT COUNT(*) FROM inline_outputs WHERE mined_at IS NOT NULL AND output_id = " + std::to_string(id));
    };
    EXPECT_EQ(mined(same), 1);
    EXPECT_EQ(mined(blind), 1);
    EXPECT_EQ(mined(low), 0);
    EXPECT_EQ(mined(gt), 0);

    // Failed three times: retired; deferred: untouched.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(acknowledge_pairs(*db_, {gt}, PairOutcome::Failed, now));
    EXPECT_EQ(mined(gt), 0);
    ASSERT_TRUE(acknowledge_pairs(*db_, {edited}, PairOutcome::Deferred, now));
    EXPECT_EQ(mined(edited), 0);
    ASSERT_TRUE(acknowledge_pairs(*db_, {gt}, PairOutcome::Failed, now));
    EXPECT_EQ(mined(gt), 1);
}

TEST_F(Mining, StatedRulesVetoContradictingLearnedRules) {
    FakeModelServer server;
    llm::LlmSettings s;
    s.llm_provider = "openai_compat";
    s.llm_base_url = server.base_url();
    auto provider = llm::llm_provider_from_config("k", s);
    ASSERT_TRUE(provider);
    add({.surface = " ALL SURFACES ", .bullet = "Always greet with hi"});
    add({.surface = "www.slack.com", .bullet = "Keep it short"});
    add({.surface = "mail", .bullet = "Sign with my name"});
    auto stated = db_->read([](db::Connection& c) { return list_active_style_notes(c, kStated, std::nullopt); });
    ASSERT_TRUE(stated);
    const auto standing = notes_for_surface(*stated, "Slack.com");
    EXPECT_EQ(standing, (std::vector<std::string>{"Always greet with hi", "Keep it short"}));

    server.push(fake_llm::json_reply(200, fake_llm::chat_completion_body(
        R"({"conflicts":[{"a":3,"b":0,"kind":"contradiction","why":"w"},{"a":1,"b":2,"kind":"duplicate","why":"d"}]})", 5)));
    server.push(fake_llm::json_reply(200, fake_llm::chat_completion_body(
        R"({"checks":[{"id":0,"joint_message":"","relation":"contradiction","reason":"r"},{"id":1,"joint_message":"x","relation":"duplicate","reason":"r"}]})", 5)));
    std::vector<std::pair<std::string, EventProps>> events;
    const VetoModel veto{&*provider, "m", ""};
    auto kept = filter_learned_by_stated({"Keep messages brief", "Write \u201chey\u201d rather than \u201chi\u201d."}, veto,
                                         "slack.com", standing, "ledger",
                                         [&](std::string_view n, EventProps p) { events.emplace_back(n, p); });
    EXPECT_EQ(kept, (std::vector<std::string>{"Keep messages brief"}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, (EventProps{{"surface_kind", "surface"}, {"tier", "learned"}, {"via", "ledger"}}));
    // A failed check lets everything through.
    server.push(fake_llm::json_reply(200, fake_llm::chat_completion_body("no idea", 5)));
    EXPECT_EQ(filter_learned_by_stated({"a", "b"}, veto, "slack.com", standing, "ledger", {}).size(), 2u);
}

}  // namespace
}  // namespace tarnwick::style
