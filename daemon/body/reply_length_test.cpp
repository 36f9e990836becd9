// The user's reply lengths: rendered rows, the owner test, and the
// statistics from stored bodies, also through the route.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "core/settings/config.h"
#include "daemon/body/routes.h"
#include "daemon/search/handle.h"
#include "daemon/body/reply_length.h"
#include "daemon/runtime/state.h"
#include "daemon/search/wiki_fixture.h"
#include "testing/test_routes.h"

namespace tarnwick::body {
namespace {

using search::testing::WikiStore;

TEST(RenderedRows, SenderAndTextOnlyForWellFormedRows) {
    struct Case {
        const char* line;
        const char* sender;  // nullptr: not a row
        const char* text;
    } cases[] = {
        {"Ada Lovelace [10:02]:   hello there", "Ada Lovelace", "hello there"},
        {"Ada [Mon 3/4 10:02]: x", "Ada", "x"},
        {"[10:02]: no sender", nullptr, nullptr},
        {"Ada [soon]: no time", nullptr, nullptr},
        {"Ada [10:02 - late]: odd bracket", nullptr, nullptr},
        {"Ada [10:02 on a very long day]: too long", nullptr, nullptr},
        {"one two three four five six [10:02]: too many words", nullptr, nullptr},
        {"plain text", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto r = parse_rendered_row(c.line);
        if (!c.sender) {
            EXPECT_FALSE(r) << c.line;
            continue;
        }
        ASSERT_TRUE(r) << c.line;
        EXPECT_EQ(r->first, c.sender);
        EXPECT_EQ(r->second, c.text);
    }
    EXPECT_TRUE(is_owner_name("  Ada L.", "Ada Lovelace"));
    EXPECT_TRUE(is_owner_name("Adam", "Ada Lovelace"));  // begins with the first name
    EXPECT_FALSE(is_owner_name("Bo", "Ada"));
    EXPECT_FALSE(is_owner_name("unknown", "Unknown Person"));
    EXPECT_FALSE(is_owner_name("Al", "Al"));  // first name under three characters
}

TEST(RenderedRows, HeaderOnlyRowTakesTheNextPlainLine) {
    std::vector<std::string_view> lines = {"Ada [10:02]: --", "the real message", "Bob [10:03]: not mine",
                                           "Ada [10:04]: second", "Ada [10:05]: ...", "Bob [10:06]: row"};
    EXPECT_EQ(collect_text_records(lines, "Ada"), (std::vector<std::string>{"the real message", "second"}));
}

std::string msg(char c, std::size_t n) { return "Ada [10:00]: " + std::string(n, c) + "\n"; }

TEST(ReplyLength, PercentilesOfDistinctLongOwnMessages) {
    WikiStore s;
    auto add = [&](const std::string& id, const std::string& app, const std::string& body, std::int64_t at) {
        auto r = s.db->write([&](db::Connection& c) -> Result<void> {
            auto st = TW_TRY(c.prepare("INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, "
                                       "last_seen_at, body) VALUES (?1, '', ?2, 'T', ?3, ?3, ?4)"));
            TW_TRY(st.bind_all(id, app, at, body));
            TW_TRY(st.run());
            return {};
        });
        ASSERT_TRUE(r.has_value());
    };
    // Lengths 40, 50, 60, 70, 100; a repeat, a short one and someone else's do not count.
    add("1", "Slack", msg('a', 40) + msg('b', 50) + "Bob [10:00]: " + std::string(80, 'z') + "\n", 1);
    add("2", "slack", msg('c', 60) + msg('d', 70) + msg('a', 40) + msg('e', 39), 2);
    add("3", "Mail", msg('f', 100), 3);
    auto four = s.db->read([](db::Connection& c) { return compute_reply_length_stats(c, "slack", "Ada"); });
    ASSERT_TRUE(four.has_value());
    EXPECT_FALSE(four->has_value());  // four messages are too few
    add("4", "SLACK", msg('g', 100), 4);
    auto five = s.db->read([](db::Connection& c) { return compute_reply_length_stats(c, "slack", "Ada"); });
    ASSERT_TRUE(five.has_value() && five->has_value());
    // Sorted 40 50 60 70 100: indexes 1, 2 and 3 of 0..4.
    EXPECT_EQ(**five, (reply_stats::ReplyLengthStats{5, 50, 60, 70}));
}

TEST(ReplyLength, RouteNeedsAnAppAndAnswersZeroWithoutStatistics) {
    WikiStore s;
    BlockingPool pool(1);
    auto app = state::AppState::restore(state::StateSettings{});
    auto cfg = std::make_shared<config::Config>();
    cfg->identity_path = s.dir / "identity.txt";
    std::ofstream(cfg->identity_path) << "Name: Ada Lovelace\n";
    server::RouteContext ctx;
    ctx.app = app;
    ctx.settings = cfg;
    ctx.blocking = &pool;
    ctx.db = s.db;
    ctx.search = search::new_handle(s.db, s.v, &pool);
    server::RouteTable routes;
    ASSERT_TRUE(register_routes(routes));
    auto table = &routes;
    for (int i = 0; i < 5; ++i) s.snapshot("s" + std::to_string(i), "x");
    s.exec("UPDATE snapshots SET app = 'Notes', body = 'Ada [9:00]: ' || printf('%.*c', 40 + rowid, 'q')");
    auto get = [&](server::QueryMap q) {
        return tarnwick::testing::route_get(*table, "/inline-rewrite/length-stats", q, ctx);
    };
    for (const char* blank : {"", "   "}) {
        auto r = get({{"app", blank}});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "app parameter required");
    }
    EXPECT_FALSE(get({}).has_value());
    auto none = get({{"app", "Mail"}});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, nlohmann::json::parse(R"({"n":0})"));
    auto notes = get({{"app", " notes "}});
    ASSERT_TRUE(notes.has_value());
    EXPECT_EQ((*notes)["n"], 5);
    EXPECT_EQ((*notes)["p50"], 43);
}

}  // namespace
}  // namespace tarnwick::body
