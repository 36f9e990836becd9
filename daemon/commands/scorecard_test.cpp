#include "daemon/commands/scorecard.h"

#include <sstream>

#include <gtest/gtest.h>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::scorecard {
namespace {

namespace fs = std::filesystem;

TEST(Scorecard, JunkPersonNames) {
    struct Case {
        const char* name;
        bool junk;
    };
    for (const Case& c : std::initializer_list<Case>{{"Ulvaren", false},
                                                    {"Ulvaren Holmquade", false},
                                                    {"ulvaren holmquade", true},
                                                    {"Ulvaren holmquade", true},
                                                    {"Ann", true},
                                                    {"ULVAREN", true},
                                                    {"ulvaren", true},
                                                    {"12345", true},
                                                    {"Settings", true},
                                                    {"The Next", true},
                                                    {"  ", true},
                                                    {"\xC3\x89lodie", false},
                                                    {"\xC3\x89lodie \xC3\xA9tienne", true}})
        EXPECT_EQ(likely_junk_person(c.name), c.junk) << c.name;
}

TEST(Scorecard, MissingDatabaseIsNothingToScore) {
    db::testing::TempDir dir;
    std::ostringstream out;
    ASSERT_TRUE(run(dir.path() / "tarnwick.db", out));
    EXPECT_EQ(out.str(), "No database at " + (dir.path() / "tarnwick.db").string() + " \xE2\x80\x94 nothing to score yet.\n");
}

TEST(Scorecard, ReportsNoiseEntitiesWikiAndCoverage) {
    db::testing::TempDir dir;
    {
        auto db = db::open_database(dir.path());
        ASSERT_TRUE(db) << db.error().to_string();
        auto r = (*db)->write([](db::Connection& c) {
            return c.exec(
                "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at, duration_s) VALUES "
                "('1', 'Dock', 'plasmashell', 'Dock', 0, 60, 60),"
                "('2', 'real words', 'TARNWICK', 'x', 0, 1, 10),"
                "('3', 'real words', ' tarnwick', 'x', 0, 1, 10),"
                "('4', 'locked', 'light-locker', 'x', 0, 1, 3600),"
                "('5', '  Inbox ', 'Mail', 'inbox', 0, 1, 30),"
                "('6', 'Inbox (3)', 'Mail', 'inbox', 0, 1, 30);"
                "INSERT INTO kg_entities(entity_id, name, entity_type, first_seen, last_seen) VALUES "
                "('a', 'Ulvaren', 'person', 0, 0), ('b', 'Ulvaren Holmquade', 'person', 0, 0),"
                "('c', 'Ann', 'person', 0, 0), ('d', 'Ann Berg', 'person', 0, 0), ('e', 'Acme', 'org', 0, 0);"
                "INSERT INTO wiki_pages(slug, page_type, title, aliases, mention_count, first_seen, last_seen, updated_at) "
                "VALUES ('u', 'person', 'Ulvaren Holmquade', 'Ulvaren;U. H.', 1, 0, 0, 0),"
                "('s', 'person', 'settings', '', 1, 0, 0, 0), ('p', 'project', 'Budget', '', 1, 0, 0, 0);"
                "INSERT INTO chronicle(chronicle_id, level, period_key, summary_text, generated_at) VALUES "
                "('h', 'hour', 'k1', 's', 0), ('d', 'day', 'k2', 's', 0);"
                "INSERT INTO salient_flags(kind, text, period_key, status, created_at) VALUES "
                "('TODO', 'a', 'k', 'open', 0), ('NOTE', 'b', 'k', 'open', 0);"
                "INSERT INTO chat_turns(thread_id, role, content, created_at) VALUES ('t', 'user', 'x', 0), ('t', 'assistant', 'y', 0);");
        });
        ASSERT_TRUE(r) << r.error().to_string();
    }
    std::ostringstream out;
    auto r = run(dir.path() / "tarnwick.db", out);
    ASSERT_TRUE(r) << r.error().to_string();
    const std::string expected =
        "\n=== Tarnwick memory scorecard ===\n"
        "db: " + (dir.path() / "tarnwick.db").string() + "\n\n"
        "CAPTURE SNR (snapshots)\n"
        "  total snapshots           6\n"
        "  noise the new filters drop 4  (66.7% of store)\n"
        "    \xC2\xB7 system chrome apps    2\n"
        "    \xC2\xB7 Tarnwick self-window  1\n"
        "    \xC2\xB7 title-only / empty    2\n"
        "  dwell time on noise        1.0 h  (of which lock screen 1.0 h)\n"
        "  \xE2\x86\x92 going forward these are dropped at capture; the idle/lock gate also stops new lock-screen dwell.\n\n"
        "ENTITY QUALITY\n"
        "  regex KG (legacy, internal candidate log)\n"
        "    entities 5   relations 0   person rows 4\n"
        "    likely-junk people        1  (25% of person rows)  [heuristic]\n"
        "    fragmented person rows    1  (a name that's a prefix of a longer one, e.g. \"Ulvaren Hol\" \xE2\x86\x92 "
        "\"Ulvaren Holmquade\")\n"
        "  LLM wiki (surfaced layer)\n"
        "    pages 3  (person 2, project 1)\n"
        "    likely-junk people        1  (50% of 2 person pages)  [same heuristic]\n"
        "    avg aliases / person page 2.0  (resolution: fragments collapse into aliases, not new pages)\n"
        "\n"
        "COVERAGE\n"
        "  chronicle entries   2  (hour 1, day 1)\n"
        "  salient flags       2  (open follow-ups 1)\n"
        "  chat turns          2  (user 1)\n"
        "\n";
    EXPECT_EQ(out.str(), expected);
}

TEST(Scorecard, ADatabaseWithoutTheSnapshotTableFailsAfterTheHeader) {
    db::testing::TempDir dir;
    {
        auto c = db::Connection::open(dir.path() / "other.db");
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->exec("CREATE TABLE t(x)"));
    }
    std::ostringstream out;
    auto r = run(dir.path() / "other.db", out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(out.str().starts_with("\n=== Tarnwick memory scorecard ===\n")) << out.str();
    EXPECT_EQ(out.str().find("CAPTURE SNR"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::scorecard
