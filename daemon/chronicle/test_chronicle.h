// Test support of the chronicle module: a real database in a temporary
// folder, a scripted model, and a way to run one pass to its end.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <date/tz.h>

#include "base/blocking.h"
#include "daemon/chronicle/passes.h"
#include "daemon/db/db.h"
#include "daemon/db/pool.h"
#include "daemon/db/test_support.h"

namespace tarnwick::chronicle::testing {

// Replies in order (text, or an error message), then "summary <n>".
class ScriptedModel {
public:
    void reply(std::string text) { script_.push_back({std::move(text), false}); }
    void refuse(std::string error) { script_.push_back({std::move(error), true}); }
    std::vector<std::string> prompts() const {
        std::lock_guard lk(mu_);
        return prompts_;
    }
    std::shared_ptr<const ChronicleModel> model() {
        auto m = std::make_shared<ChronicleModel>();
        m->model = "test-model";
        m->complete = [this](std::string_view prompt, std::uint32_t) -> Result<llm::Completion> {
            std::lock_guard lk(mu_);
            prompts_.emplace_back(prompt);
            if (script_.empty()) return llm::Completion{"summary " + std::to_string(prompts_.size()), 7, {}};
            auto [text, error] = script_.front();
            script_.pop_front();
            if (error) return fail(text);
            return llm::Completion{text, 7, {}};
        };
        return m;
    }

private:
    mutable std::mutex mu_;
    std::deque<std::pair<std::string, bool>> script_;
    std::vector<std::string> prompts_;
};

struct Rig {
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db;
    BlockingPool pool{2};
    ManualClock clock;
    ScriptedModel model;
    Context ctx;

    explicit Rig(const char* zone = "UTC") {
        auto r = db::open_database(dir / "data");
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        db = *r;
        ctx.db = db;
        ctx.blocking = &pool;
        ctx.zone = date::locate_zone(zone);
        ctx.clock = &clock;
        ctx.model = model.model();
        ctx.wiki = false;  // the wiki tests turn it on
    }
    void set_now(std::int64_t unix_s) {
        clock.advance(std::chrono::seconds(unix_s) - clock.now().time_since_epoch());
    }
    template <class T>
    T run(boost::asio::awaitable<T> aw) {
        boost::asio::io_context io;
        auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
        io.run();
        return fut.get();
    }
    void exec(const std::string& sql) {
        auto r = db->write([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(r.has_value()) << r.error().to_string() << " in " << sql;
    }
    void snapshot(const std::string& id, std::int64_t at, const std::string& content,
                  std::optional<std::string> body = std::nullopt, std::optional<std::string> url = std::nullopt,
                  const std::string& app = "Editor", const std::string& title = "notes.txt") {
        auto r = db->write([&](db::Connection& c) -> Result<void> {
            auto st = TW_TRY(c.prepare(
                "INSERT INTO snapshots (snapshot_id, content, app, window_title, url, captured_at, last_seen_at, body) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7)"));
            TW_TRY(st.bind_all(id, content, app, title, url, at, body));
            TW_TRY(st.run());
            return {};
        });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    void row(ChronicleLevel level, const std::string& key, const std::string& summary, bool dirty = false,
             const std::string& id = "") {
        auto r = db->write([&](db::Connection& c) -> Result<void> {
            auto st = TW_TRY(c.prepare(
                "INSERT INTO chronicle (chronicle_id, level, period_key, summary_text, snapshot_ids, generated_at, "
                "is_dirty) VALUES (?1, ?2, ?3, ?4, '[\"s-' || ?3 || '\"]', 1, ?5)"));
            TW_TRY(st.bind_all(id.empty() ? std::string(level_name(level)) + "-" + key : id, level_name(level), key,
                               summary, dirty ? 1 : 0));
            TW_TRY(st.run());
            return {};
        });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    std::optional<ChronicleEntry> get(ChronicleLevel level, const std::string& key) {
        auto r = db->read([&](db::Connection& c) { return get_chronicle_entry(c, level, key); });
        EXPECT_TRUE(r.has_value());
        return r ? *r : std::nullopt;
    }
    std::int64_t count(const std::string& sql) {
        return *db->read([&](db::Connection& c) { return c.query_int(sql); });
    }
};

}  // namespace tarnwick::chronicle::testing
