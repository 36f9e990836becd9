// Surroundings for the rewrite-feedback tests: a migrated database, an
// outbox folder, a settable clock and signed-in owner, and example records.
// Test use only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/privacy/redact.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "core/api/rewrite_example.h"
#include "daemon/feedback/outbox.h"
#include "daemon/feedback/state.h"

namespace tarnwick::feedback::testing {

inline constexpr std::int64_t kNow = 1'800'000'000;

inline std::string uuid(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

inline api::RewriteExample make_example(int n, std::int64_t started_at = kNow - 60, std::string owner = "user-1") {
    api::RewriteExample e;
    e.rewrite_id = uuid(n);
    e.owner = std::move(owner);
    e.app_version = "0.1.0";
    e.started_at = started_at;
    e.started_at_ms = started_at * 1000 + 250;
    e.app = "Slack";
    e.window_title = "general";
    e.trigger = "left_control";
    e.memory_snapshot = nlohmann::json::object();
    e.requests = {nlohmann::json{{"messages", nlohmann::json::array({{{"role", "system"}, {"content", "SYSTEM PROMPT"}},
                                                                     {{"role", "user"}, {"content", "fix this"}}})}}};
    e.outcome = "completed";
    e.delivered_output = "Sounds good, see you at ten.";
    e.delivered_at = started_at + 5;
    return e;
}

class FeedbackFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = db::open_database(dir.path());
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        db_ = *db;
        outbox = dir.path() / "logs" / "rewrite-feedback";
        env.signed_in_owner = [this]() -> std::optional<std::string> { return owner; };
        env.access_token = [this]() -> Result<std::string> {
            if (!owner) return fail("not signed in");
            return "token-for:" + token_sub.value_or(*owner);
        };
        env.token_subject = [](const std::string& t) -> std::optional<std::string> {
            if (!t.starts_with("token-for:")) return std::nullopt;
            return t.substr(10);
        };
        env.service_base_url = [this] { return base_url; };
        env.blacklisted = [this](const std::string& app, const std::string&, const std::string&, const std::string&) {
            return blocked_apps.contains(app);
        };
        env.redactor = [] {
            return std::make_shared<const redact::Redactor>(redact::Redactor::create(true));
        };
        env.event = [this](std::string_view name, EventProperties props) {
            std::lock_guard lock(events_lock);
            events.emplace_back(std::string(name), std::move(props));
        };
        env.now_ms = [this] { return now.load() * 1000 + 500; };
    }

    std::string body_of(const api::RewriteExample& e) { return api::serialize_example(e); }

    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db_;
    std::filesystem::path outbox;
    FeedbackState state;
    Env env;
    std::optional<std::string> owner = std::string("user-1");
    std::optional<std::string> token_sub;
    std::string base_url;
    std::set<std::string> blocked_apps;
    std::atomic<std::int64_t> now{kNow};
    std::mutex events_lock;
    std::vector<std::pair<std::string, EventProperties>> events;
};

}  // namespace tarnwick::feedback::testing
