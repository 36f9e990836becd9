#include "daemon/loops/actions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "daemon/db/sqlite.h"
#include "daemon/loops/test_support.h"

namespace tarnwick::loops {
namespace {

constexpr std::int64_t kNow = 2'000'000'000;

class Actions : public testing::LoopDb {
protected:
    Result<bool> act(const std::string& id, const std::string& action, std::optional<std::int64_t> rev,
                     std::optional<nlohmann::json> settings = std::nullopt) {
        return db_->write([&](db::Connection& c) {
            return apply_work_action(c, id, action, rev, settings ? &*settings : nullptr, kNow);
        });
    }
};

TEST_F(Actions, RevisionChecksRefuseStaleAndMergedCorrections) {
    add_loop({.loop_id = "old", .canonical_id = "live"});
    add_loop({.loop_id = "live", .state_revision = 3});
    auto stale = act("live", "done", 2);
    ASSERT_FALSE(stale.has_value());
    auto w = as_work_conflict(stale.error());
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->revision, 3);
    EXPECT_FALSE(w->merged);
    EXPECT_EQ(stale.error().message(), "task changed; read current work before applying this correction");

    auto merged = act("old", "done", 3);
    ASSERT_FALSE(merged.has_value());
    ASSERT_TRUE(as_work_conflict(merged.error()).has_value());
    EXPECT_TRUE(as_work_conflict(merged.error())->merged);
    EXPECT_EQ(as_work_conflict(merged.error())->id, "live");
    EXPECT_FALSE(as_work_conflict(Error("other")).has_value());

    // Without a revision a merged id acts on its canonical loop.
    ASSERT_TRUE(*act("old", "done", std::nullopt));
    EXPECT_EQ(strings("SELECT status || '|' || state_revision || '|' || confirmed_at FROM open_loops WHERE loop_id='live'"),
              (std::vector<std::string>{"done|4|2000000000"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key LIKE 'work_correction:%'"), 1);
    EXPECT_FALSE(*act("missing", "done", std::nullopt));
}

TEST_F(Actions, SettingsPatchesAreValidatedAndStored) {
    add_loop({.loop_id = "l", .due_at = 5});
    struct Case {
        const char* action;
        nlohmann::json settings;
        const char* error;
    };
    const Case cases[] = {
        {"snooze", nullptr, "unsupported work action"},
        {"annotate", nlohmann::json::array(), "settings must be an object"},
        {"annotate", {{"due_cleared", true}}, "unknown work setting"},
        {"annotate", {{"priority", 4}}, "invalid work annotation"},
        {"annotate", {{"note", std::string(2001, 'x')}}, "invalid work annotation"},
        {"defer", {{"deferred_until", kNow}}, "deferral must be in the future"},
    };
    for (const auto& c : cases) {
        auto r = act("l", c.action, 0, c.settings.is_null() ? std::nullopt : std::optional<nlohmann::json>(c.settings));
        ASSERT_FALSE(r.has_value()) << c.action;
        EXPECT_EQ(r.error().message(), c.error) << c.settings.dump();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key LIKE 'work%'"), 0);

    ASSERT_TRUE(*act("l", "defer", 0, nlohmann::json{{"deferred_until", kNow + 60}, {"due_at", nullptr}, {"priority", 2}}));
    EXPECT_EQ(strings("SELECT value FROM meta WHERE key='work_settings:l'"),
              (std::vector<std::string>{R"({"deferred_until":2000000060,"owner":null,"note":"","priority":2,"due_at":null,"due_cleared":true})"}));
    EXPECT_EQ(strings("SELECT COALESCE(due_at,'null') || '|' || state_revision FROM open_loops"), (std::vector<std::string>{"null|1"}));
    // "open" clears the deferral and keeps the cleared due time.
    ASSERT_TRUE(*act("l", "open", 1));
    EXPECT_EQ(count("SELECT json_extract(value,'$.deferred_until') IS NULL FROM meta WHERE key='work_settings:l'"), 1);
}

TEST_F(Actions, ATodoAndItsLoopFollowEachOther) {
    sql("INSERT INTO todos(todo_id, text, created_at) VALUES (1, 'deck', 100), (2, 'call', 100)");
    add_loop({.loop_id = "plain", .todo_id = 1});
    add_loop({.loop_id = "promise", .promise_json = R"({"attention_id":"a","revision":0})", .todo_id = 2});
    // Finishing the to-do closes the loop; reopening it reopens it.
    ASSERT_TRUE(*db_->write([](db::Connection& c) { return set_todo_done(c, 1, true, kNow); }));
    EXPECT_EQ(strings("SELECT status FROM open_loops WHERE loop_id='plain'"), (std::vector<std::string>{"done"}));
    ASSERT_TRUE(*db_->write([](db::Connection& c) { return set_todo_done(c, 1, false, kNow); }));
    EXPECT_EQ(strings("SELECT status FROM open_loops WHERE loop_id='plain'"), (std::vector<std::string>{"open"}));
    // A promise closed by hand stays closed when its to-do reopens.
    ASSERT_TRUE(*db_->write([](db::Connection& c) { return set_loop_status(c, "promise", "done", kNow, true); }));
    EXPECT_EQ(count("SELECT done FROM todos WHERE todo_id=2"), 1);
    EXPECT_EQ(strings("SELECT json_extract(promise_json,'$.closed_by_todo') || '|' || json_extract(promise_json,'$.revision') "
                      "FROM open_loops WHERE loop_id='promise'"),
              (std::vector<std::string>{"0|1"}));
    ASSERT_TRUE(*db_->write([](db::Connection& c) { return set_todo_done(c, 2, false, kNow); }));
    EXPECT_EQ(strings("SELECT status FROM open_loops WHERE loop_id='promise'"), (std::vector<std::string>{"done"}));
    auto bad = db_->write([](db::Connection& c) { return set_loop_status(c, "plain", "snoozed", kNow, true); });
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "invalid loop status: snoozed");

    // Manual to-dos through the work actions: their revision is a stamp.
    auto rev = *db_->read([](db::Connection& c) { return todo_revision_stamp(c, 1); });
    ASSERT_TRUE(*act("todo:1", "done", rev));
    EXPECT_EQ(*db_->read([](db::Connection& c) { return todo_revision_stamp(c, 1); }), rev + 1 > kNow ? rev + 1 : kNow);
    auto refused = act("todo:1", "dismissed", std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "manual todos support done/open/defer/annotate");
}

}  // namespace
}  // namespace tarnwick::loops
