#include "daemon/db/readers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "daemon/db/activity.h"
#include "daemon/db/db.h"
#include "daemon/db/stats.h"
#include "daemon/db/template_feedback.h"
#include "daemon/db/test_support.h"
#include "daemon/db/working_memory.h"

namespace tarnwick::db {
namespace {

using testing::exec;
using testing::TempDir;

class Readers : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = open_database(dir.path());
        ASSERT_TRUE(db.has_value());
        db_ = *db;
    }
    void sql(const std::string& s) {
        db_->write([&](Connection& c) {
            exec(c, s);
            return 0;
        });
    }
    TempDir dir;
    std::shared_ptr<Db> db_;
};

TEST_F(Readers, ListsFailWholeOnATypeErrorAndKeepEveryRow) {
    sql("INSERT INTO inline_template_feedback(surface, original_message, instruction, source, created_at, rejected) "
        "VALUES ('s','m1','i1','edit',1,NULL), ('s','m2','i2','edit',2,NULL), ('s','m3','i3','edit',3,1)");
    auto pending = db_->read([](Connection& c) { return pending_template_feedback(c); });
    ASSERT_TRUE(pending.has_value());
    ASSERT_EQ(pending->size(), 2u);
    EXPECT_EQ((*pending)[0].original_message, "m2");  // newest first
    // A value of another kind where text is required fails the whole list.
    sql("INSERT INTO inline_template_feedback(surface, original_message, instruction, source, created_at) "
        "VALUES ('s',X'41','i','edit',4)");
    auto broken = db_->read([](Connection& c) { return pending_template_feedback(c); });
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().code(), "column_type");
}

TEST_F(Readers, PinnedMemoriesBlock) {
    EXPECT_EQ(*db_->read([](Connection& c) { return pinned_personalization_pages(c); }), "");
    sql("INSERT INTO wiki_pages(slug, page_type, title, summary, body, first_seen, last_seen, updated_at) VALUES "
        "('a','person','Ann','sum','" + std::string(5000, 'b') + "',1,1,2), ('z','person','Zed','s2','short',1,1,1)");
    sql("INSERT INTO personalization_wiki(slug, revision, pinned, corrections) VALUES ('a',1,1,'fix'), ('z',1,1,'c2')");
    auto block = *db_->read([](Connection& c) { return pinned_personalization_pages(c); });
    std::string head = "\n\n## User-corrected memories\n";
    ASSERT_EQ(block.rfind(head, 0), 0u);
    std::string first = "\nAnn: sum\nfix\n";
    first += std::string(1600 - first.size(), 'b');
    EXPECT_NE(block.find(first + "\nZed: s2\nc2\nshort"), std::string::npos);
}

TEST_F(Readers, RejectedTemplatesFoldRepeatedRepresses) {
    const std::string msg = "Thanks for reaching out, we will get back to you within two business days with an update on the ticket";
    sql("INSERT INTO inline_outputs(output_id, output, created_at, sent_at) VALUES (1,'o',1,NULL), (2,'o',1,500), (3,'o',1,NULL)");
    auto add = [&](const std::string& surface, const std::string& m, const std::string& source, std::optional<int> out,
                   std::int64_t created, std::optional<int> rejected) {
        db_->write([&](Connection& c) {
            auto st = c.prepare("INSERT INTO inline_template_feedback(surface, original_message, instruction, source, "
                                "source_output_id, created_at, rejected) VALUES (?1, ?2, '', ?3, ?4, ?5, ?6)");
            EXPECT_TRUE(st->bind_all(surface, m, source, out ? std::optional<std::int64_t>(*out) : std::nullopt,
                                     created, rejected ? std::optional<std::int64_t>(*rejected) : std::nullopt));
            return st->run();
        });
    };
    const std::int64_t at = 10'000;
    add("mail", "old confirmed", "edit", std::nullopt, at - 400'000, 1);
    add("mail", "fresh undecided", "edit", std::nullopt, at - 600, std::nullopt);
    add("mail", "stale undecided", "edit", std::nullopt, at - 601, std::nullopt);
    add("mail", "from a sent output", "clear", 2, at, 1);
    add("web", msg, "repress", 1, at - 5, 1);
    add("web", msg + "!", "repress", 3, at - 5, 1);
    add("other", msg, "repress", 9, at - 5, 1);
    auto got = db_->read([&](Connection& c) { return rejected_templates(c, at, std::nullopt); });
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    std::vector<std::string> seen;
    for (auto& [s, m] : *got) seen.push_back(s + ":" + m.substr(0, 14));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"mail:fresh undecide", "mail:old confirmed", "web:Thanks for rea",
                                              "web:Thanks for rea"}));
    // With `before` earlier than the send, the sent output's row counts again.
    auto before = db_->read([&](Connection& c) { return rejected_templates(c, at, at + 1); });
    EXPECT_EQ(before->size(), 4u);
    auto early = db_->read([&](Connection& c) { return rejected_templates(c, at, 400); });
    bool has_sent_row = false;
    for (auto& [s, m] : *early) has_sent_row |= m == "from a sent output";
    EXPECT_FALSE(has_sent_row);  // created at `at`, not before 400
    sql("DROP TABLE inline_template_feedback");
    EXPECT_TRUE(db_->read([&](Connection& c) { return rejected_templates(c, at, std::nullopt); })->empty());
}

TEST_F(Readers, UsageStatisticsMergeDaysAndCounters) {
    auto empty = usage_statistics(*db_);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ((*empty)["rewrites"], 0);
    EXPECT_TRUE((*empty)["day_counts"].empty());
    EXPECT_TRUE((*empty)["peak_hour"].is_null());
    // Times at local noon of one day, so the local day is the same everywhere.
    sql("INSERT INTO inline_outputs(output, created_at, mode) SELECT 'o', CAST(strftime('%s', '2025-03-04 12:00:00', 'utc') AS INTEGER), m "
        "FROM (SELECT 'rewrite' AS m UNION ALL SELECT 'rewrite' UNION ALL SELECT NULL UNION ALL SELECT 'edit')");
    sql("INSERT INTO usage_counters(day, kind, n) VALUES ('2025-03-04','rewrite',2), ('2025-03-04','edit',7), "
        "('2025-03-09','other',4), ('2025-03-10','voice_note',0)");
    sql("INSERT INTO inline_rewrite_uses(app, domain, first_used_at, last_used_at, use_count) VALUES ('a','',1,1,5)");
    sql("INSERT INTO chat_turns(role, content, created_at) VALUES ('user','hi', CAST(strftime('%s', '2025-03-04 12:00:00', 'utc') AS INTEGER)), "
        "('assistant','yo', 1)");
    auto s = *usage_statistics(*db_);
    EXPECT_EQ(s["rewrites"], 0);  // 5 uses minus 7 edits, never negative
    EXPECT_EQ(s["edits"], 7);
    EXPECT_EQ(s["chats"], 1);
    EXPECT_EQ(s["peak_hour"], 12);
    auto days = s["day_counts"];
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[0]["d"], "2025-03-04");
    EXPECT_EQ(days[0]["rewrites"], 3);
    EXPECT_EQ(days[0]["n"], 1 + 3 + 7);
    EXPECT_EQ(days[1]["d"], "2025-03-09");
    EXPECT_EQ(days[1]["n"], 0);
    auto active = s["active_days"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(active.begin(), active.end(), "2025-03-09"), active.end());
    EXPECT_EQ(std::find(active.begin(), active.end(), "2025-03-10"), active.end());
}

TEST_F(Readers, NudgeHistoryReturnsDeliveredNudgesNewestFirst) {
    sql("INSERT INTO nudges(nudge_id, kind, scheduled_for, title, body, created_at, seen_at, meta_json) VALUES "
        "('n1','morning_brief',1,'Morning','Your brief for today',1,100,'{}'), "
        "('n2','check_in',1,'Check','',1,200,'{\"delivery\":{\"text\":\"rendered words\",\"fidelity\":\"rendered\",\"source_snapshot_ids\":[\"s1\"]}}'), "
        "('n3','check_in',1,'Same time','   ',1,200,'not json'), "
        "('n4','never',1,'Hidden','x',1,NULL,'{}')");
    // As the route writes it.
    auto history = [&](std::string_view q, std::int64_t since, std::uint64_t limit) {
        return api::record_to_json(*nudge_history(*db_, q, since, limit));
    };
    auto all = history("", 0, 3);
    ASSERT_EQ(all["messages"].size(), 3u);
    EXPECT_EQ(all["messages"][0]["nudge_id"], "n3");
    EXPECT_EQ(all["messages"][0]["text"], "Same time");
    EXPECT_EQ(all["messages"][1]["text"], "rendered words");
    EXPECT_EQ(all["messages"][1]["fidelity"], "rendered");
    EXPECT_EQ(all["messages"][1]["thread_id"], "nudge-n2");
    EXPECT_EQ(all["messages"][2]["fidelity"], "stored_copy");
    EXPECT_EQ(all["coverage"].get<std::string>().size(), 295u);
    EXPECT_EQ(history("BRIEF", 0, 3)["messages"].size(), 1u);
    EXPECT_EQ(history("rendered", 0, 3)["messages"].size(), 1u);
    EXPECT_EQ(history("", 0, 0)["messages"].size(), 1u);
    EXPECT_EQ(history("", 0, 50)["messages"].size(), 3u);
    EXPECT_TRUE(history("", 1000, 3)["messages"].empty());
    EXPECT_EQ(history("%", 0, 3)["messages"].size(), 0u);
}

// The row collectors: every row in query order, or, at the first NULL or
// value of another storage class, the error and no list at all.
TEST_F(Readers, RowCollectorsReadEveryRowOrFailWhole) {
    auto run = [&](const char* sql, auto collect) {
        return db_->read([&](Connection& c) {
            auto st = c.prepare(sql);
            EXPECT_TRUE(st.has_value());
            return collect(*st);
        });
    };
    auto texts = run("SELECT 'a' UNION ALL SELECT 'b'", [](Statement& st) { return rows_collect_text(st); });
    ASSERT_TRUE(texts);
    EXPECT_EQ(*texts, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(run("SELECT 'a' UNION ALL SELECT NULL", [](Statement& st) { return rows_collect_text(st); }));

    auto pairs = run("SELECT 7, 'seven' UNION ALL SELECT 8, 'eight'", [](Statement& st) { return rows_collect_id_text(st); });
    ASSERT_TRUE(pairs);
    EXPECT_EQ(*pairs, (std::vector<std::pair<std::int64_t, std::string>>{{7, "seven"}, {8, "eight"}}));
    EXPECT_FALSE(run("SELECT 7, 'seven' UNION ALL SELECT 'x', 'eight'",
                     [](Statement& st) { return rows_collect_id_text(st); }));

    auto quads = run("SELECT 'k', 'old', 'new', 3", [](Statement& st) { return rows_collect_text_quad(st); });
    ASSERT_TRUE(quads);
    ASSERT_EQ(quads->size(), 1u);
    EXPECT_EQ((*quads)[0].a + "|" + (*quads)[0].b + "|" + (*quads)[0].c + "|" + std::to_string((*quads)[0].n),
              "k|old|new|3");
    EXPECT_FALSE(run("SELECT 'k', 'old', 'new', 3 UNION ALL SELECT 'k', NULL, 'new', 1",
                     [](Statement& st) { return rows_collect_text_quad(st); }));
    EXPECT_FALSE(run("SELECT 'k', 'old', 'new', 2.5", [](Statement& st) { return rows_collect_text_quad(st); }));
}

TEST(SharedReads, SnapshotByIdAndNewestWorkingMemory) {
    TempDir dir;
    auto opened = open_database(dir.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    auto& d = **opened;
    auto r = d.write([&](Connection& c) -> Result<void> {
        TW_TRY(c.exec(
            "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at, body, body_v) "
            "VALUES ('with', 'c', 'App', 'T', 1, 2, 'the body', 4), "
            "       ('plain', 'c', 'App', 'T', 1, 2, NULL, 0);"
            "INSERT INTO working_memory(snapshot_id, added_at, relevance) VALUES "
            "('with', 10, 0.5), ('with', 50, 1), ('plain', 30, 2.5), ('plain', 40, 0.1), ('with', 20, 0.2);"));
        return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();

    auto got = d.read([&](Connection& c) -> Result<std::vector<std::optional<Snapshot>>> {
        std::vector<std::optional<Snapshot>> v;
        for (const char* id : {"with", "plain", "missing"}) v.push_back(TW_TRY(row_to_snapshot(c, id)));
        return v;
    });
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_TRUE((*got)[0].has_value());
    EXPECT_EQ((*got)[0]->body, "the body");
    EXPECT_EQ((*got)[0]->body_v, 4);
    EXPECT_EQ((*got)[0]->last_seen_at, 2);
    ASSERT_TRUE((*got)[1].has_value());
    EXPECT_FALSE((*got)[1]->body.has_value());
    EXPECT_FALSE((*got)[2].has_value());

    auto wm = d.read([&](Connection& c) { return list_working_memory(c, 3); });
    ASSERT_TRUE(wm.has_value()) << wm.error().to_string();
    ASSERT_EQ(wm->size(), 3u);
    EXPECT_EQ((*wm)[0].added_at, 50);
    EXPECT_EQ((*wm)[0].relevance, 1.0);  // stored as the integer 1
    EXPECT_EQ((*wm)[1].added_at, 40);
    EXPECT_EQ((*wm)[2].added_at, 30);
    EXPECT_EQ((*wm)[2].snapshot_id, "plain");
    auto none = d.read([&](Connection& c) { return list_working_memory(c, 0); });
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    auto since = d.read([&](Connection& c) { return list_working_memory_since(c, 30, 10); });
    ASSERT_TRUE(since.has_value()) << since.error().to_string();
    std::vector<std::int64_t> times;
    for (const auto& row : *since) times.push_back(row.added_at);
    EXPECT_EQ(times, (std::vector<std::int64_t>{50, 40, 30}));
}

TEST(SharedReads, RecentlySeenSnapshotsComeNewestFirstOncePerApplication) {
    TempDir dir;
    auto opened = open_database(dir.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    auto& d = **opened;
    auto r = d.write([&](Connection& c) -> Result<void> {
        TW_TRY(c.exec("INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) "
                      "VALUES ('a', 'c', 'Editor', 'T', 1, 1), ('b', 'c', 'Browser', 'T', 1, 1), "
                      "('own', 'c', 'Tarnwick', 'T', 1, 1);"
                      "INSERT INTO activity_events(snapshot_id, app, window_title, started_at, last_seen_at, "
                      "duration_s, content_excerpt) VALUES "
                      "('a', 'Editor', 'T', 1, 10, 1, ''), ('a', 'Editor', 'T', 11, 40, 1, ''), "
                      "('b', 'Browser', 'T', 1, 30, 1, ''), ('a', 'Browser', 'T', 1, 20, 1, ''), "
                      "('own', 'Tarnwick', 'T', 1, 50, 1, '');"));
        return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const struct {
        std::int64_t limit;
        bool include_own;
        std::vector<std::string> want;
    } cases[] = {
        {10, false, {"a|40", "b|30", "a|20"}},
        {10, true, {"own|50", "a|40", "b|30", "a|20"}},
        {2, false, {"a|40", "b|30"}},
    };
    for (const auto& k : cases) {
        auto seen = d.read([&](Connection& c) { return recently_seen_snapshots(c, k.limit, k.include_own); });
        ASSERT_TRUE(seen.has_value()) << seen.error().to_string();
        std::vector<std::string> got;
        for (const auto& s : *seen) got.push_back(s.snapshot_id + "|" + std::to_string(s.last_seen_at));
        EXPECT_EQ(got, k.want) << k.limit << " " << k.include_own;
    }
}

}  // namespace
}  // namespace tarnwick::db
