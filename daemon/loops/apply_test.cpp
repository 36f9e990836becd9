#include "daemon/loops/apply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/db/sqlite.h"
#include "daemon/loops/test_support.h"
#include "daemon/loops/tidy.h"
#include "core/text/match_text.h"

namespace tarnwick::loops {
namespace {

constexpr std::int64_t kApplyNow = 2'000'000'000;
constexpr std::int64_t kDay = 86400;

Hooks test_hooks(std::vector<std::string>* events = nullptr) {
    Hooks h;
    h.fold = [](std::string_view t) { return text::normalize_match_text(t); };
    h.loosely_equal = [](std::string_view a, std::string_view b) { return text::texts_loosely_equal(a, b); };
    if (events) h.telemetry = [events](std::string_view name, EventProps) { events->emplace_back(name); };
    return h;
}

db::Snapshot snap(std::string id, std::string content, std::int64_t at, std::optional<std::string> url = std::nullopt) {
    db::Snapshot s;
    s.snapshot_id = std::move(id);
    s.content = std::move(content);
    s.app = "Mail";
    s.window_title = "Inbox";
    s.url = std::move(url);
    s.captured_at = at;
    return s;
}

LlmLoop proposal(std::string title, std::string sid, std::string quote, double confidence = 0.9) {
    LlmLoop l;
    l.title = std::move(title);
    l.kind = "followup";
    l.confidence = confidence;
    l.evidence = "Ann asked for it in Mail.";
    l.source_snapshot_id = std::move(sid);
    l.source_quote = std::move(quote);
    l.horizon = "short";
    return l;
}

class Apply : public testing::LoopDb {
protected:
    ApplyCounts apply(const ConsolidationCandidates& cand, const LlmReply& reply, std::vector<std::string>* events = nullptr) {
        const Hooks h = test_hooks(events);
        auto r = db_->write([&](db::Connection& c) { return apply_consolidation(c, h, kApplyNow, cand, reply); });
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        return r.value_or(ApplyCounts{});
    }
    ConsolidationCandidates candidates(std::vector<db::Snapshot> snaps) {
        ConsolidationCandidates c;
        c.now = kApplyNow;
        for (auto& s : snaps) add_snapshot(s.snapshot_id, s.content, s.captured_at, s.url);
        c.snapshots = std::move(snaps);
        db_->read([&](db::Connection& conn) {
            c.open_loops = *list_open_loops(conn, 30);
            c.closed_loops = *list_recent_closed_loops(conn);
            return 0;
        });
        return c;
    }
};

TEST_F(Apply, OnlyVerbatimQuotesFromShownSnapshotsCreateLoops) {
    const std::string text = "Hi, could you send the Q3 budget numbers by Friday? Thanks, Ann";
    auto cand = candidates({snap("s1", text, kApplyNow - 3600), snap("nudge", text, kApplyNow - 60, "tarnwick://nudge/1")});
    LlmReply reply;
    reply.open = {
        proposal("Send Q3 budget numbers", "s1", "send the Q3 budget numbers by Friday"),  // grounded
        proposal("Invented task", "s1", "this text is not on the screen at all"),       // not verbatim
        proposal("From a nudge page", "nudge", "send the Q3 budget numbers by Friday"),  // our own page
        proposal("Unsure task", "s1", "could you send the Q3", 0.849),                     // low confidence
        proposal("Unknown snapshot", "s9", "send the Q3 budget numbers by Friday"),
        proposal("Short quote", "s1", " Thanks, Ann "),                                    // 11 bytes trimmed
        proposal("Seventh is ignored", "s1", "could you send the Q3 budget"),
    };
    std::vector<std::string> events;
    auto counts = apply(cand, reply, &events);
    EXPECT_EQ(counts.inserted, 1);
    EXPECT_EQ(strings("SELECT summary || '|' || evidence || '|' || explanation || '|' || source_kind || '|' || "
                      "evidence_snapshot_ids || '|' || dedupe_key FROM open_loops"),
              (std::vector<std::string>{"Send Q3 budget numbers|send the Q3 budget numbers by Friday|Ann asked for it in "
                                        "Mail.|task_observed|[\"s1\"]|send q3 budget numbers"}));
    EXPECT_EQ(events, (std::vector<std::string>{"task_created"}));

    // The same obligation seen again for the same person only adds evidence to the loop.
    sql("UPDATE open_loops SET person = 'Ann'");
    auto again = candidates({snap("s2", text + " (reminder)", kApplyNow - 60)});
    LlmReply second;
    second.open = {proposal("Send Q3 budget numbers", "s2", "send the Q3 budget numbers by Friday")};
    second.open[0].person = "ann";
    EXPECT_EQ(apply(again, second).inserted, 0);
    EXPECT_EQ(strings("SELECT evidence_snapshot_ids FROM open_loops"), (std::vector<std::string>{"[\"s1\",\"s2\"]"}));
    // Without people on either side the loose path does not merge; the second loop
    // gets a key of its own because the folded title is taken.
    sql("UPDATE open_loops SET person = NULL");
    auto third = candidates({snap("s3", text + " (again)", kApplyNow - 30)});
    second.open[0].source_snapshot_id = "s3";
    second.open[0].person.reset();
    EXPECT_EQ(apply(third, second).inserted, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM open_loops WHERE dedupe_key LIKE 'grounded:%'"), 1);
}

TEST_F(Apply, CompletionsNeedAGroundedQuoteCapturedAfterTheLoopWasLastSeen) {
    add_loop({.loop_id = "l1", .last_seen_at = kApplyNow - 100, .dedupe_key = "send deck", .evidence = "send the deck"});
    add_loop({.loop_id = "l2", .last_seen_at = kApplyNow - 100, .dedupe_key = "call bob", .evidence = "call Bob back"});
    sql("INSERT INTO todos(todo_id, text, created_at) VALUES (7, 'deck', 1); UPDATE open_loops SET todo_id = 7 WHERE loop_id = 'l1'");
    auto cand = candidates({snap("old", "I have sent the deck to Ann already", kApplyNow - 200),
                            snap("new", "Deck sent to Ann, all done here", kApplyNow - 10)});
    LlmReply reply;
    reply.resolved = {"send deck", "call bob"};
    reply.resolution_evidence = {{"send deck", "old", "I have sent the deck to Ann"},   // before last seen
                                 {"call bob", "new", "not in the snapshot at all"}};  // not verbatim
    EXPECT_EQ(apply(cand, reply).resolved, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM open_loops WHERE status='open'"), 2);

    cand = candidates({snap("new", "Deck sent to Ann, all done here", kApplyNow - 10)});
    reply.resolution_evidence = {{"send deck", "new", "Deck sent to Ann, all done"}};
    reply.duplicates = {"call bob"};
    auto counts = apply(cand, reply);
    EXPECT_EQ(counts.resolved, 2);
    EXPECT_EQ(strings("SELECT loop_id || '|' || status || '|' || state_revision || '|' || close_evidence_snapshot_ids FROM "
                      "open_loops ORDER BY loop_id"),
              (std::vector<std::string>{"l1|done|1|[\"new\"]", "l2|dismissed|1|[]"}));
    EXPECT_EQ(count("SELECT done FROM todos WHERE todo_id = 7"), 1);
}

TEST_F(Apply, ALoopChangedSinceItWasReadCancelsTheWholeRun) {
    add_loop({.loop_id = "l1", .dedupe_key = "send deck", .evidence = "send the deck"});
    auto cand = candidates({snap("s1", "please send the deck to the board today", kApplyNow - 10)});
    sql("UPDATE open_loops SET state_revision = 5");  // the user acted meanwhile
    LlmReply reply;
    reply.open = {proposal("Send board deck", "s1", "please send the deck to the board")};
    reply.duplicates = {"send deck"};
    auto counts = apply(cand, reply);
    EXPECT_EQ(counts.inserted + counts.resolved + counts.aged, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM open_loops"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM open_loops WHERE status = 'open'"), 1);
}

TEST_F(Apply, TidyAgesStaleLoopsAndPromisesAndReportsFolding) {
    struct Case {
        const char* id;
        testing::LoopRow row;
        const char* want;
    };
    const Case cases[] = {
        {"same-day-old", {.source_kind = "task_same_day", .last_seen_at = kApplyNow - kDay - 1}, "aged"},
        {"same-day-due", {.source_kind = "task_same_day", .due_at = kApplyNow - kDay / 2, .last_seen_at = kApplyNow - kDay - 1}, "open"},
        {"observed", {.source_kind = "task_observed", .last_seen_at = kApplyNow - 30 * kDay}, "open"},
        {"user", {.source_kind = "user", .last_seen_at = kApplyNow - 3 * kDay - 1, .confirmed_at = 5}, "aged"},
        {"project", {.kind = "project", .last_seen_at = kApplyNow - 29 * kDay}, "open"},
        {"promise-old", {.last_seen_at = kApplyNow - 7 * kDay - 1, .promise_json = R"({"attention_id":"a1"})"}, "aged"},
        {"promise-edge", {.last_seen_at = kApplyNow - 7 * kDay, .promise_json = R"({"attention_id":"a2"})"}, "open"},
        {"promise-due-seen", {.due_at = kApplyNow - 3 * kDay, .last_seen_at = kApplyNow - 2 * kDay,
                              .promise_json = R"({"attention_id":"a3"})"}, "open"},
        {"promise-due", {.due_at = kApplyNow - 3 * kDay, .last_seen_at = kApplyNow - 3 * kDay, .promise_json = R"({"attention_id":"a4"})"},
         "aged"},
        {"promise-confirmed", {.last_seen_at = 0, .promise_json = R"({"attention_id":"a5"})", .confirmed_at = 1}, "open"},
    };
    for (const auto& c : cases) {
        auto row = c.row;
        row.loop_id = c.id;
        add_loop(row);
    }
    std::vector<std::pair<std::string, EventProps>> events;
    Hooks h = test_hooks();
    h.telemetry = [&](std::string_view name, EventProps p) { events.emplace_back(name, std::move(p)); };
    h.fold_duplicates = [](db::Connection&, std::int64_t) -> Result<std::int64_t> { return 2; };
    auto r = db_->write([&](db::Connection& c) { return tidy_loops(c, h, kApplyNow); });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    for (const auto& c : cases)
        EXPECT_EQ(strings(std::string("SELECT status FROM open_loops WHERE loop_id='") + c.id + "'").at(0), c.want) << c.id;
    EXPECT_EQ(count("SELECT state_revision FROM open_loops WHERE loop_id='promise-old'"), 1);
    EXPECT_EQ(count("SELECT state_revision FROM open_loops WHERE loop_id='same-day-old'"), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "task_tidy");
    EXPECT_EQ(events[0].second, (EventProps{{"aged", "4"}, {"merged", "2"}}));

    // Nothing to do: no event.
    events.clear();
    h.fold_duplicates = nullptr;
    ASSERT_TRUE(db_->write([&](db::Connection& c) { return tidy_loops(c, h, kApplyNow); }).has_value());
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace tarnwick::loops
