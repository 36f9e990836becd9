// The meeting context on a real database: which items get one, what the
// document holds about the event, its history and its people, and how memory
// hits are merged before a brief is written.
#include "daemon/attention/meeting_context.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/loops/promises.h"
#include "daemon/loops/routes.h"
#include "daemon/promises/work_admission.h"

namespace tarnwick::attention {
namespace {

using nlohmann::json;

constexpr std::int64_t MEETING_CONTEXT_NOW = 1800000000;
constexpr std::int64_t MEETING_CONTEXT_DAY = 86400;

struct Fixture {
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db;
    MeetingSources sources;
    std::vector<std::string> searched;
    Fixture() {
        auto r = db::open_database(dir.path());
        EXPECT_TRUE(r.has_value());
        db = *r;
        // The open-loop store and the work admission, as the daemon wires them.
        sources.report.list_open_promises = [](db::Connection& c, std::string_view q, bool closed) {
            return loops::list_open_promises(c, q, closed);
        };
        sources.report.clip_promise_records = [](std::vector<db::PromiseRecord> l, std::size_t n) {
            return db::clip_promise_records(std::move(l), n);
        };
        sources.report.admitted = [](db::Connection& c, std::string_view id) -> Result<bool> {
            return !TW_TRY(work_admission::check_loop(c, id)).has_value();
        };
        sources.report.open_todos = [](db::Connection& c) -> Result<json> {
            auto listed = TW_TRY(loops::list_todos(c, 0));
            return std::move(listed["todos"]);
        };
        sources.identity = [] { return identity::UserIdentity{{"ann lee"}, {"ann@example.com"}}; };
        sources.is_calendar_surface = [](const json& e) { return e.value("app", "") == "Calendar"; };
        // A plain full-text search over the captures stands in for nothing:
        // it is the same FTS table the daemon's search reads.
        sources.snapshot_candidates = [this](db::Connection& c, std::string_view match, std::int64_t from,
                                             std::int64_t to, std::int64_t limit)
            -> Result<std::vector<CandidateRow>> {
            searched.emplace_back(match);
            auto st = TW_TRY(c.prepare(
                "SELECT s.snapshot_id,s.app,s.window_title,s.url,s.captured_at,s.content FROM snapshots_fts f "
                "JOIN snapshots s ON s.rowid=f.rowid WHERE snapshots_fts MATCH ?1 AND s.captured_at>=?2 AND "
                "s.captured_at<?3 ORDER BY rank LIMIT ?4"));
            TW_TRY(st.bind_all(match, from, to, limit));
            std::vector<CandidateRow> out;
            while (TW_TRY(st.step())) {
                CandidateRow r;
                r.snapshot_id = TW_TRY(st.text(0));
                r.app = TW_TRY(st.text(1));
                r.window_title = TW_TRY(st.text(2));
                r.url = TW_TRY(st.opt_text(3));
                r.captured_at = TW_TRY(st.int64(4));
                r.text = "search text";
                out.push_back(std::move(r));
            }
            return out;
        };
    }
    template <class... A>
    void run(const std::string& sql, const A&... args) {
        db->write([&](db::Connection& c) {
            auto st = c.prepare(sql);
            ASSERT_TRUE(st) << st.error().to_string();
            ASSERT_TRUE(st->bind_all(args...));
            auto r = st->run();
            ASSERT_TRUE(r) << r.error().to_string();
        });
    }
    void snapshot(const std::string& id, const std::string& app, const std::string& content, std::int64_t at) {
        run("INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) VALUES(?1,?2,?3,?3,?4,?4)",
            id, content, app, at);
    }
    void event(const std::string& id, const std::string& title, std::optional<std::int64_t> starts,
               std::optional<std::int64_t> ends, const std::string& status = "active",
               const std::string& participants = "Mira Holt, Ann Lee", const std::string& evidence = "ev",
               const std::string& kind = "event", const std::string& summary = "Planning") {
        run("INSERT INTO attention_items(item_id,kind,title,participants,summary,evidence,starts_at,ends_at,status,"
            "source_snapshot_id,observed_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,'cal',?10,?10)",
            id, kind, title, participants, summary, evidence, starts, ends, status, MEETING_CONTEXT_NOW - 100);
    }
    Result<json> context(const std::string& id) {
        auto text = meeting_context(*db, sources, id, MEETING_CONTEXT_NOW);
        if (!text) return std::unexpected(text.error());
        return json::parse(*text);
    }
};

TEST(MeetingContext, OnlyActiveFutureEventsWithSomeoneToMeetGetOne) {
    Fixture f;
    f.snapshot("cal", "Calendar", "Budget review", MEETING_CONTEXT_NOW - 100);
    f.event("past", "Budget review", MEETING_CONTEXT_NOW, MEETING_CONTEXT_NOW + 3600);
    f.event("tentative", "Budget review", MEETING_CONTEXT_NOW + 3600, std::nullopt, "tentative");
    f.event("mail", "Budget review", MEETING_CONTEXT_NOW + 3600, std::nullopt, "active", "", "ev", "email");
    f.event("slot", "Open slot", MEETING_CONTEXT_NOW + 3600, std::nullopt, "active", "  ", "Appointment Schedule: book me");
    f.event("booked", "Booked slot", MEETING_CONTEXT_NOW + 3600, std::nullopt, "active", "Bo", "Appointment Schedule: book me");
    for (const char* id : {"past", "tentative", "mail", "slot", "nobody"}) {
        auto r = f.context(id);
        ASSERT_FALSE(r) << id;
        EXPECT_NE(r.error().message().find("no rows"), std::string::npos) << r.error().message();
    }
    EXPECT_TRUE(f.context("booked"));
}

TEST(MeetingContext, TheDocumentDescribesTheEventItsHistoryAndItsPeople) {
    Fixture f;
    f.snapshot("cal", "Calendar", "Budget review with Mira Holt", MEETING_CONTEXT_NOW - 100);
    f.snapshot("mail1", "Mail", "Mira Holt wrote about the budget review figures", MEETING_CONTEXT_NOW - 2 * MEETING_CONTEXT_DAY);
    f.snapshot("chat1", "Slack", "budget review moved, ask Mira Holt", MEETING_CONTEXT_NOW - MEETING_CONTEXT_DAY);
    f.snapshot("old", "Mail", "budget review from last year", MEETING_CONTEXT_NOW - 40 * MEETING_CONTEXT_DAY);
    f.event("next", "Budget review", MEETING_CONTEXT_NOW + 3600, MEETING_CONTEXT_NOW + 3600 + 90);
    // Last week's occurrence, and one a day before that is too recent to be
    // a previous occurrence of the one asked about.
    f.event("last", "Re: Budget review", MEETING_CONTEXT_NOW + 3600 - 7 * MEETING_CONTEXT_DAY, std::nullopt, "active", "Mira Holt", "old ev",
            "event", "We agreed on the numbers");
    f.run("INSERT INTO chronicle(chronicle_id,level,period_key,summary_text,snapshot_ids,child_ids,generated_at,"
          "is_dirty) VALUES('h1','hour',?1,'Reviewed the budget with Mira','[]','[]',1,0)",
          *hour_period_key(MEETING_CONTEXT_NOW + 3600 - 7 * MEETING_CONTEXT_DAY));
    f.run("INSERT INTO attention_items(item_id,kind,title,participants,summary,evidence,status,source_snapshot_id,"
          "observed_at,updated_at) VALUES('after','email','Numbers sent','Mira','Sent the numbers','ev','active',"
          "'cal',?1,?1)",
          MEETING_CONTEXT_NOW + 3600 - 7 * MEETING_CONTEXT_DAY + 4000);
    f.run("INSERT INTO wiki_pages(slug,page_type,title,aliases,summary,body,links,snapshot_ids,mention_count,first_seen,"
          "last_seen,updated_at) VALUES('mira-holt','person','Mira Holt','[]','Finance lead','Body','[]','[\"mail1\"]',"
          "3,1,1,?1)",
          MEETING_CONTEXT_NOW - MEETING_CONTEXT_DAY);

    auto doc = f.context("next");
    ASSERT_TRUE(doc) << doc.error().message();
    const auto& t = (*doc)["target_event"];
    EXPECT_EQ(t["starts_at"], MEETING_CONTEXT_NOW + 3600);
    EXPECT_EQ(t["duration_min"], 1);
    EXPECT_EQ(t["starts_at_utc"], "2027-01-15T09:00:00+00:00");
    EXPECT_EQ(t["starts_at_local"], format_local_time(MEETING_CONTEXT_NOW + 3600));
    EXPECT_EQ((*doc)["time_note"], kTimeNote);
    EXPECT_EQ((*doc)["target_item_id"], "next");

    // The event's own capture and captures older than thirty days are left out.
    std::set<std::string> excerpts;
    for (const auto& e : (*doc)["related_source_excerpts"]) excerpts.insert(e["snapshot_id"].get<std::string>());
    EXPECT_EQ(excerpts, (std::set<std::string>{"mail1", "chat1"}));
    EXPECT_EQ((*doc)["related_source_excerpts"][0]["content_excerpt"].get<std::string>().find("search text"),
              std::string::npos);

    const auto& series = (*doc)["series"];
    EXPECT_EQ(series["previous_occurrence_at"], MEETING_CONTEXT_NOW + 3600 - 7 * MEETING_CONTEXT_DAY);
    EXPECT_EQ(series["observed_cadence"], "weekly");
    const auto& last = (*doc)["last_occurrence"];
    ASSERT_EQ(last["activity_during"].size(), 1u);
    EXPECT_EQ(last["activity_during"][0]["summary"], "Reviewed the budget with Mira");
    ASSERT_EQ(last["observed_after"].size(), 1u);
    EXPECT_EQ(last["observed_after"][0]["title"], "Numbers sent");
    EXPECT_EQ((*doc)["context_window"]["since"], MEETING_CONTEXT_NOW + 3600 - 7 * MEETING_CONTEXT_DAY);

    // The user is not among the people; Mira has a profile and mentions.
    ASSERT_EQ((*doc)["people"].size(), 1u);
    const auto& mira = (*doc)["people"][0];
    EXPECT_EQ(mira["name"], "Mira Holt");
    EXPECT_EQ(mira["profile"]["summary"], "Finance lead");
    EXPECT_EQ(mira["recent_mentions"].size(), 2u);

    const auto& s = (*doc)["substance"];
    EXPECT_EQ(s["sources"], 2);
    EXPECT_TRUE(s["last_occurrence"]);
    EXPECT_TRUE(s["people"]);
    EXPECT_TRUE((*doc)["work_context"].is_null());
    // Written compactly with every object's keys in order.
    auto text = meeting_context(*f.db, f.sources, "next", MEETING_CONTEXT_NOW);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind("{\"context_window\":", 0), 0u);
    EXPECT_EQ(*text, json::parse(*text).dump());
}

TEST(MeetingContext, MemoryHitsComeFirstAndRecountTheSources) {
    Fixture f;
    f.snapshot("cal", "Calendar", "x", MEETING_CONTEXT_NOW - 100);
    f.snapshot("hit-big", "Mail", std::string(3000, 'a') + std::string(1000, 'm') + std::string(5000, 'z'), MEETING_CONTEXT_NOW - 10);
    f.event("next", "Budget review", MEETING_CONTEXT_NOW + 3600, std::nullopt);
    auto hit = [](const std::string& id) {
        CandidateRow r;
        r.snapshot_id = id;
        r.app = "Mail";
        r.text = "hit text of " + id;
        return r;
    };
    json old = json::array();
    for (const char* id : {"o1", "hit-big", "o2", "o3", "o4"}) old.push_back({{"snapshot_id", id}, {"app", "Calendar"}});
    json doc = {{"target_event", {{"starts_at", MEETING_CONTEXT_NOW + 3600}, {"title", "Budget review"}}},
                {"related_source_excerpts", old},
                {"substance", {{"sources", 0}, {"score", 2}}}};
    std::vector<CandidateRow> hits;
    for (const char* id : {"h1", "hit-big", "h3", "h4", "h5", "h1"}) hits.push_back(hit(id));

    auto out = f.db->scan([&](db::Connection& c) {
        return attach_memory_retrieval(c, "next", hits, "budget", doc, true, f.sources.is_calendar_surface);
    });
    ASSERT_TRUE(out) << out.error().message();
    const auto merged = json::parse(*out);
    std::vector<std::string> ids;
    for (const auto& e : merged["related_source_excerpts"]) ids.push_back(e["snapshot_id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"h1", "hit-big", "h3", "h4", "h5", "o1", "o2", "o3"}));
    EXPECT_EQ(merged["related_source_excerpts"][0]["content_excerpt"], "hit text of h1");  // no stored capture
    EXPECT_EQ(merged["related_source_excerpts"][1]["content_excerpt"],
              std::string(3000, 'a') + "\n[Middle of capture omitted]\n" + std::string(5000, 'z'));
    EXPECT_EQ(merged["substance"]["sources"], 5);
    EXPECT_EQ(merged["substance"]["score"], 7);
    EXPECT_EQ(merged["memory_query"], "budget");
    EXPECT_EQ(merged["memory_retrieval"], kMemoryRetrievalNote);

    // Nothing known: refused when substance is required, returned otherwise.
    json bare = {{"target_event", {{"starts_at", MEETING_CONTEXT_NOW + 3600}, {"title", "Budget review"}}}};
    auto refused = f.db->scan([&](db::Connection& c) {
        return attach_memory_retrieval(c, "next", {}, "q", bare, true, f.sources.is_calendar_surface);
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "no_substance: nothing known beyond the calendar entry for 'Budget review'");
    auto kept = f.db->scan([&](db::Connection& c) {
        return attach_memory_retrieval(c, "next", {}, "q", bare, false, f.sources.is_calendar_surface);
    });
    ASSERT_TRUE(kept);
    EXPECT_EQ(json::parse(*kept)["substance"]["score"], 0);

    // A meeting that moved by a second, or lost its start, changed.
    for (json target : {json{{"starts_at", MEETING_CONTEXT_NOW + 3601}}, json::object()}) {
        json moved = {{"target_event", target}};
        auto r = f.db->scan([&](db::Connection& c) {
            return attach_memory_retrieval(c, "next", {}, "q", moved, false, f.sources.is_calendar_surface);
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Meeting changed during preparation");
    }
}

}  // namespace
}  // namespace tarnwick::attention

namespace tarnwick::attention {
namespace {

TEST(MeetingContext, ABriefSearchesMemoryForTheMeetingAndRefusesAnEmptyOne) {
    EXPECT_EQ(memory_query_of("\"Mira Holt\" OR \"SAY \"\"hi\"\"\" OR \"mira holt\""), "mira holt say \"hi\"");
    EXPECT_EQ(memory_query_of(""), "");
    // Phrases are trimmed; blank ones and the tail after an unpaired quote are none.
    EXPECT_EQ(memory_query_of("\"  Mira Holt \" OR \"   \" OR \"dangling"), "mira holt");

    Fixture f;
    f.snapshot("cal", "Calendar", "x", MEETING_CONTEXT_NOW - 100);
    f.snapshot("m1", "Mail", "Notes from Mira Holt", MEETING_CONTEXT_NOW - 50);
    f.event("next", "Budget review (Mira Holt)", MEETING_CONTEXT_NOW + 3600, std::nullopt, "active", "", "ev");
    f.event("empty", "Lunch", MEETING_CONTEXT_NOW + 7200, std::nullopt, "active", "", "ev");
    std::vector<std::string> asked;
    f.sources.snapshot_candidates = nullptr;  // only the memory search finds anything
    f.sources.memory_search = [&](std::string_view q, std::size_t limit, std::int64_t) -> Result<std::vector<CandidateRow>> {
        asked.emplace_back(q);
        EXPECT_EQ(limit, 12u);
        std::vector<CandidateRow> out;
        if (q != "mira holt") return out;
        CandidateRow later;
        later.snapshot_id = "future";
        later.app = "Mail";
        later.captured_at = MEETING_CONTEXT_NOW + 5;
        out.push_back(later);
        CandidateRow hit;
        hit.snapshot_id = "m1";
        hit.app = "Mail";
        hit.captured_at = MEETING_CONTEXT_NOW - 50;
        out.push_back(hit);
        return out;
    };
    auto brief = prepare_meeting_brief(*f.db, f.sources, "next", false, MEETING_CONTEXT_NOW);
    ASSERT_TRUE(brief) << brief.error().message();
    const auto doc = json::parse(*brief);
    EXPECT_EQ(doc["memory_query"], "mira holt");
    ASSERT_EQ(doc["related_source_excerpts"].size(), 1u);
    EXPECT_EQ(doc["related_source_excerpts"][0]["content_excerpt"], "Notes from Mira Holt");
    EXPECT_EQ(doc["substance"]["sources"], 1);

    auto refused = prepare_meeting_brief(*f.db, f.sources, "empty", false, MEETING_CONTEXT_NOW);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().rfind("no_substance", 0), 0u);
    EXPECT_TRUE(prepare_meeting_brief(*f.db, f.sources, "empty", true, MEETING_CONTEXT_NOW));
    EXPECT_EQ(asked.back(), "lunch");
}

}  // namespace
}  // namespace tarnwick::attention
