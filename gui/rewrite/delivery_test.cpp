// Delivering a finished rewrite: the clean-up at the seams of the field,
// the smallest changed range, and the daemon's target delivery with the
// guarded fallback, against a fake daemon that records what it is asked.
#include "gui/rewrite/delivery.h"

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "testing/fake_daemon.h"

namespace tarnwick::gui::rewrite {
namespace {

using nlohmann::json;
using tarnwick::testing::DaemonReply;
using tarnwick::testing::FakeDaemon;

RewriteTarget target(std::string before, std::string slice, std::string after, std::string output,
                     TargetKind kind = TargetKind::whole) {
    RewriteTarget t;
    t.text_before = std::move(before);
    t.slice_text = std::move(slice);
    t.text_after = std::move(after);
    t.output = std::move(output);
    t.kind = kind;
    t.caret_chars = t.slice_text.size();
    t.app = "Firefox";
    return t;
}

TEST(DeliveryText, CleansTheSeamsAndFindsTheChangedRange) {
    DeliverySurface none;
    struct Case {
        const char* name;
        RewriteTarget t;
        std::optional<std::string> terminal;
        std::string text, range;
        std::size_t prefix_utf16;
    };
    const std::string before = "Hello Bo, thanks for the update on the invoice.\n\n";  // 49 characters
    std::vector<Case> cases;
    cases.push_back({"empty output", target("", "draft", "", ""), "none", "", "", 0});
    cases.push_back({"only white space changed", target("", "See you\n", "", "See you\n\n"), "noop", "", "", 0});
    cases.push_back({"changed middle", target("", "see you at ten", "", "see you at nine"), std::nullopt, "nine", "ten", 11});
    // Common ends are found character by character, also inside words.
    cases.push_back({"shared ending", target("", "see you at ten", "", "see you at eleven"), std::nullopt, "elev", "t", 11});
    cases.push_back({"a no-break space is a space", target("", "a\u00a0b c", "", "a b c!"), std::nullopt, "!", "", 5});
    cases.push_back({"echoed surroundings stripped",
                     target(before, "ok", "\n\nBest, Ana Berg", before + "Sounds good, paid today.\n\nBest, Ana Berg",
                            TargetKind::paragraph),
                     std::nullopt, "Sounds good, paid today.", "ok", 0});
    cases.push_back({"a short before-text is never an echo",
                     target("Hi Bo,\n", "ok", "", "Hi Bo,\nok thanks", TargetKind::paragraph), std::nullopt,
                     "Hi Bo,\nok thanks", "ok", 0});
    for (auto& c : cases) {
        auto d = prepare_delivery(c.t, none);
        EXPECT_EQ(d.terminal, c.terminal) << c.name;
        if (c.terminal) continue;
        EXPECT_EQ(d.text, c.text) << c.name;
        EXPECT_EQ(d.range_text, c.range) << c.name;
        EXPECT_EQ(d.prefix_offset_utf16, c.prefix_utf16) << c.name;
    }

    // An answer that rewrote the text above the slice, or gave back only
    // that text, is refused: nothing outside the slice may change, and the
    // slice is not replaced by its surroundings.
    for (auto* refused : {new RewriteTarget(target(before, "ok", " trailing words here",
                                                   "Hello Bo, thanks for the update on the invoice!! ok",
                                                   TargetKind::paragraph)),
                          new RewriteTarget(target(before, "ok", "", before, TargetKind::paragraph))}) {
        std::unique_ptr<RewriteTarget> w(refused);
        const auto kept = *w;
        auto d = prepare_delivery(*w, none);
        EXPECT_TRUE(d.refused.has_value()) << w->output;
        EXPECT_EQ(w->slice_text, kept.slice_text);
        EXPECT_EQ(w->kind, TargetKind::paragraph);
    }
    // The edge white space of a slice stays when the answer has none there.
    auto edges = target("and we", " recieve teh cargo", "", "Receive the cargo", TargetKind::selection);
    auto de = prepare_delivery(edges, none);
    EXPECT_EQ(de.fallback_text, " Receive the cargo");
    EXPECT_EQ(de.range_text, "recieve teh");
    auto para = target("", "First line.\n", "\n\nNext", "First line, better.", TargetKind::paragraph);
    EXPECT_EQ(prepare_delivery(para, none).fallback_text, "First line, better.\n");

    // A kept tail the model wrote out again goes; an output that was only the tail is empty.
    auto tail = target("", "Draft\nCheers, Ana", "Cheers, Ana", "New draft\nCheers, Ana\n");
    tail.keep_tail = true;
    tail.caret_chars = 5;
    auto dt = prepare_delivery(tail, none);
    EXPECT_EQ(tail.output, "New draft");
    EXPECT_EQ(dt.full_slice, "Draft");
    auto only_tail = target("", "x", "Cheers, Ana", "Cheers, Ana");
    only_tail.keep_tail = true;
    EXPECT_EQ(prepare_delivery(only_tail, none).terminal, "final_empty");

    // Web-mail pad once; blank-line runs on X become one line feed.
    DeliverySurface mail;
    mail.webmail_compose_body = [](const RewriteTarget&) { return true; };
    auto ins = target("", "", "", "Thanks!\n\n", TargetKind::insert);
    (void)prepare_delivery(ins, mail);
    EXPECT_EQ(ins.output, "Thanks!\n\n");
    auto draft = target("", "old", "\nOn Mon, Bo wrote:", "new", TargetKind::draft);
    (void)prepare_delivery(draft, mail);
    EXPECT_EQ(draft.output, "new\n");
    DeliverySurface x;
    x.x_twitter = [](const RewriteTarget&) { return true; };
    auto post = target("", "a", "", "one\n\n\ntwo\r\nthree");
    EXPECT_EQ(prepare_delivery(post, x).fallback_text, "one\ntwo\r\nthree");
}

// The rest of the field counts as empty when all it holds is white space and
// invisible characters; then the whole field is selected and replaced.
TEST(DeliveryPlan, InvisibleTextAroundTheSliceCountsAsNothing) {
    const std::string zwsp = "\xE2\x80\x8B", nbsp = "\xC2\xA0";
    const std::string invisible = "\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0\xE2\xA0\x80\xEF\xBB\xBF\xEF\xBF\xBC\xEF\xBF\xBD";
    struct Case {
        std::string before, after, mode;
    } cases[] = {
        {zwsp + zwsp + nbsp, "", "select_all_paste"},
        {" \n\t", invisible + "\n", "select_all_paste"},
        {zwsp + "x", "", "cascade"},
        {"", invisible + ".", "cascade"},
        {"\xC2\xAD", "", "cascade"},  // a soft hyphen is none of the invisible ones
    };
    for (const auto& c : cases) {
        auto t = target(c.before, "Hello there", c.after, "x", TargetKind::paragraph);
        EXPECT_EQ(fallback_mode(t), c.mode) << c.before << "|" << c.after;
    }
}

TEST(DeliveryPlan, ModesKeystrokesAndLabels) {
    auto t = target("", "Hello there\n\n", "", "x", TargetKind::paragraph);
    t.caret_chars = 13;
    auto p = keystroke_plan(t, fallback_mode(t));
    EXPECT_EQ(fallback_mode(t), "select_all_paste");
    EXPECT_EQ(p.left_arrows, 2u);
    EXPECT_EQ(p.backspaces, 11u);
    EXPECT_EQ(p.forward_deletes, 0u);
    t.kind = TargetKind::selection;
    p = keystroke_plan(t, fallback_mode(t));
    EXPECT_EQ(p.left_arrows + p.backspaces + p.forward_deletes, 0u);
    EXPECT_EQ(fallback_mode(t), "caret_paste");

    auto big = target("", std::string(2001, 'a'), "", "x", TargetKind::whole);
    big.prefer_cascade = true;
    big.mail_body = true;
    EXPECT_TRUE(keystroke_plan(big, fallback_mode(big)).select_to_top);
    big.slice_text.pop_back();
    big.caret_chars = 2000;
    EXPECT_FALSE(keystroke_plan(big, fallback_mode(big)).select_to_top);
    auto kept = target("", "abcdef", "", "x", TargetKind::whole);
    kept.keep_tail = true;
    kept.caret_chars = 3;
    EXPECT_EQ(keystroke_plan(kept, "cascade").forward_deletes, 0u);
    auto astral = target("", "😀😀x", "", "y", TargetKind::whole);
    astral.slice_start_utf16 = 10;
    astral.caret_chars = 2;
    EXPECT_EQ(keystroke_plan(astral, "cascade").caret_utf16, 14u);

    EXPECT_EQ(delivery_label_for("ax_silent"), "deliver_ax_silent");
    EXPECT_EQ(delivery_label_for("range_keyboard_select_paste"), "deliver_range_keyboard_select_paste");
    EXPECT_EQ(delivery_label_for("magic"), "deliver_other");
    EXPECT_EQ(delivery_label_for("not_attempted"), std::nullopt);
}

struct Daemon {
    FakeDaemon fake{"tok"};
    Daemon() {
        for (const char* route : {"/inline/paste-at-cursor", "/inline/type", "/inline/target-release"})
            fake.on(route, DaemonReply{200, "{}"});
    }
    Workers workers{"delivery-test"};
    client::McpClient client = *client::build_client_with_token(fake.port(), "tok");
    RewriteTarget held(std::string slice, std::string output, TargetKind kind = TargetKind::selection) {
        auto t = target("Hi Bo,\n", std::move(slice), "", std::move(output), kind);
        t.client = client;
        t.target_id = 42;
        t.expected_pid = 4242;
        t.frontmost_guard_pid = 4242;
        t.slice_start_utf16 = 7;
        return t;
    }
};

TEST(Delivery, TargetDeliveryAndTheGuardedFallback) {
    Daemon d;
    DeliverySurface none;
    // The daemon writes the text itself.
    d.fake.on("/inline/deliver", DaemonReply{200, R"({"method":"ax_silent","readback_ms":42})"});
    auto t = d.held("see you at ten", "see you at nine");
    ASSERT_TRUE(finalize_and_deliver(t, none, d.workers));
    EXPECT_EQ(t.delivery_label, "deliver_ax_silent");
    EXPECT_EQ(t.readback, std::chrono::milliseconds(42));
    EXPECT_EQ(t.delivery_note, "see you at nine");
    EXPECT_FALSE(t.target_id);
    auto sent = json::parse(d.fake.requests_to("/inline/deliver").at(0).body);
    EXPECT_EQ(sent["target_id"], 42);
    EXPECT_EQ(sent["text"], "nine");
    EXPECT_EQ(sent["range_start_utf16"], 18);
    EXPECT_EQ(sent["range_len_utf16"], 3);
    EXPECT_EQ(sent["original_slice"], "ten");
    EXPECT_EQ(sent["fallback_mode"], "caret_paste");
    EXPECT_EQ(sent["readback"], false);
    EXPECT_TRUE(sent["text_html"].is_null());

    // Lenient reading of odd replies.
    for (const auto& [body, label, ms] : std::vector<std::tuple<std::string, std::string, int>>{
             {R"({"method":"magic","readback_ms":-5})", "deliver_other", 0},
             {R"({"readback_ms":4.5})", "deliver_other", 0},
             {R"([1,2])", "deliver_other", 0}}) {
        d.fake.on("/inline/deliver", DaemonReply{200, body});
        auto o = d.held("a", "b");
        ASSERT_TRUE(finalize_and_deliver(o, none, d.workers));
        EXPECT_EQ(o.delivery_label, label) << body;
        EXPECT_EQ(o.readback.count(), ms) << body;
    }

    // Not attempted: the whole new slice is pasted at the cursor.
    d.fake.clear_requests();
    d.fake.on("/inline/deliver", DaemonReply{200, R"({"method":"not_attempted","fallback_reason":"field moved"})"});
    auto na = d.held("see you at ten", "see you at eleven");
    ASSERT_TRUE(finalize_and_deliver(na, none, d.workers));
    EXPECT_EQ(na.delivery_label, "final_paste_at_cursor");
    EXPECT_EQ(na.fallback_reason, "field moved");
    auto paste = json::parse(d.fake.requests_to("/inline/paste-at-cursor").at(0).body);
    EXPECT_EQ(paste, (json{{"text", "see you at eleven"}, {"expected_pid", 4242}, {"frontmost_guard_pid", 0},
                           {"ignore_cancel", false}, {"html", ""}}));
    EXPECT_TRUE(d.fake.requests_to("/inline/type").empty());

    // A daemon error ends the step with it, whatever it says: the daemon
    // ships with the program and always has target delivery, so nothing is
    // typed into the field in its place.
    for (const char* said : {R"({"error":"not found: /inline/deliver"})", R"({"error":"not found: /other"})"}) {
        d.fake.clear_requests();
        d.fake.on("/inline/deliver", DaemonReply{404, said});
        auto err = d.held("Hello there\n\n", "Hello there, Bo", TargetKind::whole);
        err.prefer_cascade = true;
        EXPECT_FALSE(finalize_and_deliver(err, none, d.workers)) << said;
        EXPECT_TRUE(d.fake.requests_to("/inline/type").empty()) << said;
        EXPECT_TRUE(d.fake.requests_to("/inline/paste-at-cursor").empty()) << said;
    }

    // With no held target a cascade goes through the keys: they select what
    // the plan replaces, checked against the text as read, and the rewrite
    // is pasted over it in the same call.
    d.fake.clear_requests();
    auto keys = d.held("Hello there\n\n", "Hello there, Bo", TargetKind::whole);
    keys.target_id.reset();
    keys.prefer_cascade = true;
    keys.caret_chars = 13;
    ASSERT_TRUE(finalize_and_deliver(keys, none, d.workers));
    EXPECT_EQ(keys.delivery_label, "final_cascade_paste");
    auto typed = json::parse(d.fake.requests_to("/inline/type").at(0).body);
    EXPECT_EQ(typed["left_arrow_count"], 2);
    EXPECT_EQ(typed["backspace_count"], 11);
    EXPECT_EQ(typed["text"], "");
    EXPECT_EQ(typed["expect_selection"], "Hello there");
    EXPECT_EQ(typed["replace_with"], "Hello there, Bo");
    EXPECT_TRUE(d.fake.requests_to("/inline/paste-at-cursor").empty());
    EXPECT_TRUE(d.fake.requests_to("/inline/deliver").empty());

    // A selection in a field read with keys, no held target: the daemon
    // checks the user's selection (a copy) before the rewrite goes over it.
    d.fake.clear_requests();
    auto picked = d.held("see you at ten", "see you at eleven");
    picked.target_id.reset();
    picked.keyboard_only = true;
    ASSERT_TRUE(finalize_and_deliver(picked, none, d.workers));
    EXPECT_EQ(picked.delivery_label, "final_selection_checked_paste");
    auto checked = json::parse(d.fake.requests_to("/inline/type").at(0).body);
    EXPECT_EQ(checked["selection_in_place"], true);
    EXPECT_EQ(checked["expect_selection"], "see you at ten");
    EXPECT_EQ(checked["replace_with"], "see you at eleven");
    EXPECT_EQ(checked["left_arrow_count"], 0);
    EXPECT_EQ(checked["backspace_count"], 0);
    EXPECT_TRUE(d.fake.requests_to("/inline/paste-at-cursor").empty());

    // No held target: straight to the fallback; a failed typing call sends no paste.
    d.fake.clear_requests();
    d.fake.on("/inline/type", DaemonReply{500, R"({"error":"focus moved"})"});
    auto loose = d.held("Hello", "Hello Bo", TargetKind::whole);
    loose.target_id.reset();
    EXPECT_FALSE(finalize_and_deliver(loose, none, d.workers));
    EXPECT_EQ(loose.delivery_label, "final_select_all_paste");
    EXPECT_TRUE(loose.delivery_note.empty());
    EXPECT_TRUE(d.fake.requests_to("/inline/deliver").empty());
    EXPECT_TRUE(d.fake.requests_to("/inline/paste-at-cursor").empty());

    // An empty output only releases the held target.
    d.fake.clear_requests();
    auto empty = d.held("a", "");
    ASSERT_TRUE(finalize_and_deliver(empty, none, d.workers));
    EXPECT_EQ(empty.delivery_label, "none");
    EXPECT_TRUE(d.fake.wait_for("/inline/target-release", 1));
    EXPECT_TRUE(d.fake.requests_to("/inline/deliver").empty());
}

}  // namespace
}  // namespace tarnwick::gui::rewrite
