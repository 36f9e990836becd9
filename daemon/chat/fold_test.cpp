#include "daemon/chat/fold.h"

#include <thread>

#include <gtest/gtest.h>

#include <date/date.h>
#include <date/tz.h>

#include "core/privacy/redact.h"
#include "daemon/db/activity.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::chat_fold {
namespace {

using db::testing::count;
using db::testing::exec;
using db::testing::strings;

std::string local(std::int64_t t, const char* fmt) {
    const auto local = date::current_zone()->to_local(date::sys_seconds{std::chrono::seconds{t}});
    return date::format(fmt, date::floor<std::chrono::minutes>(local));
}

ChatTurnRow turn(std::string role, std::string content, std::int64_t at, std::string origin = "chat") {
    ChatTurnRow r;
    r.role = std::move(role);
    r.content = std::move(content);
    r.created_at = at;
    r.origin = std::move(origin);
    return r;
}

TEST(ChatTranscript, KeysTitlesAddressesAndText) {
    EXPECT_EQ(sanitize_thread_id(" team chat "), "-team-chat-");
    EXPECT_EQ(sanitize_thread_id("team/chat"), "team-chat");
    EXPECT_EQ(sanitize_thread_id("a\u00e9~b.c_d"), "a-~b.c_d");
    EXPECT_EQ(sanitize_thread_id(""), "thread");
    EXPECT_EQ(sanitize_thread_id(std::string(130, 'x')).size(), 120u);

    const std::int64_t t = 1741338300;  // 2025-03-07 09:05 UTC
    ConversationGroup chat{"weekly-plan", "chat", {turn("user", "can you check the flight?", t),
                                                   turn("Assistant", "It leaves at 14:20.", t + 60),
                                                   turn("system", "note", t + 61)}};
    const auto c = build_transcript(chat);
    EXPECT_EQ(c.title, "Chat \u2014 " + local(t, "%Y-%m-%d"));
    EXPECT_EQ(c.url, "tarnwick://chat/weekly-plan");
    EXPECT_EQ(c.text, "Tarnwick chat conversation \u2014 " + local(t, "%Y-%m-%d") + "\n[" + local(t, "%H:%M") +
                          "] User: can you check the flight?\n[" + local(t + 60, "%H:%M") +
                          "] Tarnwick: It leaves at 14:20.\n[" + local(t + 61, "%H:%M") + "] system: note\n");

    struct Case {
        std::string key, origin, title, url;
    };
    const std::string d = local(t, "%Y-%m-%d");
    for (const auto& k : std::vector<Case>{
             {"nudge-7", "nudge", "Tarnwick nudge \u2014 " + d, "tarnwick://nudge/nudge-7"},
             {"inline-mail-42", "inline", "Inline session \u2014 mail", "tarnwick://inline/inline-mail-42"},
             {"inline-notes-beta", "inline", "Inline session \u2014 notes-beta", "tarnwick://inline/inline-notes-beta"},
             {"inline-42", "inline", "Inline session \u2014 42", "tarnwick://inline/inline-42"},
             {"import-chatgpt-6651ab--Trip-to-Lisbon", "import", "Imported \u2014 ChatGPT \u2014 Trip to Lisbon",
              "tarnwick://import/chatgpt/6651ab--Trip-to-Lisbon"},
             {"notes", "import", "Imported \u2014 import \u2014 " + d, "tarnwick://import/import/notes"},
             {"import-claude-x--", "import", "Imported \u2014 Claude \u2014 " + d, "tarnwick://import/claude/x--"},
             {"untitled-5", "voice", "Chat \u2014 " + d, "tarnwick://chat/untitled-5"},
         }) {
        const auto tr = build_transcript({k.key, k.origin, {turn("user", "x", t, k.origin)}});
        EXPECT_EQ(tr.title, k.title) << k.key;
        EXPECT_EQ(tr.url, k.url) << k.key;
    }
    EXPECT_EQ(build_transcript({"n", "import", {turn("user", "x", t)}}).text.substr(0, 27), "Imported import conversatio");
    EXPECT_EQ(build_transcript({"n", "nudge", {turn("user", "x", t)}}).text.substr(0, 34), "Tarnwick proactive message. Assist");
}

TEST(ActivityExcerpt, TailsAndFocusedValues) {
    std::string big(4996, 'a');
    big = "    " + big;  // 5000 characters; the tail starts inside the a's
    EXPECT_EQ(db::tail_excerpt(big), "\u2026" + std::string(3400, 'a'));
    EXPECT_EQ(db::tail_excerpt(std::string(3400, 'b')), std::string(3400, 'b'));
    std::string spaced = std::string(1600, 'x') + std::string(10, ' ') + std::string(3390, 'y');
    EXPECT_EQ(db::tail_excerpt(spaced), "\u2026" + std::string(3390, 'y'));

    db::ActivityEventInput in;
    in.content = "content";
    in.alt_text = "alt";
    in.focused_role = "Edit";
    in.focused_value = "  " + std::string(39, 'v') + "  ";
    EXPECT_EQ(db::focused_input_text(in), "alt");
    in.focused_value = std::string(40, 'v');
    EXPECT_EQ(db::focused_input_text(in), std::string(40, 'v'));
    in.focused_role = "TextArea";
    EXPECT_EQ(db::focused_input_text(in), std::string(40, 'v'));
    in.focused_role = "button";
    in.alt_text.reset();
    EXPECT_EQ(db::focused_input_text(in), "content");
}

class Fold : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = db::open_database(dir_.path());
        ASSERT_TRUE(d.has_value());
        db_ = *d;
    }
    void add(std::optional<std::string> thread, std::string role, std::string content, std::int64_t at,
             std::string origin = "chat") {
        db_->write([&](db::Connection& c) -> Result<void> {
            auto st = TW_TRY(c.prepare(
                "INSERT INTO chat_turns(thread_id, role, content, created_at, origin) VALUES (?1,?2,?3,?4,?5)"));
            TW_TRY(st.bind_all(thread, role, content, at, origin));
            TW_TRY(st.run());
            return {};
        });
    }
    FoldOutcome pending(std::int64_t now, std::uint64_t cap = 2000) {
        auto r = fold_pending(*db_, redactor_, now, cap);
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r ? *r : FoldOutcome{};
    }
    std::int64_t q(const std::string& sql) {
        return *db_->read([&](db::Connection& c) { return c.query_int(sql); });
    }
    std::vector<std::string> texts(const std::string& sql) {
        return db_->read([&](db::Connection& c) { return strings(c, sql); });
    }
    db::testing::TempDir dir_;
    std::shared_ptr<db::Db> db_;
    redact::Redactor redactor_ = redact::Redactor::create(true);
};

TEST_F(Fold, SettledConversationsBecomeTranscriptsWithTheirVisit) {
    const std::int64_t t = 1741338300;
    add("A", "user", "plan the week", t);
    add("A", "assistant", "Monday: report", t + 10);
    EXPECT_EQ(pending(t + 70).snapshots.size(), 0u) << "a minute old: not settled";
    const auto out = pending(t + 10 + 900);
    ASSERT_EQ(out.snapshots.size(), 1u);
    EXPECT_EQ(out.turns, 2u);
    EXPECT_TRUE(out.snapshots[0].is_new);
    EXPECT_EQ(q("SELECT COUNT(*) FROM chat_turns WHERE folded = 0"), 0);
    EXPECT_EQ(texts("SELECT app || '|' || domain || '|' || url || '|' || captured_at || '|' || last_seen_at || '|' || "
                    "duration_s || '|' || schema_v || '|' || snapshot_id FROM snapshots"),
              std::vector<std::string>{"tarnwick|tarnwick|tarnwick://chat/A|" + std::to_string(t) + "|" +
                                       std::to_string(t + 10) + "|0.0|62|" + out.snapshots[0].snapshot_id});
    EXPECT_EQ(out.snapshots[0].snapshot_id.size(), 64u);
    EXPECT_EQ(texts("SELECT started_at || '|' || last_seen_at || '|' || duration_s FROM activity_events"),
              std::vector<std::string>{std::to_string(t) + "|" + std::to_string(t + 10) + "|10.0"});
    EXPECT_EQ(pending(t + 2000).snapshots.size(), 0u) << "written only once";
}

// A writer of many turns folds them itself: while it holds the fold, a
// pass on another thread waits, so it cannot take the writer's turns first.
TEST_F(Fold, AHolderFoldsItsOwnTurnsWhileAnotherPassWaits) {
    const std::int64_t t = 1741338300;
    FoldOutcome rival;
    std::thread other;
    FoldOutcome own;
    {
        const auto held = hold();
        add("import-chatgpt-c1", "user", "where is the museum", t, "import");
        add("import-chatgpt-c1", "assistant", "in the harbour", t + 5, "import");
        other = std::thread([&] { rival = pending(t + 5000); });
        own = pending(t + 5000);
    }
    other.join();
    EXPECT_EQ(own.snapshots.size(), 1u);
    EXPECT_EQ(own.turns, 2u);
    EXPECT_TRUE(rival.snapshots.empty());
    EXPECT_EQ(rival.turns, 0u);
}

TEST_F(Fold, NewerChatsNudgesAndThreadlessGroups) {
    const std::int64_t t = 1741338300;
    add("A", "user", "a", t);
    add("B", "user", "b", t + 300);
    add("nudge-1", "assistant", "Take a break", t + 355, "nudge");
    add(std::nullopt, "user", "one", t + 1000, "inline");
    add(std::nullopt, "user", "two", t + 1900, "inline");
    add(std::nullopt, "user", "three", t + 2801, "inline");
    const auto out = pending(t + 360);
    // A is over (B is newer), the nudge folds at once; B and the inline
    // turns wait.
    EXPECT_EQ(texts("SELECT url FROM snapshots ORDER BY url"),
              (std::vector<std::string>{"tarnwick://chat/A", "tarnwick://nudge/nudge-1"}));
    EXPECT_EQ(q("SELECT COUNT(*) FROM activity_events"), 1) << "only the chat gets a visit";
    pending(t + 2801 + 900);
    EXPECT_EQ(texts("SELECT url FROM snapshots WHERE url LIKE 'tarnwick://inline/%' ORDER BY url"),
              (std::vector<std::string>{"tarnwick://inline/untitled-" + std::to_string(t + 1000),
                                        "tarnwick://inline/untitled-" + std::to_string(t + 2801)}));
}

TEST_F(Fold, FlushFoldsAThreadOnceTheAssistantAnsweredAndRedacts) {
    const std::int64_t t = 1741338300;
    add(" team chat ", "user", "my card is 4111 1111 1111 1111", t);
    auto r = fold_thread(*db_, redactor_, t + 5, 2000, "team/chat");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->snapshots.size(), 0u) << "the user spoke last";
    add("team/chat", "assistant", "noted", t + 6);
    r = fold_thread(*db_, redactor_, t + 7, 2000, "team/chat");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->snapshots.size(), 1u);
    EXPECT_EQ(r->turns, 2u);
    const auto content = texts("SELECT content FROM snapshots");
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0].find("4111 1111"), std::string::npos);
    EXPECT_NE(content[0].find("[redacted"), std::string::npos);
    EXPECT_EQ(texts("SELECT url FROM snapshots"), std::vector<std::string>{"tarnwick://chat/team-chat"});
    auto blank = fold_thread(*db_, redactor_, t, 2000, "  ");
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error().message(), "thread_id must be non-empty");
}

TEST_F(Fold, RetentionBatchLimitAndTheActivityCap) {
    const std::int64_t now = 1741338300;
    add("old", "user", "gone", now - 2'592'001);
    db_->write([](db::Connection& c) {
        exec(c, "UPDATE chat_turns SET folded = 1");
        return 0;
    });
    const auto out = pending(now);
    EXPECT_EQ(out.pruned, 1u);
    EXPECT_EQ(q("SELECT COUNT(*) FROM chat_turns"), 0);

    for (int i = 0; i < 2500; ++i) add("big", i % 2 ? "assistant" : "user", "turn " + std::to_string(i), now + i);
    const auto first = pending(now + 2500 + 900, 1);
    EXPECT_EQ(first.turns, 2000u);
    EXPECT_EQ(pending(now + 2500 + 900, 1).turns, 500u);
    EXPECT_EQ(q("SELECT COUNT(*) FROM snapshots WHERE url = 'tarnwick://chat/big'"), 2);
    EXPECT_EQ(q("SELECT COUNT(*) FROM activity_events"), 1) << "a cap of 1 keeps the newest row";
}

}  // namespace
}  // namespace tarnwick::chat_fold
