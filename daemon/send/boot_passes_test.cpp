#include "daemon/send/boot_passes.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/outcome/test_support.h"
#include "daemon/send/detect.h"

namespace tarnwick::send {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kOut =
    "Hi Lena, the budget review moved to Thursday afternoon. Can you bring the quarterly numbers and the slides?";
const std::string kEdited =
    "Hi Lena, the budget review moved to Friday morning. Can you bring the quarterly numbers and the slides?";

class BootPasses : public outcome::testing::OutcomeDb {
protected:
    // An output sent at `sent_at` with the given stored send columns.
    std::int64_t pair(const std::string& app, std::int64_t sent_at, const std::string& sent_text,
                      const std::string& source, std::optional<std::string> grade = std::nullopt,
                      std::optional<std::int64_t> mined_at = std::nullopt) {
        const auto id = add_output({.app = app, .output = kOut, .created_at = sent_at - 60});
        db_->write([&](db::Connection& c) {
            auto st = c.prepare(
                "UPDATE inline_outputs SET sent_text = ?1, sent_at = ?2, sent_source = ?3, send_grade = ?4, "
                "sent_similarity = 0.9, mined_at = ?5 WHERE output_id = ?6");
            EXPECT_TRUE(st.has_value());
            EXPECT_TRUE(st->bind_all(sent_text, sent_at, source, grade, mined_at, id));
            EXPECT_TRUE(st->run().has_value());
            return 0;
        });
        return id;
    }
    void send_event(std::int64_t ts, const std::string& app, const std::string& head, std::optional<std::string> whole) {
        ASSERT_TRUE(db_->write([&](db::Connection& c) -> Result<void> {
            TW_TRY(record_event(c, ts, "send_commit", app, "t", std::nullopt, static_cast<std::int64_t>(head.size()), 0,
                                head));
            auto st = TW_TRY(c.prepare("UPDATE events SET send_text = ?1 WHERE event_id = last_insert_rowid()"));
            TW_TRY(st.bind_all(whole));
            TW_TRY(st.run());
            return {};
        }));
    }
    std::string row(std::int64_t id) {
        return one("SELECT COALESCE(sent_text, 'null') || '|' || COALESCE(sent_source, 'null') || '|' || "
                   "COALESCE(send_grade, 'null') || '|' || COALESCE(sent_diff, 'null') FROM inline_outputs "
                   "WHERE output_id = " + std::to_string(id));
    }
};

TEST_F(BootPasses, RepairReDerivesScrubsAndReGradesOncePerDatabase) {
    const std::int64_t t = kNow - 5000;
    // A pair stored with compose-box chrome; the real send is among the
    // events of its window.
    const auto chrome = pair("slack", t, "Write a message", "send_commit:field", "verbatim");
    send_event(t + 30, "slack", "[self_line] " + kEdited, kEdited);
    // Good text, never graded.
    const auto ungraded = pair("mail", t + 100, kEdited, "send_commit:self_line:whole");
    // Its send event says another text was sent: the grade is cleared.
    const auto contradicted = pair("notes", t + 200, kOut, "send_commit:field", "verbatim");
    send_event(t + 200, "notes", "[field] something else entirely", std::string("something else entirely"));
    // A cut-off preview of the output becomes the whole output.
    const auto preview = pair("teams", t + 300, kOut.substr(0, 50) + "\u2026", "send_commit:field:flat:preview");
    // Sent long ago: left alone.
    const auto old = pair("slack", kNow - 40 * 86400, "Write a message", "send_commit:field");

    auto r = repair_tainted_send_pairs(*db_, kNow);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->repaired, 1u);
    EXPECT_EQ(row(chrome).substr(0, kEdited.size()), kEdited);
    EXPECT_NE(row(chrome).find("|edited|"), std::string::npos) << row(chrome);
    EXPECT_NE(row(ungraded).find("|edited|[{"), std::string::npos) << row(ungraded);
    EXPECT_EQ(row(contradicted), kOut + "|send_commit:field|null|null");
    EXPECT_EQ(row(preview), kOut + "|send_commit:field:preview|verbatim|");
    EXPECT_EQ(row(old), "Write a message|send_commit:field|null|null");
    EXPECT_EQ(one("SELECT value FROM meta WHERE key = 'send_pairs_repair_v5'"), std::to_string(kNow));

    // Once marked, nothing is looked at again.
    sql("UPDATE inline_outputs SET send_grade = NULL WHERE output_id = " + std::to_string(ungraded));
    r = repair_tainted_send_pairs(*db_, kNow + 10);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->regraded, 0u);
    EXPECT_EQ(row(ungraded).find("|edited|"), std::string::npos);
}

TEST_F(BootPasses, AnEmptyDatabaseIsStillMarked) {
    auto r = repair_tainted_send_pairs(*db_, kNow);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->regraded, 0u);
    auto g = backfill_send_grades(*db_, kNow);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->graded, 0u);
    EXPECT_EQ(one("SELECT COUNT(*) FROM meta WHERE key IN ('send_pairs_repair_v5', 'send_grade_backfill_v1')"), "2");
}

TEST_F(BootPasses, QuarantineStampsOnlySuspectUnminedSends) {
    const std::int64_t t = kNow - 5000;
    const auto clean = pair("slack", t, kEdited, "send_commit:field", "edited");
    const auto chrome = pair("slack", t + 10, "Write a message", "send_commit:field", "verbatim");
    const auto mined = pair("slack", t + 20, "Write a message", "send_commit:field", "verbatim", t);
    const auto contradicted = pair("notes", t + 30, kEdited, "send_commit:field", "edited");
    send_event(t + 30, "notes", "[field] x", std::string(""));
    auto n = quarantine_tainted_sends(*db_, kNow);
    ASSERT_TRUE(n.has_value()) << n.error().to_string();
    EXPECT_EQ(*n, 2u);
    auto mined_at = [&](std::int64_t id) {
        return one("SELECT COALESCE(mined_at, 'null') FROM inline_outputs WHERE output_id = " + std::to_string(id));
    };
    EXPECT_EQ(mined_at(clean), "null");
    EXPECT_EQ(mined_at(chrome), std::to_string(kNow));
    EXPECT_EQ(mined_at(mined), std::to_string(t));
    EXPECT_EQ(mined_at(contradicted), std::to_string(kNow));
    // The stamped rows keep their text and grade.
    EXPECT_EQ(row(chrome), "Write a message|send_commit:field|verbatim|null");
    EXPECT_EQ(*quarantine_tainted_sends(*db_, kNow + 5), 0u);
}

TEST_F(BootPasses, BackfillGradesUngradedPairsOnce) {
    const std::int64_t t = kNow - 5000;
    const auto verbatim = pair("slack", t, kOut, "send_commit:field");
    const auto edited = pair("slack", t + 10, kEdited, "send_commit:field");
    const auto replaced = pair("slack", t + 20, "Lunch tomorrow at the usual place instead?", "send_commit:field:replaced");
    const auto chrome = pair("slack", t + 30, "Write a message", "send_commit:field");
    auto g = backfill_send_grades(*db_, kNow);
    ASSERT_TRUE(g.has_value()) << g.error().to_string();
    EXPECT_EQ(g->graded, 3u);
    EXPECT_EQ(g->verbatim, 1u);
    EXPECT_EQ(g->edited, 1u);
    EXPECT_EQ(row(verbatim), kOut + "|send_commit:field|verbatim|");
    EXPECT_NE(row(edited).find("|edited|[{"), std::string::npos);
    EXPECT_EQ(row(replaced), "Lunch tomorrow at the usual place instead?|send_commit:field:replaced|replaced|");
    EXPECT_EQ(row(chrome), "Write a message|send_commit:field|null|null");
    // Key set: a later ungraded pair is not looked at.
    const auto later = pair("slack", t + 40, kOut, "send_commit:field");
    ASSERT_TRUE(backfill_send_grades(*db_, kNow + 5).has_value());
    EXPECT_EQ(row(later), kOut + "|send_commit:field|null|null");
}

}  // namespace
}  // namespace tarnwick::send
