// Deadlines of quoted phrases, read relative to when the phrase was first
// captured, on a real database.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <limits>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/search/dates.h"

namespace tarnwick::search {
namespace {

using db::testing::TempDir;
using namespace std::chrono;

std::int64_t utc(year_month_day d, int h, int m) {
    return (sys_days{d} + hours{h} + minutes{m}).time_since_epoch() / seconds{1};
}

struct DatesStore {
    TempDir dir;
    std::shared_ptr<db::Db> db;
    const date::time_zone* zone = date::locate_zone("Europe/Stockholm");
    DatesStore() {
        auto r = db::open_database(dir.path());
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        db = *r;
    }
    void add(const std::string& id, const std::string& content, std::int64_t at, const std::string& app,
             std::optional<std::string> domain) {
        auto r = db->write([&](db::Connection& c) -> Result<void> {
            auto st = TW_TRY(c.prepare("INSERT INTO snapshots(snapshot_id, content, app, window_title, domain, "
                                       "captured_at, last_seen_at) VALUES (?1, ?2, ?3, 'T', ?4, ?5, ?5)"));
            TW_TRY(st.bind_all(id, content, app, domain, at));
            TW_TRY(st.run());
            return {};
        });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    std::optional<std::int64_t> due(const std::string& id, const std::string& term) {
        auto r = db->write([&](db::Connection& c) { return fts_dates_for_term(c, id, term, *zone); });
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        return r ? *r : std::nullopt;
    }
};

TEST(FtsDatesForTerm, ReadsTheDeadlineFromTheFirstCaptureOfThePhrase) {
    const auto mon = 2025y / March / 10;   // Monday; Stockholm is UTC+1
    const auto prev = 2025y / March / 3;  // a week earlier
    const std::string term = "send the report by Friday";
    DatesStore s;
    s.add("now", "Anna: could you " + term + "?", utc(mon, 8, 0), "Browser", "mail.example");
    // Only the phrase, or another domain, or other casing: not the first writing.
    s.add("other-domain", "could you " + term, utc(prev, 8, 0), "Browser", "chat.example");
    s.add("cased", "could you SEND THE REPORT BY FRIDAY", utc(prev, 8, 0), "Browser", "mail.example");
    // Friday of the week the phrase was first seen, 23:59 local.
    EXPECT_EQ(s.due("now", term), utc(2025y / March / 14, 22, 59));
    s.add("earlier", "Anna: could you " + term + "!", utc(prev, 9, 0), "Browser", "mail.example");
    EXPECT_EQ(s.due("now", term), utc(2025y / March / 7, 22, 59));

    // Without a domain the application bounds the walk.
    s.add("notes-now", "remember to " + term, utc(mon, 8, 0), "Notes", std::nullopt);
    s.add("notes-other-app", "remember to " + term, utc(prev, 8, 0), "Editor", std::nullopt);
    EXPECT_EQ(s.due("notes-now", term), utc(2025y / March / 14, 22, 59));
    s.add("notes-earlier", "remember to " + term, utc(prev, 7, 0), "Notes", "");
    EXPECT_EQ(s.due("notes-now", term), utc(2025y / March / 7, 22, 59));
}

TEST(FtsDatesForTerm, NoneForUnknownSnapshotsDatelessTermsAndSkippedLocalTimes) {
    DatesStore s;
    s.add("a", "ship it due by 2025-03-30 at 2:30 and due by 2025-10-26 at 2:30", utc(2025y / March / 1, 9, 0),
          "Mail", "m.example");
    EXPECT_EQ(s.due("missing", "by Friday"), std::nullopt);
    s.add("far", "tomorrow", std::numeric_limits<std::int64_t>::max(), "Mail", "m.example");
    EXPECT_EQ(s.due("far", "tomorrow"), std::nullopt);
    EXPECT_EQ(s.due("a", "ship it"), std::nullopt);
    EXPECT_EQ(s.due("a", "?!"), std::nullopt);
    // 02:30 does not exist on the day clocks go forward.
    EXPECT_EQ(s.due("a", "due by 2025-03-30 at 2:30"), std::nullopt);
    // On the day they go back it exists twice: the earlier instant (UTC+2).
    EXPECT_EQ(s.due("a", "due by 2025-10-26 at 2:30"), utc(2025y / October / 26, 0, 30));
    // The snapshot's own day is the reference when nothing earlier has the term.
    EXPECT_EQ(s.due("a", "tomorrow at 9:15"), utc(2025y / March / 2, 8, 15));
}

TEST(FtsDatesForTerm, PhraseOfTheTerm) {
    struct Case {
        std::string term, phrase;
    };
    const Case cases[] = {
        {"by Friday please", "\"by Friday please\""},
        {"one two, three four five", "\"two three four\""},
        {"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12", "\"w2 w3 w4 w5 w6 w7 w8 w9\""},
        {"  snäll—fredag ", "\"snäll fredag\""},
        {"\"quoted\" OR", "\"quoted OR\""},
    };
    for (const auto& c : cases) EXPECT_EQ(fts_term_phrase(c.term), c.phrase) << c.term;
}

}  // namespace
}  // namespace tarnwick::search
