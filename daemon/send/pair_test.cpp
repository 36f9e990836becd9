#include "daemon/send/pair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/outcome/test_support.h"
#include "daemon/send/detect.h"

namespace tarnwick::send {
namespace {

constexpr std::int64_t kPairNow = 1'800'000'000;
const std::string kPairOut =
    "Hi Lena, the budget review moved to Thursday afternoon. Can you bring the quarterly numbers and the slides?";

struct Captured {
    std::vector<std::pair<std::string, EventProperties>> events;
    EventSink sink() {
        return [this](std::string_view n, EventProperties p) { events.emplace_back(std::string(n), std::move(p)); };
    }
    std::string prop(std::size_t i, const std::string& key) const {
        for (const auto& [k, v] : events.at(i).second)
            if (k == key) return v;
        return "<absent>";
    }
};

class Pairing : public outcome::testing::OutcomeDb {
protected:
    void send_event(std::int64_t ts, const std::string& head, std::optional<std::string> whole,
                    std::string kind = "send_commit", std::optional<std::string> snapshot = std::nullopt,
                    std::string app = "slack") {
        ASSERT_TRUE(db_->write([&](db::Connection& c) -> Result<void> {
            TW_TRY(record_event(c, ts, kind, app, "t", snapshot, static_cast<std::int64_t>(head.size()), 0, head));
            auto st = TW_TRY(c.prepare("UPDATE events SET send_text = ?1 WHERE event_id = last_insert_rowid()"));
            TW_TRY(st.bind_all(whole));
            TW_TRY(st.run());
            return {};
        }));
    }
    std::string row(std::int64_t id) {
        return one("SELECT COALESCE(sent_text, 'null') || '|' || COALESCE(sent_source, 'null') || '|' || "
                   "COALESCE(send_grade, 'null') || '|' || COALESCE(sent_diff, 'null') || '|' || "
                   "COALESCE(verdict, 'null') FROM inline_outputs WHERE output_id = " + std::to_string(id));
    }
};

TEST_F(Pairing, GradesVerbatimEditedAndReplaced) {
    const std::int64_t t = kPairNow - 3000;
    const auto verbatim = add_output({.app = "slack", .output = kPairOut, .created_at = t});
    send_event(t + 60, "[draft_echo] " + kPairOut, kPairOut);

    const auto edited = add_output({.app = "mail", .output = kPairOut, .created_at = t + 1});
    const std::string changed =
        "Hi Lena, the budget review moved to Friday morning. Can you bring the quarterly numbers and the slides?";
    send_event(t + 70, "[self_line] " + changed, std::string(changed), "send_commit", std::nullopt, "mail");

    Captured c;
    auto r = pair_deliveries_with_sends(*db_, kPairNow, c.sink());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(row(verbatim), kPairOut + "|send_commit:draft_echo:whole|verbatim||null");
    EXPECT_EQ(row(edited), changed +
                               "|send_commit:self_line:whole|edited|[{\"before\":\"budget review moved to\","
                               "\"removed\":\"Thursday afternoon.\",\"added\":\"Friday morning.\"}]|null");
    ASSERT_EQ(c.events.size(), 2u);
    EXPECT_EQ(c.events[0].first, "inline_send_pair");
    EXPECT_EQ(c.prop(0, "fidelity"), "verbatim");
    EXPECT_EQ(c.prop(0, "secs_to_send"), "30s-2m");
    EXPECT_EQ(c.prop(1, "grade"), "edited");
    // Paired rows are not offered again; the send is taken.
    EXPECT_EQ(*pair_deliveries_with_sends(*db_, kPairNow), 0u);
}

TEST_F(Pairing, WindowTakenSendsAndSupersession) {
    const std::int64_t t = kPairNow - 5000;
    const auto older = add_output({.app = "slack", .output = kPairOut, .created_at = t});
    const auto newer = add_output({.app = "slack", .output = kPairOut, .created_at = t + 10});
    const auto superseded = add_output({.app = "teams", .output = kPairOut, .created_at = t, .superseded_at = t + 10});
    send_event(t + 30, "[draft_echo] " + kPairOut, kPairOut);                       // both could take it: the older wins
    send_event(t + 11, "[draft_echo] " + kPairOut, kPairOut, "send_commit", std::nullopt, "teams");  // after supersession
    send_event(t + 1811, "[draft_echo] " + kPairOut, kPairOut);                     // outside the newer one's window
    EXPECT_EQ(*pair_deliveries_with_sends(*db_, kPairNow), 1u);
    EXPECT_EQ(one("SELECT sent_at FROM inline_outputs WHERE output_id = " + std::to_string(older)), std::to_string(t + 30));
    EXPECT_EQ(one("SELECT COALESCE(sent_at, 'null') FROM inline_outputs WHERE output_id = " + std::to_string(newer)), "null");
    EXPECT_EQ(one("SELECT COALESCE(sent_at, 'null') FROM inline_outputs WHERE output_id = " + std::to_string(superseded)),
              "null");
}

TEST_F(Pairing, PreviewsRevertedVerdictsAndReplacements) {
    const std::int64_t t = kPairNow - 3000;
    const auto preview = add_output({.app = "slack", .output = kPairOut, .created_at = t, .verdict = "reverted"});
    const auto note = add_note();
    sql("INSERT INTO inline_impressions VALUES (" + std::to_string(preview) + "," + std::to_string(note) + ",1)");
    send_event(t + 20, "[draft_echo] " + kPairOut.substr(0, 50) + "\u2026", std::nullopt);

    const std::string own = "Never mind, I will just call you later today about the budget instead.";
    const auto reverted = add_output({.app = "teams", .output = kPairOut, .created_at = t + 1, .verdict = "reverted"});
    send_event(t + 100, "[draft_echo] " + own, own, "send_commit", std::nullopt, "teams");
    const auto late = add_output({.app = "zoom", .output = kPairOut, .created_at = t + 2, .verdict = "reverted"});
    send_event(t + 603, "[draft_echo] " + own, own, "send_commit", std::nullopt, "zoom");

    Captured c;
    EXPECT_EQ(*pair_deliveries_with_sends(*db_, kPairNow, c.sink()), 2u);
    EXPECT_EQ(row(preview), kPairOut + "|send_commit:draft_echo:preview|verbatim||kept");
    EXPECT_EQ(one("SELECT confirmations FROM style_notes"), "1");
    EXPECT_EQ(row(reverted), own + "|send_commit:replaced|replaced||reverted");
    EXPECT_EQ(row(late), "null|null|null|null|reverted");
    ASSERT_EQ(c.events.size(), 3u);
    EXPECT_EQ(c.events[0].first, "inline_outcome_corrected");
    EXPECT_EQ(c.events[1].first, "inline_send_pair");
}

TEST_F(Pairing, TaintedPairsAreQuarantined) {
    const std::int64_t t = kPairNow - 3000;
    const std::string multi = "Sure thing, that works well for me and for the whole team here.\n\nSee you Thursday";
    const auto id = add_output({.app = "slack", .output = multi, .created_at = t});
    send_event(t + 20, "[draft_echo] Sure thing, that works well for me and for the whole team here.", std::nullopt);
    EXPECT_EQ(*pair_deliveries_with_sends(*db_, kPairNow), 1u);
    EXPECT_EQ(one("SELECT COALESCE(send_grade, 'null') || '|' || mined_at FROM inline_outputs WHERE output_id = " +
                  std::to_string(id)),
              "null|" + std::to_string(kPairNow));
}

TEST_F(Pairing, UnpairedDeliveriesAreStampedOnce) {
    for (int i = 0; i < 41; ++i) add_output({.output = kPairOut, .created_at = kPairNow - 87300 - 41 + i});
    add_output({.output = kPairOut, .created_at = kPairNow - 87299});
    add_output({.output = kPairOut, .created_at = kPairNow - 90000, .sent_at = kPairNow - 89000});
    EXPECT_EQ(*resolve_unpaired_deliveries(*db_, kPairNow), 40u);
    EXPECT_EQ(*resolve_unpaired_deliveries(*db_, kPairNow), 1u);
    EXPECT_EQ(*resolve_unpaired_deliveries(*db_, kPairNow), 0u);
    EXPECT_EQ(one("SELECT COUNT(*) FROM inline_outputs WHERE unpaired_checked_at IS NOT NULL"), "41");
}

TEST(PairBuckets, Thresholds) {
    EXPECT_EQ(fidelity_bucket(0.95), "verbatim");
    EXPECT_EQ(fidelity_bucket(0.7), "light-edit");
    EXPECT_EQ(fidelity_bucket(0.4), "heavy-edit");
    EXPECT_EQ(fidelity_bucket(0.39), "rewritten");
    const std::pair<std::int64_t, const char*> secs[] = {{29, "<30s"},    {30, "30s-2m"},  {119, "30s-2m"},
                                                         {120, "2m-10m"}, {599, "2m-10m"}, {600, "10m+"},
                                                         {-5, "<30s"}};
    for (const auto& [s, b] : secs) EXPECT_EQ(secs_to_send_bucket(s), b) << s;
}

}  // namespace
}  // namespace tarnwick::send
