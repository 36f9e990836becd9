// The first body sweep of a big store written as a new file: the same rows
// and bodies as the in-place sweep, the writes made meanwhile all there, the
// in-place sweep when the disk is short of room, and a store that is whole
// whatever step the daemon is killed at.
#include "daemon/body/dictionary.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/db/body_rows.h"
#include "daemon/db/db.h"
#include "daemon/db/new_file.h"
#include "daemon/db/test_support.h"

namespace tarnwick::body {
namespace new_file_sweep_test {

namespace fs = std::filesystem;
constexpr std::int64_t kNow = 1'800'000'000;
constexpr int kSeeded = 150;

std::shared_ptr<db::Db> open_store(const fs::path& dir) {
    auto db = db::open_database(dir);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().to_string());
    return db ? *db : nullptr;
}

std::string mail_window(int i) {
    return "Inbox\nSent\nDrafts\nArchive\nReply\nForward\nMark as unread\nSubject: quarterly report number " +
           std::to_string(i) + "\nHi team, the numbers for region " + std::to_string(i * 7 + 3) +
           " look better than planned.\nThanks, Lena";
}

// Several surfaces, two of them fitted; every snapshot with an activity
// event and some in the attention queue (both deleted with their snapshot).
void seed(db::Db& db) {
    db.write([](db::Connection& c) {
        for (int i = 0; i < kSeeded; ++i) {
            const int kind = i % 5;
            const std::string app = kind == 3 ? "Notes" : kind == 2 ? "Browser" : "Mail";
            std::optional<std::string> domain;
            if (kind == 2) domain = "mail.example.com";
            if (kind == 4) domain = "  ";
            std::string content = kind == 3 ? "a note " + std::to_string(i) + "\nshopping list"
                                  : kind == 2 ? "Home\nSearch mail\nSettings\n" + mail_window(i)
                                              : mail_window(i);
            if (i % 7 == 0) content += "\n" + std::string(6000 + i, static_cast<char>('k' + i % 9));
            auto st = c.prepare(
                "INSERT INTO snapshots(snapshot_id, content, app, window_title, domain, captured_at, last_seen_at, "
                "sighting_count) VALUES (?,?,?,?,?,?,?,?)");
            EXPECT_TRUE(st && st->bind_all("s" + std::to_string(i), content, app,
                                           "Report " + std::string(1, static_cast<char>('A' + i % 26)) +
                                               std::string(1, static_cast<char>('a' + i / 26)), domain,
                                           kNow - 5000 + i, kNow - 4000 + i, 1 + i % 4) &&
                        st->run());
            auto ev = c.prepare("INSERT INTO activity_events(snapshot_id, app, window_title, started_at, last_seen_at) "
                                "VALUES (?1, ?2, 'A window', ?3, ?3)");
            EXPECT_TRUE(ev && ev->bind_all("s" + std::to_string(i), app, kNow - 5000 + i) && ev->run())
                << (ev ? "" : ev.error().to_string());
            if (i % 3 == 0) {
                auto q = c.prepare("INSERT INTO attention_queue(snapshot_id) VALUES (?)");
                EXPECT_TRUE(q && q->bind_all("s" + std::to_string(i)) && q->run()) << (q ? "" : q.error().to_string());
            }
        }
        return 0;
    });
}

// Every column of every row of the tables the sweep and the writes touch,
// in rowid order.
std::vector<std::string> rows_of(db::Db& db, const std::string& table, const std::string& where = "") {
    return db.read([&](db::Connection& c) {
        std::vector<std::string> out;
        auto st = c.prepare("SELECT rowid, * FROM " + table + where + " ORDER BY rowid");
        EXPECT_TRUE(st.has_value());
        while (st && st->step().value_or(false)) {
            std::string row;
            for (int k = 0; k < st->column_count(); ++k)
                row += std::to_string(st->column_type(k)) + ":" +
                       (st->is_null(k) ? std::string() : st->text(k).value_or("?")) + "|";
            out.push_back(std::move(row));
        }
        return out;
    });
}

std::int64_t count(db::Db& db, const std::string& sql) {
    return db.read([&](db::Connection& c) { return db::testing::count(c, sql); });
}

std::string text(db::Db& db, const std::string& sql) {
    return db.read([&](db::Connection& c) {
        auto v = db::testing::strings(c, sql);
        return v.empty() ? std::string("<none>") : v[0];
    });
}

SweepLimits in_place() {
    return {.page_bytes = 16 * 1024, .page_pause = std::chrono::milliseconds(0), .rebuild_index_rows = 1,
            .new_file_bytes = std::numeric_limits<std::uintmax_t>::max()};
}
SweepLimits as_new_file(std::function<void(int)> step = {}) {
    auto l = in_place();
    l.new_file_bytes = 0;
    l.free_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); };
    l.new_file_step = std::move(step);
    return l;
}

// A capture, a sighting of an older row and a deletion of another, as one
// write of the daemon's; the names of what it wrote.
struct Writes {
    std::vector<std::string> captured, deleted;
    std::map<std::string, std::int64_t> sighted;
};
void write_some(db::Db& db, int n, Writes& w) {
    const std::string id = "cap-" + std::to_string(n);
    const std::string gone = "s" + std::to_string((n * 37) % kSeeded);
    const std::string seen = "s" + std::to_string((n * 53 + 1) % kSeeded);
    db.write([&](db::Connection& c) {
        auto tx = db::Transaction::begin(c);
        auto st = c.prepare(
            "INSERT INTO snapshots(snapshot_id, content, app, window_title, domain, captured_at, last_seen_at) "
            "VALUES (?1, ?2, 'Mail', 'New mail', NULL, ?3, ?3)");
        EXPECT_TRUE(st && st->bind_all(id, "a capture made during the sweep zqcap" + std::to_string(n), kNow + n) &&
                    st->run());
        auto del = c.prepare("DELETE FROM snapshots WHERE snapshot_id = ?1");
        EXPECT_TRUE(del && del->bind_all(gone) && del->run());
        auto up = c.prepare("UPDATE snapshots SET sighting_count = sighting_count + 10 WHERE snapshot_id = ?1");
        EXPECT_TRUE(up && up->bind_all(seen) && up->run());
        // A key written again by REPLACE, which moves its row to a new rowid.
        auto meta = c.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('sweep-test', ?1)");
        EXPECT_TRUE(meta && meta->bind_all(id) && meta->run());
        EXPECT_TRUE(tx && tx->commit());
        return 0;
    });
    w.captured.push_back(id);
    w.deleted.push_back(gone);
    w.sighted[seen] = count(db, "SELECT sighting_count FROM snapshots WHERE snapshot_id = '" + seen + "'");
}

class NewFileSweep : public ::testing::Test {
protected:
    void SetUp() override {
        reference_ = open_store(reference_dir_.path());
        seed(*reference_);
        BodyState s;
        auto r = sweep(*reference_, s, reference_dir_ / "identity.txt", kNow, in_place());
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        ASSERT_FALSE(r->new_file);
        ASSERT_GT(r->with_body, 0u);
    }
    // The store whole and swept: every check of what was written meanwhile,
    // every other snapshot equal to the in-place sweep's, byte for byte.
    void expect_whole_and_swept(db::Db& db, const Writes& w) {
        EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(text(db, "PRAGMA foreign_key_check"), "<none>");
        EXPECT_EQ(text(db, "PRAGMA journal_mode"), "wal");
        db.write([](db::Connection& c) {
            EXPECT_TRUE(c.exec("INSERT INTO snapshots_fts(snapshots_fts) VALUES('integrity-check')"));
            return 0;
        });
        std::set<std::string> touched(w.deleted.begin(), w.deleted.end());
        for (const auto& [id, n] : w.sighted) touched.insert(id);
        for (const auto& id : w.captured) {
            EXPECT_EQ(count(db, "SELECT count(*) FROM snapshots WHERE snapshot_id = '" + id + "'"), 1) << id;
            EXPECT_EQ(count(db, "SELECT count(*) FROM snapshots_fts WHERE snapshots_fts MATCH 'zqcap" +
                                    id.substr(4) + "'"),
                      1)
                << id;
        }
        for (const auto& id : w.deleted) {
            EXPECT_EQ(count(db, "SELECT count(*) FROM snapshots WHERE snapshot_id = '" + id + "'"), 0) << id;
            EXPECT_EQ(count(db, "SELECT count(*) FROM activity_events WHERE snapshot_id = '" + id + "'"), 0) << id;
        }
        for (const auto& [id, n] : w.sighted)
            if (!std::count(w.deleted.begin(), w.deleted.end(), id))
                EXPECT_EQ(count(db, "SELECT sighting_count FROM snapshots WHERE snapshot_id = '" + id + "'"), n) << id;
        std::string untouched = " WHERE snapshot_id NOT LIKE 'cap-%'";
        for (const auto& id : touched) untouched += " AND snapshot_id <> '" + id + "'";
        EXPECT_EQ(rows_of(db, "snapshots", untouched), rows_of(*reference_, "snapshots", untouched));
        EXPECT_EQ(rows_of(db, "activity_events", untouched), rows_of(*reference_, "activity_events", untouched));
        EXPECT_EQ(rows_of(db, "attention_queue", untouched), rows_of(*reference_, "attention_queue", untouched));
        EXPECT_EQ(count(db, "SELECT count(*) FROM snapshots WHERE snapshot_id NOT LIKE 'cap-%'"),
                  kSeeded - static_cast<std::int64_t>(std::set(w.deleted.begin(), w.deleted.end()).size()));
        EXPECT_EQ(db.read([](db::Connection& c) { return db::testing::strings(c, "SELECT value FROM meta WHERE key = 'sweep-test'"); }),
                  w.captured.empty() ? std::vector<std::string>{} : std::vector<std::string>{w.captured.back()});
        EXPECT_EQ(db.read([](db::Connection& c) { return db::count_stale_bodies(c, 1000).value_or(-1); }), 0);
        EXPECT_TRUE(db.read([](db::Connection& c) { return db::has_body_surface_index(c).value_or(false); }));
        EXPECT_FALSE(fs::exists(db::new_file_path(db.path())));
        EXPECT_FALSE(fs::exists(db::old_file_path(db.path())));
    }

    db::testing::TempDir reference_dir_, dir_;
    std::shared_ptr<db::Db> reference_;
};

TEST_F(NewFileSweep, WritesMadeDuringTheSweepAreAllThereAfterTheSwap) {
    auto db = open_store(dir_.path());
    seed(*db);
    Writes w;
    std::vector<int> steps;
    std::thread during_swap;
    BodyState state;
    auto r = sweep(*db, state, dir_ / "identity.txt", kNow, as_new_file([&](int k) {
                       steps.push_back(k);
                       if (k == 13) during_swap.join();
                       if (k <= 6 || k == 13) write_some(*db, k, w);
                       // Every lane is held: this capture waits for the swap
                       // and lands in the new file.
                       if (k == 7) during_swap = std::thread([&] { write_some(*db, 100, w); });
                   }));
    if (during_swap.joinable()) during_swap.join();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->new_file);
    EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    expect_whole_and_swept(*db, w);
    // The pool works on the new file: every reader and the writer.
    for (int i = 0; i < 4; ++i) EXPECT_GT(count(*db, "SELECT count(*) FROM snapshots"), 0);
    write_some(*db, 200, w);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM snapshots WHERE snapshot_id = 'cap-200'"), 1);
    EXPECT_EQ(text(*db, "PRAGMA integrity_check"), "ok");
}

// A program reading the store by its name (as the scorecard command does)
// keeps the file from being swapped under it: the swap waits until it has
// closed, and the writes made meanwhile are carried in all the same.
TEST_F(NewFileSweep, AReaderInAnotherConnectionHoldsTheSwapOffUntilItCloses) {
    auto db = open_store(dir_.path());
    seed(*db);
    Writes w;
    std::vector<int> steps;
    std::optional<db::Connection> elsewhere;
    std::int64_t seen_elsewhere = -1;
    BodyState state;
    auto r = sweep(*db, state, dir_ / "identity.txt", kNow, as_new_file([&](int k) {
                       steps.push_back(k);
                       if (k != 6) return;
                       write_some(*db, static_cast<int>(steps.size()), w);
                       if (!elsewhere) {
                           auto c = db::Connection::open(db->path(), db::readonly_open_flags());
                           ASSERT_TRUE(c.has_value());
                           elsewhere = std::move(*c);
                           seen_elsewhere = db::testing::count(*elsewhere, "SELECT count(*) FROM snapshots");
                       } else if (elsewhere->raw()) {
                           elsewhere->close();
                       }
                   }));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->new_file);
    EXPECT_EQ(seen_elsewhere, kSeeded);
    // The first swap stopped once every connection of the pool was closed
    // and the store was still open elsewhere; the second went through.
    EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 6, 7, 8, 9, 10, 11, 12, 13}));
    expect_whole_and_swept(*db, w);
}

TEST_F(NewFileSweep, ShortOfRoomTheSweepRunsInPlace) {
    auto db = open_store(dir_.path());
    seed(*db);
    const auto need = new_file_room(fs::file_size(db->path()));
    struct Case {
        std::optional<std::uint64_t> free;
        bool new_file;
    };
    for (const Case& c : {Case{need - 1, false}, Case{std::nullopt, false}, Case{need, true}}) {
        db::testing::TempDir d;
        auto store = open_store(d.path());
        seed(*store);
        auto limits = as_new_file();
        std::vector<fs::path> asked;
        limits.free_bytes = [&](const fs::path& p) {
            asked.push_back(p);
            return c.free;
        };
        BodyState state;
        auto r = sweep(*store, state, d / "identity.txt", kNow, limits);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->new_file, c.new_file) << (c.free ? std::to_string(*c.free) : "unknown");
        EXPECT_EQ(r->rebuilt_index, !c.new_file);
        EXPECT_EQ(asked, std::vector<fs::path>{store->path()});
        expect_whole_and_swept(*store, {});
    }
}

// The sweep in a child process, SIGKILLed at one of its steps; the parent
// is told every write the child committed, then starts on the store as the
// daemon's next start does.
TEST_F(NewFileSweep, AKillAtAnyStepLeavesTheStoreWholeForTheNextStart) {
    for (int kill_at = 1; kill_at <= 13; ++kill_at) {
        SCOPED_TRACE("killed at step " + std::to_string(kill_at));
        db::testing::TempDir d;
        {
            auto store = open_store(d.path());
            seed(*store);
        }
        int told[2], ack[2];
        ASSERT_EQ(::pipe(told), 0);
        ASSERT_EQ(::pipe(ack), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(told[0]);
            ::close(ack[1]);
            auto say = [&](const std::string& line) {
                const std::string l = line + "\n";
                if (::write(told[1], l.data(), l.size()) != static_cast<ssize_t>(l.size())) ::_exit(3);
            };
            auto store = db::open_database(d.path());
            if (!store) ::_exit(4);
            Writes w;
            BodyState state;
            auto r = sweep(**store, state, d / "identity.txt", kNow, as_new_file([&](int k) {
                               // Outside the swap's hold, a write of the
                               // daemon's between each step and the next.
                               if (k <= 6 || k == 13) {
                                   write_some(**store, k, w);
                                   say("W " + w.captured.back() + " " + w.deleted.back());
                                   for (const auto& [id, n] : w.sighted) say("S " + id + " " + std::to_string(n));
                               }
                               say("P " + std::to_string(k));
                               char c;
                               if (::read(ack[0], &c, 1) != 1) ::_exit(5);
                           }));
            say(r ? "END" : "FAILED " + r.error().to_string());
            ::_exit(0);
        }
        ::close(told[1]);
        ::close(ack[0]);
        Writes w;
        std::string buf, last;
        bool killed = false;
        char chunk[4096];
        for (ssize_t n; (n = ::read(told[0], chunk, sizeof chunk)) > 0;) {
            buf.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
                std::istringstream line(buf.substr(0, nl));
                std::string kind, a, b;
                line >> kind >> a >> b;
                last = buf.substr(0, nl);
                if (kind == "W") {
                    w.captured.push_back(a);
                    w.deleted.push_back(b);
                } else if (kind == "S") {
                    w.sighted[a] = std::stoll(b);
                } else if (kind == "P") {
                    if (std::stoi(a) == kill_at) {
                        ::kill(child, SIGKILL);
                        killed = true;
                    } else {
                        ASSERT_EQ(::write(ack[1], "k", 1), 1);
                    }
                }
            }
        }
        ::close(told[0]);
        ::close(ack[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(killed) << "the child ended with " << last;
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_EQ(w.captured.size(), static_cast<std::size_t>(std::min(kill_at, 6)) + (kill_at == 13 ? 1 : 0));

        // The next start: what the swap left beside the store removed, the
        // store whole with every write the child committed; then its sweep
        // ends as the in-place sweep would have.
        auto store = open_store(d.path());
        ASSERT_TRUE(store);
        EXPECT_FALSE(fs::exists(db::new_file_path(store->path())));
        EXPECT_FALSE(fs::exists(db::old_file_path(store->path())));
        EXPECT_EQ(text(*store, "PRAGMA integrity_check"), "ok");
        for (const auto& id : w.captured)
            EXPECT_EQ(count(*store, "SELECT count(*) FROM snapshots WHERE snapshot_id = '" + id + "'"), 1) << id;
        EXPECT_EQ(count(*store, "SELECT count(*) FROM snapshots WHERE snapshot_id NOT LIKE 'cap-%'"),
                  kSeeded - static_cast<std::int64_t>(std::set(w.deleted.begin(), w.deleted.end()).size()));
        // Renamed in (killed at the folder's sync or later), the store is
        // the swept file, out of date only in the rows written meanwhile;
        // before, the old file with every body out of date.
        const auto stale = store->read([](db::Connection& c) { return db::count_stale_bodies(c, 1000).value_or(-1); });
        if (kill_at >= 11)
            EXPECT_LE(stale, static_cast<std::int64_t>(w.captured.size() + w.sighted.size()));
        else
            EXPECT_GE(stale, kSeeded - static_cast<std::int64_t>(w.deleted.size()));
        BodyState state;
        auto r = sweep(*store, state, d / "identity.txt", kNow, as_new_file());
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        expect_whole_and_swept(*store, w);
    }
}

}  // namespace new_file_sweep_test
}  // namespace tarnwick::body
