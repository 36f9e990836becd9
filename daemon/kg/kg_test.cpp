#include <gtest/gtest.h>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/kg/entities.h"
#include "daemon/kg/relations.h"

namespace tarnwick::kg {
namespace {

using db::testing::count;
using db::testing::strings;

std::string show(const std::vector<KgEntity>& es) {
    std::string out;
    for (const auto& e : es) {
        if (!out.empty()) out += " | ";
        out += std::string(entity_kind_name(e.kind)) + ":" + e.name;
    }
    return out;
}

TEST(Entities, PassesFindWhatTheirRulesDescribe) {
    struct Case {
        const char* text;
        std::vector<std::string> known;
        const char* want;
    };
    const Case cases[] = {
        {"we also met", {"Al"}, "person:Al"},
        {"VERA said hi", {" Vera ", "vera"}, "person:Vera"},
        {"ping @vera, and (@vera) again", {}, "person:vera"},
        {"@12345 @a @@vera @vera!x", {}, ""},
        {"edit src/db/mod.rs now", {}, "file:src/db/mod.rs | project:src"},
        {"/etc/app.toml C:/work/a.py dir\\x.py mod.rs src/db/mod.rs. (src/a.md)", {},
         "file:/etc/app.toml | file:C:/work/a.py | file:dir\\x.py | file:src/a.md | project:src"},
        {"Apollo and Apollo", {}, "topic:Apollo"},
        {"Apollo once", {}, ""},
        {"NASA NASA ORBITA ORBITA", {}, "topic:ORBITA"},
        {"Vera Holm met Vera Holm", {}, "person:Vera Holm"},
        {"Monday Meeting then Meeting again", {}, "topic:Meeting"},
        {"see https://www.www.example.com/x and http://localhost:8080/ and example.org", {},
         "domain:example.com"},
    };
    for (const auto& k : cases) EXPECT_EQ(show(extract_entities(k.text, k.known)), k.want) << k.text;

    std::string paths;
    for (int i = 0; i < 30; ++i) paths += "p" + std::to_string(i) + "/f.rs ";
    auto many = extract_entities(paths, {});
    ASSERT_EQ(many.size(), 25u);
    EXPECT_EQ(many[0].name, "p0/f.rs");
    EXPECT_EQ(many[1].name, "p0");
    // Only the first 5,000 bytes are read.
    EXPECT_TRUE(extract_entities(std::string(5000, ' ') + "Zorg Zorg", {}).empty());
    EXPECT_TRUE(is_drive_path("c:\\x"));
    EXPECT_FALSE(is_drive_path("1:/x"));
    EXPECT_TRUE(is_common_word("Monday"));
}

TEST(Relations, CategoriesFollowAppAndDomain) {
    const std::tuple<const char*, std::optional<std::string>, AppCategory> cases[] = {
        // this desktop's programs, by process name
        {"code", std::nullopt, AppCategory::editor},
        {"gedit", std::nullopt, AppCategory::editor},
        {"kate", std::nullopt, AppCategory::editor},
        {"emacs", std::nullopt, AppCategory::editor},
        {"signal-desktop", std::nullopt, AppCategory::chat},
        {"telegram-desktop", std::nullopt, AppCategory::chat},
        {"slack", std::nullopt, AppCategory::chat},
        {"evolution", std::nullopt, AppCategory::mail},
        {"geary", std::nullopt, AppCategory::mail},
        {"thunderbird", std::nullopt, AppCategory::mail},
        {"konsole", std::nullopt, AppCategory::terminal},
        {"kitty", std::nullopt, AppCategory::terminal},
        {"alacritty", std::nullopt, AppCategory::terminal},
        {"gnome-terminal-server", std::nullopt, AppCategory::terminal},
        {"chromium", std::nullopt, AppCategory::web},
        {"Google Chrome", "github.com", AppCategory::code_host},
        {"firefox-esr", "outlook.office.com", AppCategory::mail},
        {"chromium", "app.slack.com", AppCategory::chat},
        {"epiphany", "news.example", AppCategory::web},
        {"nautilus", std::nullopt, AppCategory::other},
        {"Microsoft Outlook", std::nullopt, AppCategory::other},  // no such program here
    };
    for (const auto& [app, domain, want] : cases) EXPECT_EQ(app_category(app, domain), want) << app;
}

TEST(Relations, BatchWritesEachRelationOncePerHour) {
    db::testing::TempDir dir;
    auto opened = db::open_database(dir.path());
    ASSERT_TRUE(opened.has_value());
    auto pool = *opened;
    pool->write([](db::Connection& c) {
        db::testing::exec(c, "INSERT INTO wiki_pages(slug, page_type, title, aliases, first_seen, last_seen, updated_at) "
                             "VALUES ('ann', 'person', 'Ann Lee', 'Annie; ', 1, 1, 1)");
        return 0;
    });
    auto snap = [](std::string id, std::string app, std::optional<std::string> domain, std::string content,
                   std::int64_t at) {
        db::Snapshot s;
        s.snapshot_id = std::move(id);
        s.app = std::move(app);
        s.domain = std::move(domain);
        s.content = std::move(content);
        s.window_title = "w";
        s.captured_at = s.last_seen_at = at;
        return s;
    };
    std::vector<db::Snapshot> batch = {
        snap("s1", "Slack", std::nullopt, "Annie wrote about src/app/main.rs", 100),
        snap("s2", "Slack", std::nullopt, "more from Ann Lee", 200),
        snap("s3", "Code", std::nullopt, "open src/app/main.rs", 300),
        snap("s4", "Terminal", std::nullopt, "Ann Lee", 400),
    };
    for (auto& s : batch)
        pool->write([&](db::Connection& c) { return db::snapshot::upsert(c, s, db::AttentionGate{}); });
    auto t0 = std::chrono::steady_clock::now();
    auto clock = t0;
    RecentRelations recent;
    auto names = record_relations(pool, batch, recent, [&] { return clock; });
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, (std::vector<std::string>{"Ann Lee", "Annie", "src", "src/app/main.rs"}));
    auto rels = [&] {
        return pool->read([](db::Connection& c) {
            return strings(c, "SELECT r.predicate || ':' || e.name FROM kg_relations r JOIN kg_entities e ON "
                              "e.entity_id = r.object_id ORDER BY r.valid_from, r.rowid");
        });
    };
    EXPECT_EQ(rels(), (std::vector<std::string>{"used_tool:Slack", "communicated_with:Annie", "communicated_with:Ann Lee",
                                                "used_tool:Code", "worked_on:src/app/main.rs", "worked_on:src",
                                                "used_tool:Terminal"}));
    // The tool entity's last_seen follows the latest snapshot of that tool.
    EXPECT_EQ(pool->read([](db::Connection& c) {
        return count(c, "SELECT last_seen FROM kg_entities WHERE name = 'Slack' AND entity_type = 'tool'");
    }), 200);
    // Within the hour nothing is written again; an hour later it is.
    clock = t0 + std::chrono::seconds(3599);
    ASSERT_TRUE(record_relations(pool, {batch[3]}, recent, [&] { return clock; }).has_value());
    EXPECT_EQ(rels().size(), 7u);
    clock = t0 + std::chrono::seconds(3600);
    ASSERT_TRUE(record_relations(pool, {batch[3]}, recent, [&] { return clock; }).has_value());
    EXPECT_EQ(rels().size(), 8u);
    // A relation whose insert failed is tried again by the next batch.
    auto web = snap("s5", "Firefox", "news.example", "x", 500);
    pool->write([&](db::Connection& c) { return db::snapshot::upsert(c, web, db::AttentionGate{}); });
    pool->write([](db::Connection& c) {
        db::testing::exec(c, "CREATE TRIGGER refuse BEFORE INSERT ON kg_relations BEGIN SELECT RAISE(ABORT, 'no'); END");
        return 0;
    });
    ASSERT_TRUE(record_relations(pool, {web}, recent, [&] { return clock; }).has_value());
    EXPECT_EQ(rels().size(), 8u);
    pool->write([](db::Connection& c) { return c.exec("DROP TRIGGER refuse"); });
    ASSERT_TRUE(record_relations(pool, {web}, recent, [&] { return clock; }).has_value());
    EXPECT_EQ(rels().size(), 10u);  // used_tool:Firefox and visited:news.example
}

TEST(Relations, UuidsAreVersionFour) {
    auto a = new_uuid(), b = new_uuid();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    ASSERT_EQ(a->size(), 36u);
    EXPECT_EQ((*a)[14], '4');
    EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::kg
