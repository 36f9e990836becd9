// The pipeline on a real database with an injected clock and a scripted
// model: a morning brief from planning to seen, reminders from the user's
// rules, the generator's fallbacks, the schedule pass steps and the tour.
#include <gtest/gtest.h>

#include <deque>

#include "daemon/db/pool.h"
#include "daemon/nudges/delivery.h"
#include "daemon/nudges/generator.h"
#include "daemon/nudges/local_time.h"
#include "daemon/nudges/nudges_fixture.h"
#include "daemon/nudges/proactivity.h"
#include "daemon/nudges/scheduler.h"
#include "daemon/nudges/tour.h"

namespace tarnwick::nudges {
namespace {

using testing::TestDb;
using testing::ZoneGuard;

constexpr std::int64_t PIPELINE_DAY = 1799971200;  // Friday 2027-01-15 00:00 UTC
constexpr std::int64_t MONDAY = 1800230400;
constexpr std::int64_t PIPELINE_HOUR = 3600;

struct Model {
    std::deque<Result<std::string>> replies;
    std::vector<std::string> prompts;
    generator::Agent agent() {
        return {"m", [this](std::string_view p, std::uint32_t) -> Result<std::string> {
                    prompts.emplace_back(p);
                    if (replies.empty()) return fail("model unavailable");
                    auto r = std::move(replies.front());
                    replies.pop_front();
                    return r;
                }};
    }
};

class PipelineTest : public ::testing::Test {
protected:
    ZoneGuard utc{"UTC"};
    TestDb t;
    std::shared_ptr<ManualClock> clock = testing::clock_at(PIPELINE_DAY + 8 * PIPELINE_HOUR);
    config::Config cfg = config::Config::defaults();
    Pipeline p;
    Model model;

    void SetUp() override {
        p.db = t.db;
        p.clock = clock;
        p.version = "0.1.69";
        p.load_settings = [this]() -> Result<config::Config> { return cfg; };
    }
    void set_now(std::int64_t s) { clock->advance(std::chrono::seconds(s - p.now())); }
    std::string only_id(const std::string& where) {
        return t.text("SELECT nudge_id FROM nudges WHERE " + where);
    }
};

TEST_F(PipelineTest, MorningBriefIsQueuedAtItsTimeWrittenReviewedAndSeenOnce) {
    cfg.morning_brief_enabled = true;
    cfg.morning_brief_time = "08:45";
    set_now(PIPELINE_DAY + 8 * PIPELINE_HOUR + 44 * 60 + 50);
    schedule_pass(p);
    const std::string id = only_id("kind = 'morning_brief'");
    auto row = t.row(id);
    EXPECT_EQ(row.status, "pending");
    EXPECT_EQ(row.dedupe_key, "morning_brief:2027-01-15");
    EXPECT_EQ(row.scheduled_for, PIPELINE_DAY + 8 * PIPELINE_HOUR + 45 * 60);
    EXPECT_EQ(row.title, "Morning");
    EXPECT_EQ(row.meta_json, "{}");
    schedule_pass(p);  // idempotent
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM nudges"), 1);

    ASSERT_TRUE(process_due(p, model.agent()));  // not due yet
    EXPECT_TRUE(model.prompts.empty());
    set_now(PIPELINE_DAY + 8 * PIPELINE_HOUR + 45 * 60 + 5);
    model.replies = {std::string(R"({"send":true,"title":"Morning","body":"two things today"})"),
                     std::string(R"({"supported":true,"issues":[]})")};
    ASSERT_TRUE(process_due(p, model.agent()));
    ASSERT_EQ(model.prompts.size(), 2u);  // the agent, then the grounding review
    EXPECT_NE(model.prompts[0].find("Nudge kind: morning_brief"), std::string::npos);
    EXPECT_TRUE(model.prompts[1].starts_with("Check this proposed executive-assistant message"));
    row = t.row(id);
    EXPECT_EQ(row.status, "ready");
    EXPECT_EQ(row.body, "two things today");
    EXPECT_EQ(row.sent_at, p.now());
    auto meta = nlohmann::json::parse(row.meta_json);
    EXPECT_TRUE(meta.contains("evidence_checks"));
    EXPECT_EQ(meta["source_snapshot_ids"], nlohmann::json::array());

    auto unseen = *t.db->read([&](db::Connection& c) { return ready_unseen_nudges(p.services, c, p.now()); });
    ASSERT_EQ(unseen.size(), 1u);
    EXPECT_EQ(unseen[0].nudge_id, id);
    auto seen = [&] {
        return *t.db->write([&](db::Connection& c) {
            return record_delivery(p.services, c, id, std::string("two things today"), [this] { return p.now(); });
        });
    };
    EXPECT_TRUE(seen());
    EXPECT_FALSE(seen());
    EXPECT_EQ(t.row(id).status, "seen");
    // A later pass the same day does not queue a second brief.
    schedule_pass(p);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM nudges WHERE kind = 'morning_brief'"), 1);
}

TEST_F(PipelineTest, DailyBeatsFollowTheSettings) {
    cfg.morning_brief_enabled = true;
    cfg.evening_wrap_enabled = true;
    cfg.morning_brief_time = "bad";
    set_now(MONDAY + 7 * PIPELINE_HOUR);
    ASSERT_TRUE(schedule_daily_beats(p));
    const std::string mb = only_id("kind = 'morning_brief'");
    EXPECT_EQ(t.row(mb).scheduled_for, MONDAY + 8 * PIPELINE_HOUR + 45 * 60);  // unreadable time: 08:45
    EXPECT_EQ(t.row(mb).meta_json, R"({"weekly":true})");
    const std::string ew = only_id("kind = 'evening_wrap'");
    EXPECT_EQ(t.row(ew).meta_json, R"({"cta_label":"Show full summary","page":"timeline/2027-01-18"})");
    EXPECT_EQ(t.row(ew).title, "End of day");
    // The times are read like every other clock time of the settings:
    // blanks around them and a leading "+" are fine.
    for (const auto& [text, at] : std::vector<std::pair<std::string, std::int64_t>>{
             {" 9:05 ", 9 * PIPELINE_HOUR + 5 * 60}, {"+9:+30", 9 * PIPELINE_HOUR + 30 * 60},
             {"9:30:00", 8 * PIPELINE_HOUR + 45 * 60}, {"24:00", 8 * PIPELINE_HOUR + 45 * 60}}) {
        cfg.morning_brief_time = text;
        ASSERT_TRUE(schedule_daily_beats(p));
        EXPECT_EQ(t.row(mb).scheduled_for, MONDAY + at) << text;
    }
    cfg.morning_brief_time = "09:15";
    ASSERT_TRUE(schedule_daily_beats(p));
    EXPECT_EQ(t.row(mb).scheduled_for, MONDAY + 9 * PIPELINE_HOUR + 15 * 60);
    cfg.evening_wrap_enabled = false;
    ASSERT_TRUE(schedule_daily_beats(p));
    EXPECT_EQ(t.row(ew).status, "dismissed");
    cfg.evening_wrap_enabled = true;  // the key is taken for today
    ASSERT_TRUE(schedule_daily_beats(p));
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM nudges WHERE kind = 'evening_wrap'"), 1);
}

TEST_F(PipelineTest, DailyReminderFiresAsANudgeEvenWhenTheModelFails) {
    set_now(PIPELINE_DAY + 8 * PIPELINE_HOUR + 5);
    t.exec("INSERT INTO proactive_rules (rule_id, label, prompt, schedule_kind, hour, minute, created_at, updated_at) "
           "VALUES ('r1', 'Stand-up', '  post the stand-up notes  ', 'daily', 8, 0, 1, 1)");
    ASSERT_TRUE(proactivity::fire_due_rules(*t.db, p.now()));
    ASSERT_TRUE(proactivity::fire_due_rules(*t.db, p.now()));  // the same day: one nudge
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM nudges"), 1);
    const std::string id = only_id("kind = 'scheduled_rule'");
    auto row = t.row(id);
    EXPECT_EQ(row.dedupe_key, "rule:r1:2027-01-15");
    EXPECT_EQ(row.body, "post the stand-up notes");
    EXPECT_EQ(row.meta_json,
              R"({"label":"Stand-up","prompt":"  post the stand-up notes  ","rule_id":"r1","schedule_kind":"daily"})");
    EXPECT_EQ(t.count("SELECT last_fired_at FROM proactive_rules"), p.now());

    // The model is down: the user's reminder is still shown, as written.
    ASSERT_TRUE(process_due(p, model.agent()));
    row = t.row(id);
    EXPECT_EQ(row.status, "ready");
    EXPECT_EQ(row.title, "Stand-up");
    EXPECT_EQ(row.body, "post the stand-up notes");
    EXPECT_EQ(row.deep_link, "chat");
}

TEST_F(PipelineTest, GeneratorFallbacksAndFixedTexts) {
    set_now(PIPELINE_DAY + 10 * PIPELINE_HOUR);
    const std::int64_t now = p.now();
    t.put("late", "contextual_nudge", "pending", now - 43201);
    t.put("tour", "feature_tour", "pending", now - 5);
    t.put("feat", "feature_discovery", "pending", now - 4, R"({"feature_slug":"voice-tutorial"})");
    t.put("prep", "meeting_prep", "pending", now - 3, R"({"item_id":"x"})");
    t.put("ctx", "contextual_nudge", "pending", now - 2, "{}");
    t.put("forced", "contextual_nudge", "pending", now - 1, R"({"force_send":true})");
    // Metadata that cannot take the evidence record ends the batch there; the
    // row stays claimed until the next start releases it.
    t.put("broken", "contextual_nudge", "pending", now, "not json");
    EXPECT_FALSE(process_due(p, model.agent()).has_value());  // the model fails for every call
    EXPECT_EQ(t.row("broken").status, "processing");
    EXPECT_EQ(t.row("late").status, "skipped");
    EXPECT_NE(t.row("late").meta_json.find("delivery_window_passed"), std::string::npos);
    EXPECT_EQ(t.row("tour").status, "ready");
    EXPECT_EQ(t.row("tour").body, "B");
    EXPECT_EQ(t.row("feat").status, "ready");  // not executive, seed body kept
    EXPECT_EQ(t.row("prep").status, "skipped");
    EXPECT_NE(t.row("prep").meta_json.find("The item is no longer upcoming"), std::string::npos);
    EXPECT_EQ(t.row("ctx").status, "skipped");  // executive: agent_error
    EXPECT_EQ(t.row("forced").status, "ready");
    EXPECT_EQ(t.row("forced").title, "T");
    // The feature discovery prompt named the feature from the catalogue.
    bool named = false;
    for (const auto& pr : model.prompts) named |= pr.find("name: Voice dictation") != std::string::npos;
    EXPECT_TRUE(named);
}

TEST_F(PipelineTest, ARowLeftClaimedByACrashIsWrittenOnceAfterRestart) {
    set_now(PIPELINE_DAY + 10 * PIPELINE_HOUR);
    t.put("n", "scheduled_rule", "processing", p.now() - 60, R"({"rule_id":"r"})");
    ASSERT_TRUE(process_due(p, model.agent()));
    EXPECT_EQ(t.row("n").status, "processing");  // the due list never takes it
    ASSERT_EQ(*t.db->write([](db::Connection& c) { return release_stale_claims(c); }), 1);
    model.replies = {std::string(R"({"send":true,"body":"your reminder: x"})"),
                     std::string(R"({"supported":true})")};
    ASSERT_TRUE(process_due(p, model.agent()));
    EXPECT_EQ(t.row("n").status, "ready");
    EXPECT_EQ(t.row("n").body, "your reminder: x");
    ASSERT_TRUE(process_due(p, model.agent()));
    EXPECT_EQ(model.prompts.size(), 2u);
}

TEST_F(PipelineTest, ContextualNudgeFollowsTheForegroundWithinItsBudget) {
    set_now(PIPELINE_DAY + 10 * PIPELINE_HOUR);
    const std::int64_t now = p.now();
    t.exec("INSERT INTO snapshots (snapshot_id, captured_at, last_seen_at, app, window_title, content) "
           "VALUES ('s', 1, 1, 'a', 'w', 'c')");
    auto event = [&](const char* app, const char* domain, std::int64_t seen, double dur) {
        t.exec(std::string("INSERT INTO activity_events (snapshot_id, app, window_title, domain, started_at, "
                           "last_seen_at, duration_s) VALUES ('s', '") + app + "', 'w', " + domain + ", " +
               std::to_string(seen - 100) + ", " + std::to_string(seen) + ", " + std::to_string(dur) + ")");
    };
    event("Outlook (new)", "NULL", now - 91, 300);  // seen too long ago
    event("Slack", "'   '", now - 10, 44.9);         // too short
    ASSERT_TRUE(schedule_contextual_nudge(p));
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM nudges"), 0);
    event("Microsoft Teams", "NULL", now - 20, 60);
    ASSERT_TRUE(schedule_contextual_nudge(p));
    EXPECT_EQ(t.text("SELECT dedupe_key FROM nudges"), "contextual_nudge:2027-01-15:microsoft-teams");
    auto meta = nlohmann::json::parse(t.text("SELECT meta_json FROM nudges"));
    EXPECT_EQ(meta["app"], "Microsoft Teams");
    EXPECT_EQ(meta["domain"], nullptr);
    // One counted proactive nudge today: no second one.
    event("Mail", "NULL", now - 5, 60);
    ASSERT_TRUE(schedule_contextual_nudge(p));
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM nudges"), 1);

    ActivityEvent e;
    e.app = "Slack";
    e.domain = "  ";
    EXPECT_EQ(subject_slug(e), "slack");
    e.app = "Outlook (new)";
    e.domain.reset();
    EXPECT_EQ(subject_slug(e), "outlook-new");
    e.app = "***";
    EXPECT_EQ(subject_slug(e), "unknown");
}

TEST_F(PipelineTest, ReferralReleaseAndDiscoverySteps) {
    set_now(PIPELINE_DAY + 10 * PIPELINE_HOUR);
    t.exec("INSERT INTO inline_rewrite_uses (app, domain, first_used_at, last_used_at, use_count) "
           "VALUES ('code', '', 1, 1, 99)");
    ASSERT_TRUE(schedule_referral_invite_nudge(p));
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM nudges"), 0);
    t.exec("UPDATE inline_rewrite_uses SET use_count = 100");
    ASSERT_TRUE(schedule_referral_invite_nudge(p));
    ASSERT_TRUE(schedule_referral_invite_nudge(p));
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM nudges WHERE dedupe_key = 'referral_invite:asked'"), 1);
    EXPECT_EQ(t.text("SELECT meta_json FROM nudges"), R"({"rewrite_count_at_ask":100})");

    ASSERT_TRUE(schedule_feature_release_nudges(p));  // a fresh install records its version
    EXPECT_EQ(t.text("SELECT value FROM meta WHERE key = 'feature_last_version'"), "0.1.69");
    t.exec("UPDATE meta SET value = '0.1.1' WHERE key = 'feature_last_version'");
    ASSERT_TRUE(schedule_feature_release_nudges(p));  // no release notes in the catalogue
    EXPECT_EQ(t.text("SELECT value FROM meta WHERE key = 'feature_last_version'"), "0.1.69");
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM nudges WHERE kind = 'feature_release'"), 0);

    // Feature discovery waits three days from its first look.
    ASSERT_TRUE(schedule_feature_discovery_nudge(p));
    EXPECT_EQ(t.text("SELECT value FROM meta WHERE key = 'feature_intro_since'"), std::to_string(p.now()));
    set_now(p.now() + 259200);
    t.exec("INSERT INTO chat_turns (role, content, created_at) VALUES ('user', 'hi', 1)");
    ASSERT_TRUE(schedule_feature_discovery_nudge(p));
    // Chatted, rewrote more than edited: edit mode is offered first.
    EXPECT_NE(t.text("SELECT meta_json FROM nudges WHERE kind = 'feature_discovery'").find("edit-mode-tutorial"),
              std::string::npos);
}

TEST_F(PipelineTest, TourStepsAreOfferedOnePerDay) {
    auto readiness = [&](std::int64_t now) {
        return *t.db->read([&](db::Connection& c) { return tour_step_readiness(c, now); });
    };
    EXPECT_EQ(readiness(PIPELINE_DAY).reason, "not_armed");
    t.exec("INSERT INTO meta (key, value) VALUES ('feature_tour_since', 'abc')");
    EXPECT_EQ(readiness(PIPELINE_DAY).reason, "not_armed");
    t.exec("UPDATE meta SET value = '" + std::to_string(PIPELINE_DAY + 9 * PIPELINE_HOUR) + "' WHERE key = 'feature_tour_since'");
    auto r = readiness(PIPELINE_DAY + 9 * PIPELINE_HOUR + 1800);
    ASSERT_TRUE(r.due());
    EXPECT_EQ(std::string(r.step->id), "write-anywhere");
    EXPECT_EQ(r.at, PIPELINE_DAY + 11 * PIPELINE_HOUR);
    EXPECT_EQ(readiness(PIPELINE_DAY + 21 * PIPELINE_HOUR).reason, "past_evening_cutoff");
    set_now(PIPELINE_DAY + 10 * PIPELINE_HOUR);
    ASSERT_TRUE(schedule_feature_tour_step(p));
    auto meta = nlohmann::json::parse(t.text("SELECT meta_json FROM nudges WHERE kind = 'feature_tour'"));
    EXPECT_EQ(meta, nlohmann::json::parse(R"({"cta_label":"Try it now","feature_slug":"inline-rewrite-tutorial",)"
                                          R"("page":"rewrite","tour_day":1,"tour_step":"write-anywhere"})"));
    EXPECT_EQ(t.text("SELECT deep_link FROM nudges"), "dashboard/rewrite");
    EXPECT_EQ(readiness(PIPELINE_DAY + 12 * PIPELINE_HOUR).reason, "not_due_yet");  // edit mode falls due on day 3
    // Skipped: offered again the next day before any later step.
    t.exec("UPDATE nudges SET status = 'skipped'");
    r = readiness(PIPELINE_DAY + 24 * PIPELINE_HOUR + 8 * PIPELINE_HOUR);
    ASSERT_TRUE(r.due());
    EXPECT_EQ(std::string(r.step->id), "write-anywhere");
    EXPECT_EQ(r.at, PIPELINE_DAY + 24 * PIPELINE_HOUR + 10 * PIPELINE_HOUR + 1800);

    auto state = *t.db->read([&](db::Connection& c) { return feature_tour_state(c, PIPELINE_DAY + 12 * PIPELINE_HOUR); });
    EXPECT_EQ(state["armed_at"], PIPELINE_DAY + 9 * PIPELINE_HOUR);
    EXPECT_EQ(state["complete"], false);
    EXPECT_EQ(state["steps"][0]["status"], "next");
    EXPECT_EQ(state["steps"][1]["status"], "upcoming");
    EXPECT_EQ(state["steps"][1]["due_at"], PIPELINE_DAY + 2 * 24 * PIPELINE_HOUR + 10 * PIPELINE_HOUR + 1800);
    auto armed = *t.db->write([&](db::Connection& c) { return arm_feature_tour(c, PIPELINE_DAY + 99); });
    EXPECT_FALSE(armed.newly_armed);
    EXPECT_EQ(armed.armed_at, PIPELINE_DAY + 9 * PIPELINE_HOUR);
}

TEST(ScheduledRules, DueTestsAndKeys) {
    ZoneGuard utc("UTC");
    auto rule = [](const char* kind, std::int64_t hour = 9, std::int64_t minute = 0) {
        proactivity::ProactiveRule r;
        r.rule_id = "r";
        r.schedule_kind = kind;
        r.hour = hour;
        r.minute = minute;
        return r;
    };
    using proactivity::rule_is_due;
    const std::int64_t fri9 = PIPELINE_DAY + 9 * PIPELINE_HOUR;
    EXPECT_FALSE(rule_is_due(rule("daily"), fri9 - 1));
    EXPECT_TRUE(rule_is_due(rule("daily"), fri9));
    auto fired = rule("daily");
    fired.last_fired_at = fri9;
    EXPECT_FALSE(rule_is_due(fired, fri9 + 5 * PIPELINE_HOUR));
    EXPECT_TRUE(rule_is_due(fired, fri9 + 24 * PIPELINE_HOUR));
    EXPECT_TRUE(rule_is_due(rule("monthly"), fri9));  // unknown kinds behave as daily
    EXPECT_TRUE(rule_is_due(rule("daily", 25, 75), PIPELINE_DAY + 23 * PIPELINE_HOUR + 59 * 60));
    EXPECT_FALSE(rule_is_due(rule("daily", -1), fri9));
    EXPECT_FALSE(rule_is_due(rule("weekdays"), fri9 + 24 * PIPELINE_HOUR));  // Saturday
    auto weekly = rule("weekly");
    weekly.days_of_week = " [ 1 , 5 ] ";
    EXPECT_TRUE(rule_is_due(weekly, fri9));
    EXPECT_FALSE(rule_is_due(weekly, fri9 + 48 * PIPELINE_HOUR));  // Sunday
    EXPECT_TRUE(rule_is_due(weekly, MONDAY + 9 * PIPELINE_HOUR));
    for (const char* bad : {"", "1,5", "[8,9]", "[-1]", "[1.5]"}) {
        weekly.days_of_week = bad;
        EXPECT_FALSE(rule_is_due(weekly, fri9)) << bad;
    }
    auto once = rule("once");
    EXPECT_FALSE(rule_is_due(once, fri9));
    once.fire_at = fri9;
    EXPECT_TRUE(rule_is_due(once, fri9));
    once.last_fired_at = fri9;
    EXPECT_FALSE(rule_is_due(once, fri9 + 1));
    auto every = rule("interval");
    every.interval_minutes = 0;
    EXPECT_TRUE(rule_is_due(every, fri9));
    every.last_fired_at = fri9;
    EXPECT_FALSE(rule_is_due(every, fri9 + 59));
    EXPECT_TRUE(rule_is_due(every, fri9 + 60));
    EXPECT_EQ(proactivity::rule_dedupe_key(rule("once"), fri9), "rule:r");
    every.interval_minutes = 30;
    EXPECT_EQ(proactivity::rule_dedupe_key(every, fri9), "rule:r:interval:" + std::to_string(fri9 / 1800));
    EXPECT_EQ(proactivity::rule_dedupe_key(rule("weekly"), fri9), "rule:r:2027-01-15");
    // Days the daemon missed entirely are counted (and said), not made up.
    auto missed = rule("weekdays");
    missed.last_fired_at = MONDAY - 4 * 24 * PIPELINE_HOUR + 9 * PIPELINE_HOUR;  // Thursday
    EXPECT_EQ(proactivity::missed_days(missed, MONDAY + 9 * PIPELINE_HOUR), 1);  // Friday only
}

}  // namespace
}  // namespace tarnwick::nudges
