#include "daemon/body/dictionary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "daemon/db/body_rows.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::body {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

class Bodies : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = db::open_database(dir.path());
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        db_ = *db;
    }
    void snapshot(const std::string& id, const std::string& app, std::optional<std::string> domain,
                  const std::string& title, const std::string& content, std::int64_t at) {
        db_->write([&](db::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO snapshots(snapshot_id, content, app, window_title, domain, captured_at, last_seen_at) "
                "VALUES (?,?,?,?,?,?,?)");
            EXPECT_TRUE(st.has_value());
            EXPECT_TRUE(st->bind_all(id, content, app, title, domain, at, at));
            EXPECT_TRUE(st->run().has_value());
            return 0;
        });
    }
    std::string one(const std::string& q) {
        return db_->read([&](db::Connection& c) {
            auto st = c.prepare(q);
            EXPECT_TRUE(st.has_value()) << q;
            if (!st || !st->step().value_or(false)) return std::string("<none>");
            if (st->is_null(0)) return std::string("<null>");
            if (auto i = st->int64(0)) return std::to_string(*i);
            return st->text(0).value_or("<unreadable>");
        });
    }
    // One conversation per snapshot (titles that differ in more than digits).
    static std::string title(int i) { return "Report " + std::string(1, static_cast<char>('A' + i % 26)) + std::string(1, static_cast<char>('a' + i / 26)); }
    // A mail client's window: the same chrome around a different message.
    static std::string mail_window(int i) {
        return "Inbox\nSent\nDrafts\nArchive\nReply\nForward\nMark as unread\n"
               "Subject: quarterly report number " +
               std::to_string(i) + "\nHi team, the numbers for region " + std::to_string(i * 7 + 3) +
               " look better than planned.\nPassword reset token sk-ant-api03-" + std::string(40, 'a' + i % 20) +
               "\nThanks, Lena";
    }

    // A small store of several surfaces: two fitted ones (an application and
    // a site), one too small to fit, one under a blank domain; some rows long
    // enough to spill out of their page, every column filled somewhere.
    static void seed(db::Db& db) {
        db.write([](db::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO snapshots(snapshot_id, content, app, window_title, url, domain, captured_at, last_seen_at, "
                "duration_s, sighting_count, schema_v, focused_name, focused_role, focused_path) "
                "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
            EXPECT_TRUE(st.has_value());
            for (int i = 0; i < 150; ++i) {
                const int kind = i % 5;
                std::string app = kind == 3 ? "Notes" : kind == 4 ? "Mail" : kind == 2 ? "Browser" : "Mail";
                std::optional<std::string> domain;
                std::optional<std::string> url;
                if (kind == 2) domain = "mail.example.com", url = "https://mail.example.com/u/" + std::to_string(i);
                if (kind == 4) domain = "  ";
                std::string content = kind == 3 ? "a note " + std::to_string(i) + "\nshopping list"
                                      : kind == 2 ? "Home\nSearch mail\nSettings\n" + mail_window(i)
                                                  : mail_window(i);
                if (i % 7 == 0) content += "\n" + std::string(6000 + i, static_cast<char>('k' + i % 9));
                EXPECT_TRUE(st->reset());
                EXPECT_TRUE(st->bind_all("s" + std::to_string(i), content, app, title(i), url, domain, kNow - 5000 + i,
                                         kNow - 4000 + i, 1.5 * i, 1 + i % 4, 60 + i % 3,
                                         i % 2 ? std::optional<std::string>("Message body") : std::nullopt,
                                         i % 2 ? std::optional<std::string>("text") : std::nullopt,
                                         i % 3 ? std::optional<std::string>("window/panel/text") : std::nullopt));
                EXPECT_TRUE(st->run().has_value());
            }
            return 0;
        });
    }
    // Every column of every snapshot, in rowid order, each with its type.
    static std::vector<std::vector<std::string>> rows_of(db::Db& db) {
        return db.read([](db::Connection& c) {
            std::vector<std::vector<std::string>> out;
            auto st = c.prepare("SELECT rowid, * FROM snapshots ORDER BY rowid");
            EXPECT_TRUE(st.has_value());
            while (st && st->step().value_or(false)) {
                std::vector<std::string> row;
                for (int k = 0; k < st->column_count(); ++k)
                    row.push_back(std::to_string(st->column_type(k)) + ":" +
                                  (st->is_null(k) ? std::string() : st->text(k).value_or("<unreadable>")));
                out.push_back(std::move(row));
            }
            return out;
        });
    }
    static bool has_index(db::Db& db) {
        return db.read([](db::Connection& c) { return db::has_body_surface_index(c).value_or(false); });
    }

    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db_;
    BodyState state;
};

// The same store swept along the surface index, in small pages.
SweepLimits along_the_index() {
    return {.page_bytes = 16 * 1024,
            .page_pause = std::chrono::milliseconds(0),
            .rebuild_index_rows = std::numeric_limits<std::int64_t>::max()};
}
SweepLimits without_the_index() {
    auto l = along_the_index();
    l.rebuild_index_rows = 1;
    return l;
}

TEST_F(Bodies, FitsAMailSurfaceAndDerivesItsBodies) {
    for (int i = 0; i < 29; ++i)
        snapshot("m" + std::to_string(i), "Mail", std::nullopt, title(i), mail_window(i),
                 kNow - 1000 + i);
    auto r = fit_dictionaries(*db_, state, kNow);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->fitted, 0u);  // 29 snapshots: not yet
    snapshot("m29", "Mail", std::string(""), title(29), mail_window(29), kNow - 900);
    r = fit_dictionaries(*db_, state, kNow);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->surfaces, 1u);
    EXPECT_EQ(r->fitted, 1u);
    EXPECT_EQ(one("SELECT fit_seq || '/' || detector_v || '/' || n_frames FROM boilerplate_meta WHERE surface = 'Mail'"),
              "1/3/30");
    EXPECT_EQ(one("SELECT COUNT(*) FROM boilerplate_frags WHERE surface = 'Mail' AND kind = 'boiler' AND key = 'Inbox'"),
              "1");
    // Learned from redacted text: no key holds the secret.
    EXPECT_EQ(one("SELECT COUNT(*) FROM boilerplate_frags WHERE key LIKE '%sk-ant%aaaa%'"), "0");

    const auto d = body_for_text(state, *db_, "Mail", std::nullopt, "Inbox", mail_window(31));
    ASSERT_TRUE(d.body.has_value());
    EXPECT_EQ(d.body_v, 1);
    EXPECT_EQ(d.body->find("Mark as unread"), std::string::npos) << *d.body;
    EXPECT_EQ(d.body->find("Forward"), std::string::npos) << *d.body;
    EXPECT_NE(d.body->find("look better than planned"), std::string::npos) << *d.body;

    // Not due again until it grows by a quarter or ages a week.
    EXPECT_EQ(fit_dictionaries(*db_, state, kNow + 604800)->fitted, 0u);
    EXPECT_EQ(fit_dictionaries(*db_, state, kNow + 604801)->fitted, 1u);
    EXPECT_EQ(one("SELECT fit_seq FROM boilerplate_meta WHERE surface = 'Mail'"), "2");
    db_->write([](db::Connection& c) {
        db::testing::exec(c, "UPDATE boilerplate_meta SET detector_v = 2");
        return 0;
    });
    EXPECT_EQ(fit_dictionaries(*db_, state, kNow + 604802)->fitted, 1u);
}

TEST_F(Bodies, SweepKeepsStoredBodiesCurrent) {
    for (int i = 0; i < 30; ++i)
        snapshot("m" + std::to_string(i), "Mail", std::nullopt, title(i), mail_window(i), kNow - 1000 + i);
    snapshot("x", "Notes", std::string("  "), "n", "just a note", kNow);
    const auto id = dir.path() / "identity.txt";
    std::ofstream(id) << "Name: Jo Doe\n";
    auto r = sweep(*db_, state, id, kNow, {.page_pause = std::chrono::milliseconds(0)});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->fitted, 1u);
    EXPECT_EQ(r->rows, 31u);
    EXPECT_EQ(r->with_body, 30u);
    EXPECT_EQ(state.user_name(), "Jo Doe");
    EXPECT_EQ(one("SELECT body_v FROM snapshots WHERE snapshot_id = 'x'"), "-3");
    EXPECT_EQ(one("SELECT body IS NULL FROM snapshots WHERE snapshot_id = 'x'"), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM snapshots WHERE app = 'Mail' AND body_v = 1 AND body NOT LIKE '%Forward%'"),
              "30");
    auto again = sweep(*db_, state, id, kNow, {.page_pause = std::chrono::milliseconds(0)});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->rows, 0u);
}

TEST_F(Bodies, ASweepOfBigRowsGoesInBoundedPagesAndKeepsTheLogShort) {
    const std::string padding(30 * 1024, 'x');
    for (int i = 0; i < 40; ++i)
        snapshot("m" + std::to_string(i), "Mail", std::nullopt, title(i), mail_window(i) + "\n" + padding,
                 kNow - 1000 + i);
    const SweepLimits limits{.page_bytes = 100 * 1024,
                             .wal_bytes = 256 * 1024,
                             .title_batch = 7,
                             .page_pause = std::chrono::milliseconds(0)};
    auto r = sweep(*db_, state, dir.path() / "identity.txt", kNow, limits);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->fitted, 1u);
    EXPECT_EQ(r->rows, 40u);
    EXPECT_EQ(r->with_body, 40u);
    // About 31 KB a row: a page holds four rows, the rewrite of 1.2 MB of rows
    // checkpoints the log several times, and it ends at most at its bound.
    EXPECT_EQ(r->pages, 10u);
    EXPECT_GE(r->checkpoints, 2u);
    const auto wal = std::filesystem::file_size(db_->path().string() + "-wal");
    EXPECT_LE(wal, limits.wal_bytes);
    EXPECT_EQ(one("SELECT COUNT(*) FROM snapshots WHERE body_v = 1 AND body NOT LIKE '%Forward%'"), "40");
}

TEST_F(Bodies, ABackfillOfMostRowsWithoutTheIndexWritesEveryRowAsTheIndexedOneDoes) {
    db::testing::TempDir other_dir;
    auto other = db::open_database(other_dir.path());
    ASSERT_TRUE(other.has_value()) << other.error().to_string();
    seed(**other);
    seed(*db_);
    const auto before = rows_of(*db_);
    const auto id = dir.path() / "identity.txt";
    BodyState other_state;
    auto indexed = sweep(**other, other_state, id, kNow, along_the_index());
    ASSERT_TRUE(indexed.has_value()) << indexed.error().to_string();
    auto rebuilt = sweep(*db_, state, id, kNow, without_the_index());
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().to_string();
    EXPECT_FALSE(indexed->rebuilt_index);
    EXPECT_TRUE(rebuilt->rebuilt_index);
    EXPECT_EQ(rebuilt->rows, before.size());
    EXPECT_EQ(rebuilt->rows, indexed->rows);
    EXPECT_EQ(rebuilt->with_body, indexed->with_body);
    EXPECT_GT(rebuilt->with_body, 0u);
    EXPECT_GT(rebuilt->pages, 2u);

    const auto after = rows_of(*db_);
    EXPECT_EQ(after, rows_of(**other));
    // Only `body` and `body_v` (the last two columns) changed, and every row
    // is now up to date.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(std::vector(after[i].begin(), after[i].end() - 2), std::vector(before[i].begin(), before[i].end() - 2))
            << "row " << i;
    EXPECT_TRUE(has_index(*db_));
    EXPECT_EQ(db_->read([](db::Connection& c) { return db::count_stale_bodies(c, 1000).value_or(-1); }), 0);
    auto again = sweep(*db_, state, id, kNow, without_the_index());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->rows, 0u);
    EXPECT_FALSE(again->rebuilt_index);
}

TEST_F(Bodies, ABackfillCutOffWithoutItsIndexEndsRightWithTheNextSweep) {
    db::testing::TempDir other_dir;
    auto other = db::open_database(other_dir.path());
    ASSERT_TRUE(other.has_value()) << other.error().to_string();
    seed(**other);
    seed(*db_);
    const auto id = dir.path() / "identity.txt";
    BodyState other_state;
    ASSERT_TRUE(sweep(**other, other_state, id, kNow, along_the_index()).has_value());

    // A page that cannot be written ends the sweep; the pages before it stay
    // and the index is built again.
    db_->write([](db::Connection& c) {
        db::testing::exec(c, "CREATE TRIGGER cut BEFORE UPDATE OF body_v ON snapshots WHEN old.rowid = 90 "
                             "BEGIN SELECT RAISE(ABORT, 'the disk went away'); END");
        return 0;
    });
    auto cut = sweep(*db_, state, id, kNow, without_the_index());
    ASSERT_FALSE(cut.has_value());
    EXPECT_NE(cut.error().message().find("the disk went away"), std::string::npos) << cut.error().message();
    EXPECT_TRUE(has_index(*db_));
    const auto stale = db_->read([](db::Connection& c) { return db::count_stale_bodies(c, 1000).value_or(-1); });
    EXPECT_GT(stale, 0);
    EXPECT_LT(stale, 150);

    // A daemon stopped between the drop and the build leaves no index.
    db_->write([](db::Connection& c) {
        db::testing::exec(c, "DROP TRIGGER cut");
        db::testing::exec(c, "DROP INDEX idx_snap_body_surface");
        return 0;
    });
    auto next = sweep(*db_, state, id, kNow, without_the_index());
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    EXPECT_EQ(next->rows, static_cast<std::size_t>(stale));
    EXPECT_TRUE(has_index(*db_));
    EXPECT_EQ(rows_of(*db_), rows_of(**other));
}

TEST_F(Bodies, TheFitReadsTitlesInBatchesAndPicksTheSameSample) {
    // Rows captured in the same second (three at a time), so that a batch
    // ends inside a run of equal times.
    for (int i = 0; i < 45; ++i)
        snapshot("m" + std::to_string(i), "Mail", std::nullopt, title(i % 9), mail_window(i), kNow - 1000 + i / 3);
    auto frags = [&] {
        return one("SELECT group_concat(kind || ':' || key || ':' || df, '|') FROM "
                   "(SELECT kind, key, df FROM boilerplate_frags ORDER BY kind, key)");
    };
    ASSERT_TRUE(fit_dictionaries(*db_, state, kNow, 100000).has_value());
    const std::string whole = frags();
    ASSERT_NE(whole, "<null>");
    for (const std::int64_t batch : {1, 4, 7, 45}) {
        SCOPED_TRACE(batch);
        db_->write([](db::Connection& c) {
            db::testing::exec(c, "DELETE FROM boilerplate_meta; DELETE FROM boilerplate_frags;");
            return 0;
        });
        ASSERT_TRUE(fit_dictionaries(*db_, state, kNow, batch).has_value());
        EXPECT_EQ(frags(), whole);
    }
    // The query the batches are read with, against one read of the whole list.
    auto rowids = [&](std::optional<std::int64_t> batch) {
        std::vector<std::int64_t> out;
        std::int64_t ts = std::numeric_limits<std::int64_t>::max(), rowid = ts;
        for (bool more = true; more;) {
            const std::size_t before = out.size();
            db_->read([&](db::Connection& c) {
                auto st = batch ? c.prepare(surface_frames_query({"rowid"}, std::string("?2"), true))
                                : c.prepare(surface_frames_query({"rowid"}, std::nullopt));
                EXPECT_TRUE(st.has_value());
                if (batch) EXPECT_TRUE(st->bind_all(std::string("Mail"), *batch, ts, rowid));
                else EXPECT_TRUE(st->bind_all(std::string("Mail")));
                while (st->step().value_or(false)) {
                    out.push_back(*st->int64(0));
                    ts = *st->int64(1);
                    rowid = *st->int64(2);
                }
                return 0;
            });
            more = batch && out.size() - before == static_cast<std::size_t>(*batch);
        }
        return out;
    };
    const auto all = rowids(std::nullopt);
    ASSERT_EQ(all.size(), 45u);
    for (const std::int64_t batch : {1, 2, 4, 44, 45, 46}) EXPECT_EQ(rowids(batch), all) << batch;
}

TEST_F(Bodies, LoadingToleratesUnknownKindsAndMissingMeta) {
    db_->write([](db::Connection& c) {
        db::testing::exec(c,
                          "INSERT INTO boilerplate_frags(surface, kind, key, df, updated_at) VALUES "
                          "('a', 'boiler', 'Menu', 0.9, 1), ('b', 'boiler', 'Menu', 0.9, 1), ('b', 'Boiler', 'X', 1, 1);"
                          "INSERT INTO boilerplate_meta VALUES ('b', 7, 3, 10, 40, 1)");
        return 0;
    });
    auto a = load_dictionary(state, *db_, "a");
    EXPECT_FALSE(a->dictionary);
    EXPECT_EQ(a->body_v, kBodyVUnfitted);
    auto b = load_dictionary(state, *db_, "b");
    ASSERT_TRUE(b->dictionary);
    EXPECT_EQ(b->body_v, 7);
    EXPECT_EQ(b->dictionary->boiler.size(), 1u);
    EXPECT_EQ(state.cached("b"), b);
    EXPECT_EQ(body_surface("chrome", std::string("  ")), "chrome");
    EXPECT_EQ(body_surface("chrome", std::string("mail.example.com")), "mail.example.com");
}

TEST_F(Bodies, ChatSurfacesGetRowsWithoutAFit) {
    const auto d = body_for_text(state, *db_, "Slack", std::nullopt, "(2) #general - Slack",
                                 "Lena Berg  10:42 AM Sounds good\nChannels");
    ASSERT_TRUE(d.body.has_value());
    EXPECT_EQ(*d.body, "Conversation: #general\nLena Berg [10:42 AM]: Sounds good\nChannels");
    EXPECT_EQ(d.body_v, kBodyVUnfitted);
    EXPECT_FALSE(body_for_text(state, *db_, "Notes", std::nullopt, "n", "plain text").body);
}

// A chat surface the daemon has no rules for: its list rows are learned as
// templates from the stored snapshots and rendered as message rows.
TEST_F(Bodies, RowTemplatesLearnedFromStoredSnapshotsRenderChatRows) {
    const std::vector<std::string> senders = {"Ida", "Bo", "Lena", "Sam"};
    const std::vector<std::string> texts = {"See you at the station", "Running a bit late today",
                                            "Bring the quarterly report", "Lunch is on me today"};
    for (int i = 0; i < 6; ++i) {
        std::string content = "Chats\nArchived\n";
        for (int j = 0; j < 4; ++j)
            content += "Message from " + senders[(i + j) % 4] + ", 1" + std::to_string(j) + ":4" + std::to_string(i) +
                       ", " + texts[(i + j) % 4] + " " + std::to_string(i) + "\n";
        content += "You, 11:5" + std::to_string(i) + ", Sounds good to me, see you " + std::to_string(i) + "\n";
        snapshot("c" + std::to_string(i), "Chatter", std::nullopt, "Chat", content, kNow - 600 + i);
    }
    auto entry = load_dictionary(state, *db_, "Chatter");
    ASSERT_TRUE(entry->templates);
    ASSERT_FALSE(entry->templates->empty());
    state.set_user_name("Sam Berg");
    const auto body = body_for_text(state, *db_, "Chatter", std::nullopt, "Chat",
                                    "Chats\nMessage from Maybe Ida, 09:15, Call me back please, Read\nIda\n"
                                    "You, 09:20, On my way, Delivered\nsomething else");
    ASSERT_TRUE(body.body);
    EXPECT_EQ(*body.body,
              "Chats\nIda [09:15]: Call me back please\nSam Berg [09:20]: On my way\nsomething else");

    // The same rows under one literal first part and no phrase look like a
    // plain list: nothing is learned from them.
    std::vector<std::string> list_contents;
    for (int i = 0; i < 6; ++i)
        list_contents.push_back("Task, 10:0" + std::to_string(i) + ", Water the plants number " + std::to_string(i) +
                                "\nTask, 11:0" + std::to_string(i) + ", Call the plumber about " + std::to_string(i));
    EXPECT_TRUE(learn_surface_templates(list_contents).empty());
}

// A part every row repeats becomes a literal slot of the template: a secret
// in that place must not, since templates are learned from redacted text.
TEST_F(Bodies, RowTemplatesNeverKeepASecretTheRowsRepeat) {
    const std::string secret = "sk-ant-api03-" + std::string(40, 'q');
    const std::vector<std::string> senders = {"Ida", "Bo", "Lena", "Sam"};
    const std::vector<std::string> texts = {"See you at the station", "Running a bit late today",
                                            "Bring the quarterly report", "Lunch is on me today"};
    for (int i = 0; i < 6; ++i) {
        std::string content = "Chats\n";
        for (int j = 0; j < 4; ++j)
            content += "Message from " + senders[(i + j) % 4] + ", " + secret + ", 1" + std::to_string(j) + ":4" +
                       std::to_string(i) + ", " + texts[(i + j) % 4] + " " + std::to_string(i) + "\n";
        content += "You, " + secret + ", 11:5" + std::to_string(i) + ", Sounds good to me, see you " +
                   std::to_string(i) + "\n";
        snapshot("k" + std::to_string(i), "Keychat", std::nullopt, "Chat", content, kNow - 600 + i);
    }
    auto entry = load_dictionary(state, *db_, "Keychat");
    ASSERT_TRUE(entry->templates);
    ASSERT_FALSE(entry->templates->empty());
    for (const auto& t : *entry->templates) {
        for (const auto* slots : {&t.prefix, &t.suffix})
            for (const auto& s : *slots) EXPECT_EQ(s.text.find("sk-ant"), std::string::npos) << s.text;
        EXPECT_EQ(t.skip.value_or("").find("sk-ant"), std::string::npos) << t.skip.value_or("");
    }
}

TEST_F(Bodies, WarmingLoadsOnlyWhatIsNotFresh) {
    EXPECT_TRUE(warm_dictionary(state, *db_, "Mail", std::string("  ")));
    EXPECT_TRUE(state.cached("Mail"));
    EXPECT_FALSE(warm_dictionary(state, *db_, "Mail", std::nullopt));  // fresh now
    EXPECT_TRUE(warm_dictionary(state, *db_, "Mail", std::string("mail.example.com")));
    EXPECT_TRUE(state.cached("mail.example.com"));
}

}  // namespace
}  // namespace tarnwick::body
