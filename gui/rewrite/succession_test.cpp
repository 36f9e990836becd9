// The series of rewrites of one field: continuing and ending it, what the
// next rewrite sees of earlier attempts, the corrections of the last hour,
// and the spool file that mirrors it all.
#include "gui/rewrite/succession.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::rewrite {
namespace {

using namespace std::chrono_literals;

struct Clock {
    std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point() + 1000h;
    std::int64_t unix = 1767225600;
    SuccessionClock fns() {
        return {[this] { return mono; }, [this] { return unix; }};
    }
    void pass(std::chrono::seconds s) {
        mono += s;
        unix += s.count();
    }
};

client::FocusedField field(std::string context) {
    client::FocusedField f;
    f.app = "Firefox";
    f.url = "https://www.mail.example.com/compose?x=1";
    f.field_label = "Message body";
    f.window_title = "Reply to Bo";
    f.local_context = std::move(context);
    return f;
}

PersistedAttempt attempt(std::string output, std::optional<std::string> instruction = std::nullopt,
                         std::int64_t delivered_at = 0) {
    PersistedAttempt a;
    a.input = "draft of " + output;
    a.output = std::move(output);
    a.edit_instruction = std::move(instruction);
    a.delivered_at = delivered_at;
    return a;
}

struct Fixture {
    tarnwick::testing::TempDir dir;
    Clock clock;
    Workers workers{"succession-test"};
    Successions s{dir.path(), workers, clock.fns(), std::chrono::hours(1)};
    std::optional<PersistedSuccession> spool() const {
        s.wait_spool_written();
        auto text = try_read_file(s.spool_path());
        if (!text) return std::nullopt;
        auto r = decode_succession(*text);
        return r ? std::optional(*r) : std::nullopt;
    }
};

TEST(Succession, ContinuesWithinThreeMinutesAndRemembersFinishedSeries) {
    Fixture f;
    const auto a = field("Bo: can we move the call?");
    const auto b = field("Cy: lunch tomorrow?");
    EXPECT_TRUE(f.s.prior_attempts_for_field(a, "").empty());
    EXPECT_FALSE(f.s.record_attempt(a, attempt("  \n "), std::nullopt));  // blank output: dropped
    EXPECT_FALSE(f.s.open_series());

    const auto key = f.s.record_attempt(a, attempt("one"), std::string(" bo-lind "));
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, "1:1767225600");
    f.clock.pass(179s);
    ASSERT_EQ(f.s.prior_attempts_for_field(a, "one").size(), 1u);
    EXPECT_TRUE(f.s.record_attempt(a, attempt("two"), std::nullopt));
    auto open = f.s.open_series();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->attempts.size(), 2u);
    EXPECT_EQ(open->partner_slug, "bo-lind");
    EXPECT_EQ(open->rule_label, "Firefox — Message body");
    EXPECT_EQ(open->surface, "mail.example.com");
    EXPECT_EQ(open->context, "App: Firefox\nWebsite: mail.example.com\nWindow title: Reply to Bo\nField: Message "
                             "body\nRecent on-screen conversation (most recent last):\nBo: can we move the call?");
    auto spooled = f.spool();
    ASSERT_TRUE(spooled);
    EXPECT_EQ(spooled->attempts.size(), 2u);

    // 180 seconds later the series ends but its attempts are still shown.
    f.clock.pass(180s);
    auto prior = f.s.prior_attempts_for_field(a, "two");
    ASSERT_EQ(prior.size(), 2u);
    EXPECT_EQ(prior[1].output, "two");
    EXPECT_FALSE(f.s.open_series());
    f.s.wait_spool_written();
    EXPECT_FALSE(std::filesystem::exists(f.s.spool_path()));  // no corrections to carry
    // What the chat's look at the latest rewrite reads: the finished series.
    auto finished = f.s.finished_series();
    ASSERT_EQ(finished.size(), 1u);
    ASSERT_EQ(finished[0].attempts.size(), 2u);
    EXPECT_EQ(finished[0].attempts[1].output, "two");
    EXPECT_FALSE(f.s.active_series());

    // Another field ends an open series at once; the new one gets id 2.
    EXPECT_EQ(f.s.record_attempt(a, attempt("three"), std::nullopt)->substr(0, 2), "2:");
    EXPECT_TRUE(f.s.prior_attempts_for_field(b, "three").empty());
    EXPECT_FALSE(f.s.open_series());
    // Two finished series of field a: only the older one's attempts, plus none open.
    prior = f.s.prior_attempts_for_field(a, "two");
    ASSERT_EQ(prior.size(), 2u);
    EXPECT_EQ(prior[0].output, "one");
    // After 15 minutes nothing is remembered.
    f.clock.pass(900s);
    EXPECT_TRUE(f.s.prior_attempts_for_field(a, "two").empty());

    // The fifth attempt pushes out the first; a stored series plus an open one give the last four.
    for (const char* o : {"1", "2", "3", "4", "5"}) ASSERT_TRUE(f.s.record_attempt(a, attempt(o), std::nullopt));
    EXPECT_EQ(f.s.open_series()->attempts.front().output, "2");
    auto active = f.s.active_series();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->attempts.back().output, "5");
}

// The spool lies on disk until the next start after a crash: it holds every
// text only as the store would, secrets masked, while the series in memory
// keeps what was written.
TEST(Succession, SpoolHoldsNoSecretInTheClear) {
    Fixture f;
    const auto a = field("Bo: what is the wifi password?\nMe: the wifi password: Tr0ub4dor&3x");
    PersistedAttempt t = attempt("Here it is, password: Tr0ub4dor&3x");
    t.input = "tell Bo password=Tr0ub4dor&3x";
    t.edit_instruction = "add the token ghp_0123456789abcdefghijklmnopqrstuvwxyzAB";
    ASSERT_TRUE(f.s.record_attempt(a, t, std::nullopt));
    f.s.wait_spool_written();
    const auto text = try_read_file(f.s.spool_path());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("Tr0ub4dor"), std::string::npos) << *text;
    EXPECT_EQ(text->find("ghp_0123"), std::string::npos) << *text;
    auto spooled = f.spool();
    ASSERT_TRUE(spooled);
    ASSERT_EQ(spooled->attempts.size(), 1u);
    EXPECT_EQ(spooled->attempts[0].output, "Here it is, password: [redacted]");
    EXPECT_EQ(spooled->attempts[0].input, "tell Bo password=[redacted]");
    EXPECT_EQ(spooled->attempts[0].edit_instruction, "add the token [redacted secret]");
    EXPECT_NE(spooled->context.find("the wifi password: [redacted]"), std::string::npos) << spooled->context;
    // What the program works with stays as written.
    EXPECT_EQ(f.s.open_series()->attempts[0].output, "Here it is, password: Tr0ub4dor&3x");
    // The series ends; the spool then carries the correction, masked too.
    f.clock.pass(180s);
    EXPECT_EQ(f.s.prior_attempts_for_field(a, "Here it is, password: Tr0ub4dor&3x").size(), 1u);
    auto carrier = f.spool();
    ASSERT_TRUE(carrier);
    ASSERT_EQ(carrier->recent_corrections.size(), 1u);
    EXPECT_EQ(carrier->recent_corrections[0].instruction, "add the token [redacted secret]");
    EXPECT_EQ(try_read_file(f.s.spool_path())->find("ghp_0123"), std::string::npos);
    EXPECT_EQ(f.s.corrections()[0].instruction, "add the token ghp_0123456789abcdefghijklmnopqrstuvwxyzAB");
}

TEST(Succession, ASeriesBelongsToOneFieldAndOneText) {
    Fixture f;
    client::FocusedField doc;
    doc.app = "gedit";
    doc.role = "TextArea";
    doc.window_title = "Untitled Document 1 - gedit";
    const std::string first = "Hi team, the launch moved to Friday because the venue is booked on Thursday.";
    ASSERT_TRUE(f.s.record_attempt(doc, attempt(first), std::nullopt));
    f.clock.pass(30s);
    // The same text again, or edited by hand, or with more text around it:
    // a re-run of the series.
    for (const std::string& now : {first, std::string("Hi team, the launch moved to Friday, as the venue is taken on "
                                                      "Thursday."),
                                   "Dear all,\n\n" + first + "\n\nBest, Ana"})
        EXPECT_EQ(f.s.prior_attempts_for_field(doc, now).size(), 1u) << now;
    // A new document of the same program with the same title, minutes
    // later: its own text starts a series of its own.
    const std::string other = "Shopping: milk, eggs and bread for the weekend.";
    EXPECT_TRUE(f.s.prior_attempts_for_field(doc, other).empty());
    EXPECT_FALSE(f.s.open_series());
    auto key = f.s.record_attempt(doc, attempt("Shopping: milk, eggs, bread."), std::nullopt);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->substr(0, 2), "2:");
    // Nor does the finished series of the first document come back for it.
    auto prior = f.s.prior_attempts_for_field(doc, "Shopping: milk, eggs, bread.");
    ASSERT_EQ(prior.size(), 1u);
    EXPECT_EQ(prior[0].output, "Shopping: milk, eggs, bread.");
    // An empty new document shares nothing with any of them.
    EXPECT_TRUE(f.s.prior_attempts_for_field(doc, "").empty());
    // Another field of the same window: a series of its own.
    auto search = doc;
    search.role = "SearchField";
    EXPECT_TRUE(f.s.prior_attempts_for_field(search, first).empty());
}

TEST(Succession, KeepsCorrectionsForAnHourAndShowsThem) {
    Fixture f;
    const auto a = field("Bo: can we move the call?");
    auto other = field("Cy: about the offsite");
    EXPECT_TRUE(f.s.record_attempt(a, attempt("x", "ok"), std::nullopt));  // two characters: not filed
    EXPECT_TRUE(f.s.corrections().empty());
    EXPECT_TRUE(f.s.record_attempt(a, attempt("x", " åäö "), std::nullopt));
    ASSERT_EQ(f.s.corrections().size(), 1u);
    EXPECT_EQ(f.s.corrections()[0].instruction, "åäö");
    EXPECT_EQ(f.s.corrections()[0].at, f.clock.unix);  // no delivery time: now

    EXPECT_TRUE(f.s.record_attempt(other, attempt("y", "answer in Swedish\nplease\n"), std::nullopt));
    EXPECT_TRUE(f.s.record_attempt(other, attempt("y", "include the link https://x.example"), std::nullopt));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.s.record_attempt(a, attempt("z", "Shorter"), std::nullopt));

    const std::string block = f.s.corrections_block(a, std::nullopt, f.clock.unix);
    EXPECT_TRUE(block.starts_with("## Corrections the user gave in the last hour on this site or app\n"));
    EXPECT_NE(block.find("Some were given on other messages here"), std::string::npos);
    EXPECT_NE(block.find("- \"answer in Swedish please\"\n"), std::string::npos);
    EXPECT_EQ(block.find("https://x.example"), std::string::npos);  // content of another message
    EXPECT_EQ(block.find("- \"Shorter\""), block.rfind("- \"Shorter\""));  // shown once
    EXPECT_NE(block.find("  Original message being corrected:\n  > draft of z\n"), std::string::npos);

    // A long original message is quoted to 2,000 characters.
    auto long_attempt = attempt(std::string(2500, 'q'), "tighter");
    EXPECT_TRUE(f.s.record_attempt(a, long_attempt, std::nullopt));
    EXPECT_NE(f.s.corrections_block(a, std::nullopt, f.clock.unix).find("  > [Original message truncated]\n"),
              std::string::npos);

    // After an hour they are no longer shown, and the series' end leaves a
    // carrier spool only while some are younger than an hour.
    f.clock.pass(200s);
    EXPECT_TRUE(f.s.prior_attempts_for_field(a, std::string(2500, 'q')).size() > 0);
    auto carrier = f.spool();
    ASSERT_TRUE(carrier);
    EXPECT_EQ(carrier->id, 0u);
    EXPECT_TRUE(carrier->attempts.empty());
    EXPECT_FALSE(carrier->recent_corrections.empty());
    f.clock.pass(3600s);
    EXPECT_EQ(f.s.corrections_block(a, std::nullopt, f.clock.unix), "");

    // 65 corrections keep the newest 64.
    for (int i = 0; i < 65; ++i)
        ASSERT_TRUE(f.s.record_attempt(a, attempt("w", "rule number " + std::to_string(i)), std::nullopt));
    const auto kept = f.s.corrections();
    ASSERT_EQ(kept.size(), 64u);
    EXPECT_EQ(kept.front().instruction, "rule number 1");
}

// Delete all data: nothing of the rewrites stays in memory or in the spool,
// and the next rewrite of the same field starts a series of its own.
TEST(Succession, AResetLeavesNoSeriesCorrectionOrSpool) {
    Fixture f;
    const auto a = field("Bo: can we move the call?");
    const auto b = field("Cy: lunch tomorrow?");
    ASSERT_TRUE(f.s.record_attempt(b, attempt("finished", "make it warmer"), std::nullopt));
    ASSERT_TRUE(f.s.record_attempt(a, attempt("one", "shorter please"), std::nullopt));
    ASSERT_TRUE(f.s.record_attempt(a, attempt("two"), std::nullopt));
    ASSERT_TRUE(f.spool());
    ASSERT_EQ(f.s.finished_series().size(), 1u);

    f.s.reset();
    EXPECT_FALSE(f.s.open_series());
    EXPECT_FALSE(f.s.active_series());
    EXPECT_TRUE(f.s.finished_series().empty());
    EXPECT_TRUE(f.s.corrections().empty());
    EXPECT_FALSE(std::filesystem::exists(f.s.spool_path()));
    EXPECT_EQ(f.s.corrections_block(a, std::nullopt, f.clock.unix), "");
    EXPECT_TRUE(f.s.prior_attempts_for_field(a, "two").empty());
    EXPECT_TRUE(f.s.prior_attempts_for_field(b, "finished").empty());
    // A reset with nothing held is harmless.
    f.s.reset();
    EXPECT_FALSE(std::filesystem::exists(f.s.spool_path()));
}

TEST(Succession, LeavesNothingOfAnExcludedWindow) {
    Fixture f;
    auto secret = field("private conversation");
    secret.capture_excluded = true;
    EXPECT_FALSE(f.s.record_attempt(secret, attempt("text", "be brief"), std::string("bo")));
    EXPECT_FALSE(f.s.open_series());
    EXPECT_TRUE(f.s.corrections().empty());
    f.s.wait_spool_written();
    EXPECT_FALSE(std::filesystem::exists(f.s.spool_path()));
}

TEST(Succession, LatenciesAndLandedMethods) {
    client::PhaseTimer t;
    t.marks = {{"t0", 0ms}, {"request_built", 120ms}, {"first_token", 900ms}, {"finalize_done", 1500ms}};
    auto l = attempt_latencies(t);
    EXPECT_EQ(l.total, 1500);
    EXPECT_EQ(l.context, 120);
    EXPECT_EQ(l.model, 900);
    t.marks.push_back({"delivery_landed", 1400ms});
    EXPECT_EQ(attempt_latencies(t).total, 1400);
    t.marks.erase(t.marks.begin());
    l = attempt_latencies(t);
    EXPECT_FALSE(l.total || l.context || l.model);

    EXPECT_FALSE(method_landed("noop"));
    EXPECT_FALSE(method_landed("final_empty"));
    EXPECT_TRUE(method_landed("NOOP"));
    EXPECT_TRUE(method_landed(""));
}

}  // namespace
}  // namespace tarnwick::gui::rewrite
