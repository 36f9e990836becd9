// The search and snapshot read routes, dispatched through the daemon's real
// route table over a real database.
#include "daemon/search/routes.h"
#include "daemon/search/wiki_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/server/http_request.h"
#include "daemon/search/routes.h"
#include "daemon/runtime/state.h"
#include "daemon/search/handle.h"
#include "daemon/search/wiki_fixture.h"
#include "daemon/search/wiki_routes.h"
#include "daemon/server/routes.h"
#include "testing/test_routes.h"

namespace tarnwick::search {
namespace {

using db::testing::TempDir;

class SearchRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = db::open_database(dir_ / "data");
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        db_ = *r;
        state_ = state::AppState::restore(state::StateSettings{});
        auto idx = search::vector::new_index();
        ASSERT_TRUE(idx.has_value());
        ctx_.db = db_;
        ctx_.search = new_handle(db_, *idx, &pool_);
        ctx_.app = state_;
        auto t = search::testing::search_routes();
        ASSERT_TRUE(t.has_value()) << t.error().to_string();
        table_ = std::move(*t);
    }

    void add(const std::string& id, const std::string& app, const std::string& content, std::int64_t captured,
             std::int64_t last_seen) {
        auto r = db_->write([&](db::Connection& c) -> Result<void> {
            auto st = TW_TRY(c.prepare(
                "INSERT INTO snapshots(snapshot_id, content, app, window_title, url, domain, captured_at, "
                "last_seen_at, duration_s, sighting_count) VALUES (?1, ?2, ?3, 'Title of ' || ?1, "
                "'https://example.com/' || ?1, 'example.com', ?4, ?5, 12.5, 3)"));
            TW_TRY(st.bind_all(id, content, app, captured, last_seen));
            TW_TRY(st.run());
            return {};
        });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }

    server::RouteResult get(std::string_view target) {
        return tarnwick::testing::route_get_target(table_, target, ctx_);
    }

    std::vector<std::string> ids_of(const nlohmann::json& arr) {
        std::vector<std::string> out;
        for (const auto& o : arr) out.push_back(o.at("snapshot_id").get<std::string>());
        return out;
    }

    TempDir dir_;
    BlockingPool pool_{2};
    std::shared_ptr<db::Db> db_;
    std::shared_ptr<state::AppState> state_;
    server::RouteTable table_;
    server::RouteContext ctx_;
};

TEST_F(SearchRoutes, SnapshotsByIdInCaptureOrder) {
    const std::string long_text(30000, 'x');
    add("a", "code", long_text, 100, 100);
    add("b", "code", "second", 200, 200);
    struct Case {
        std::string target;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"/snapshots", {}},
        {"/snapshots?ids=", {}},
        {"/snapshots?ids=%20,%20,,%20", {}},
        {"/snapshots?ids=%20b%20,%20a%20", {"a", "b"}},  // capture order, not the order asked
        {"/snapshots?ids=a,a", {"a"}},
        {"/snapshots?ids=gone,b", {"b"}},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        ASSERT_TRUE(r.has_value()) << c.target << ": " << r.error().message;
        ASSERT_TRUE(r->is_array()) << c.target;
        EXPECT_EQ(ids_of(*r), c.want) << c.target;
    }
    auto r = get("/snapshots?ids=a");
    ASSERT_TRUE(r.has_value());
    const auto& a = (*r)[0];
    EXPECT_EQ(a["content"], long_text);  // never cut here
    EXPECT_EQ(a["app"], "code");
    EXPECT_EQ(a["url"], "https://example.com/a");
    EXPECT_EQ(a["duration_s"], 12.5);
    EXPECT_EQ(a["sighting_count"], 3);
    EXPECT_TRUE(a["focused_name"].is_null());
    EXPECT_FALSE(a.contains("body"));
    EXPECT_FALSE(a.contains("schema_v"));
    EXPECT_EQ(a["captured_at"], search::local_time_text(100));
}

TEST_F(SearchRoutes, SessionSelectsOneAppsWindowOldestFirst) {
    for (int i = 0; i < 25; ++i) add("c" + std::to_string(i), "code", "text", 1000 + i, 5000 - i);
    add("other", "notepad", "text", 1000, 4990);
    struct Case {
        std::string target;
        std::size_t rows;
        std::string first;
    };
    const Case cases[] = {
        {"/session?app=Code.EXE", 10, "c24"},           // normalised to "code"; oldest last-seen first
        {"/session?app=%20code%20&limit=0", 1, "c24"},  // 0 becomes 1
        {"/session?app=code&limit=500", 20, "c24"},     // at most 20
        {"/session?app=code&limit=abc", 10, "c24"},     // malformed: the default
        {"/session?app=code&from=4990&to=4991", 2, "c10"},  // both ends inclusive
        {"/session?app=code&from=6000&to=1", 0, ""},        // from after to selects nothing
        {"/session?app=code&from=x&to=y", 10, "c24"},
        {"/session?app=Notepad.app", 1, "other"},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        ASSERT_TRUE(r.has_value()) << c.target << ": " << r.error().message;
        ASSERT_EQ(r->size(), c.rows) << c.target;
        if (c.rows) {
            EXPECT_EQ((*r)[0]["snapshot_id"], c.first) << c.target;
        }
    }
    for (std::string_view bad : {"/session", "/session?app=", "/session?app=%20"}) {
        auto r = get(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message, "app must be non-empty");
        EXPECT_EQ(r.error().status(), 400);  // the caller's mistake, not the daemon's
    }
}

TEST_F(SearchRoutes, SessionCutsLongTextsByCharacter) {
    const std::string two = "\xC3\xA9";          // é
    const std::string four = "\xF0\x9F\x98\x80";  // 😀
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string content;
        std::string want;
    };
    const Case cases[] = {
        {std::string(20000, 'a'), std::string(20000, 'a')},
        {std::string(20001, 'a'),
         std::string(20000, 'a') + "\n[content truncated for read_session: 20001 chars total]"},
        {repeat(two, 20001), repeat(two, 20000) + "\n[content truncated for read_session: 20001 chars total]"},
        {repeat(four, 15000), repeat(four, 15000)},  // 60000 bytes but 15000 characters
    };
    int n = 0;
    for (const auto& c : cases) add("s" + std::to_string(n), "app" + std::to_string(n), c.content, 1, 1), ++n;
    for (int i = 0; i < n; ++i) {
        auto r = get("/session?app=app" + std::to_string(i));
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0]["content"].get<std::string>(), cases[i].want) << "case " << i;
    }
}

TEST_F(SearchRoutes, SearchRanksCapturedSnapshots) {
    for (int i = 0; i < 25; ++i) add("q" + std::to_string(i), "code", "quarterly budget review " + std::to_string(i), 10 + i, 10 + i);
    add("miss", "code", "nothing relevant here", 50, 50);
    struct Case {
        std::string target;
        std::size_t rows;
    };
    const Case cases[] = {
        {"/search?q=budget", 20},            // default limit
        {"/search?q=budget&limit=abc", 20},  // malformed limit: the default
        {"/search?q=budget&limit=3", 3},
        {"/search?q=budget&limit=0", 0},
        {"/search?q=%20%20", 0},
        {"/search", 0},
        {"/search?q=OR", 0},  // operator words are matched literally
        {"/search?q=nothing", 1},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        ASSERT_TRUE(r.has_value()) << c.target << ": " << r.error().message;
        ASSERT_TRUE(r->is_array());
        EXPECT_EQ(r->size(), c.rows) << c.target;
    }
    // What a model reads carries no marks; a reader asks for them.
    auto plain = get("/search?q=relevant");
    ASSERT_TRUE(plain.has_value() && plain->size() == 1u);
    EXPECT_EQ((*plain)[0]["content_excerpt"].get<std::string>().find('['), std::string::npos) << plain->dump();
    auto r = get("/search?q=relevant&marks=1");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    const auto& hit = (*r)[0];
    EXPECT_EQ(hit["snapshot_id"], "miss");
    EXPECT_EQ(hit["app"], "code");
    EXPECT_EQ(hit["window_title"], "Title of miss");
    EXPECT_EQ(hit["url"], "https://example.com/miss");
    EXPECT_EQ(hit["domain"], "example.com");
    EXPECT_EQ(hit["captured_at"], search::local_time_text(50));
    EXPECT_NE(hit["content_excerpt"].get<std::string>().find("[relevant]"), std::string::npos);
    EXPECT_TRUE(hit["score"].is_number());
    EXPECT_TRUE(hit["focused_role"].is_null());
}

// A word held by more captures than a search ranks is ranked over the
// newest of them: the three oldest captures, which the word fills and so
// would rank first, are left out, while a word only they hold still finds
// them.
TEST_F(SearchRoutes, ACommonWordIsRankedOverTheNewestCapturesThatHoldIt) {
    for (int i = 0; i < 3; ++i) add("old" + std::to_string(i), "notes", "tide tide tide harbour", 100 + i, 100 + i);
    auto w = db_->write([&](db::Connection& c) -> Result<void> {
        auto tx = TW_TRY(db::Transaction::begin(c));
        auto st = TW_TRY(c.prepare(
            "INSERT INTO snapshots(snapshot_id, content, app, window_title, url, domain, captured_at, last_seen_at) "
            "VALUES ('new' || ?1, 'the tide gauge at pier seven read ' || ?1 || ' metres this morning', 'notes', "
            "'Gauge', '', '', 1000 + ?1, 1000 + ?1)"));
        for (std::int64_t i = 0; i < 20'000; ++i) {
            TW_TRY(st.bind_all(i));
            TW_TRY(st.run());
            TW_TRY(st.reset());
        }
        return tx.commit();
    });
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    auto common = get("/search?q=tide&limit=5");
    ASSERT_TRUE(common.has_value()) << common.error().message;
    ASSERT_EQ(common->size(), 5u) << common->dump();
    for (const auto& id : ids_of(*common)) EXPECT_EQ(id.rfind("new", 0), 0u) << common->dump();
    auto rare = get("/search?q=harbour");
    ASSERT_TRUE(rare.has_value()) << rare.error().message;
    EXPECT_EQ(ids_of(*rare), (std::vector<std::string>{"old0", "old1", "old2"}));
}

TEST_F(SearchRoutes, SearchFailsWithTheDatabaseError) {
    auto r = db_->write([](db::Connection& c) { return c.exec("DROP TABLE snapshots_fts"); });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto s = get("/search?q=budget");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().status(), 500);
    EXPECT_FALSE(s.error().message.empty());
}

TEST(SearchHitsJson, ScoreThatIsNotFiniteIsNull) {
    SearchHit h;
    h.snapshot_id = "x";
    const double scores[] = {std::nan(""), std::numeric_limits<double>::infinity(), 0.25};
    for (double s : scores) {
        h.score = s;
        auto j = search::search_hits_json({h});
        ASSERT_EQ(j.size(), 1u);
        if (std::isfinite(s)) {
            EXPECT_EQ(j[0]["score"], s);
        } else {
            EXPECT_TRUE(j[0]["score"].is_null());
        }
        EXPECT_TRUE(j[0]["url"].is_null());
    }
}

TEST(LocalTimeText, FormatsLocalTimeAndFallsBackToDigits) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(search::local_time_text(0), "1970-01-01 00:00");
    EXPECT_EQ(search::local_time_text(1741097100), "2025-03-04 14:05");
    EXPECT_EQ(search::local_time_text(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
    if (old) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace tarnwick::search
