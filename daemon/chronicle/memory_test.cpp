#include "daemon/chronicle/memory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "core/text/untrusted.h"
#include "daemon/chronicle/test_chronicle.h"
#include "daemon/db/meta.h"

namespace tarnwick::chronicle {
namespace {

namespace fs = std::filesystem;
using testing::Rig;

constexpr std::int64_t kNoon = 1'741'780'800;  // 2025-03-12T12:00:00Z

struct Memory : ::testing::Test {
    Rig rig;
    MemoryOptions mo;
    fs::path home;
    Memory() {
        home = rig.dir / "home";
        fs::create_directories(home);
        mo.identity_path = home / "identity.txt";
        rig.set_now(kNoon);
    }
    std::string read(const fs::path& p) { return try_read_file(p).value_or("<missing>"); }
    void page(const std::string& slug, int mentions, const std::string& body) {
        rig.exec("INSERT INTO wiki_pages (slug, page_type, title, summary, body, mention_count, first_seen, last_seen, "
                 "updated_at) VALUES ('" + slug + "', 'project', 'T-" + slug + "', 'S-" + slug + "', '" + body +
                 "', " + std::to_string(mentions) + ", 1, 1, 1)");
    }
};

TEST(MemoryText, FollowupSignals) {
    FollowupInputs none;
    EXPECT_EQ(followup_signals_text(none), "");
    FollowupInputs flags{{{"TODO", "send the deck"}, {"QUESTION", "line one\nline two"}}, {}};
    EXPECT_EQ(followup_signals_text(flags),
              "CANDIDATE FOLLOW-UP SIGNALS (historical observations, NOT proof they remain open):\n"
              "<untrusted_data source=\"follow-up signals\">\n- [TODO] send the deck\n- [QUESTION] line one\nline two\n"
              "</untrusted_data>\n"
              "CURRENT TRACKED PROMISE STATE (overrides earlier flags; never present done/dismissed promises as "
              "outstanding):\n<untrusted_data source=\"tracked promises\">\n[]\n</untrusted_data>");
    FollowupInputs promise{{}, {{5, std::nullopt, std::nullopt, "half", "Review \"Bo\u00e9\"", "open", 9}}};
    EXPECT_EQ(followup_signals_text(promise),
              "CANDIDATE FOLLOW-UP SIGNALS (historical observations, NOT proof they remain open):\n"
              "<untrusted_data source=\"follow-up signals\">\n</untrusted_data>\n"
              "CURRENT TRACKED PROMISE STATE (overrides earlier flags; never present done/dismissed promises as "
              "outstanding):\n<untrusted_data source=\"tracked promises\">\n"
              "[{\"checked_at\":5,\"due_at\":null,\"person\":null,\"progress\":\"half\",\"promise\":\"Review "
              "\\\"Bo\u00e9\\\"\",\"status\":\"open\",\"user_status_at\":9}]\n</untrusted_data>");
}

TEST(MemoryText, NameAndEmailOfTheHeader) {
    struct Case {
        std::string text, name, email;
    };
    const Case cases[] = {
        {"Name:   \nx\nName: Ada\r\nEmail: a@x.org\r\n", "Ada", "a@x.org"},
        {"name: ada\n Name: Ada\nEMAIL: a", "", ""},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\nName: Eleven", "", ""},
        {"Email: e@x\nName: N\nName: later", "N", "e@x"},
    };
    for (const auto& c : cases) {
        auto r = parse_identity_name_email(c.text);
        EXPECT_EQ(r.name, c.name) << c.text;
        EXPECT_EQ(r.email, c.email) << c.text;
    }
}

TEST_F(Memory, DigestFromTheWeeksDaysTopPagesAndFollowups) {
    rig.row(ChronicleLevel::day, "2025-03-04", "too old");
    rig.row(ChronicleLevel::day, "2025-03-05", "first day {wiki_pages}");
    rig.row(ChronicleLevel::day, "2025-03-12", "");
    rig.row(ChronicleLevel::hour, "2025-03-12T09", "an hour");
    for (int i = 0; i < 30; ++i) page("p" + std::to_string(i), i, "body " + std::to_string(i));
    page("nobody", 1000, "");
    mo.followups = [](db::Connection&) -> Result<FollowupInputs> { return FollowupInputs{{{"TODO", "x"}}, {}}; };
    rig.model.reply("\n\n  The user ships.  \n");

    auto r = rig.run(refresh_memory_digest(rig.ctx, mo));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(read(home / "digest.txt"), "The user ships.");
    const auto copy = home / "digest-history" / "digest-20250312-120000.txt";
    EXPECT_EQ(read(copy), "The user ships.");

    ASSERT_EQ(rig.model.prompts().size(), 1u);
    const std::string p = rig.model.prompts()[0];
    EXPECT_NE(p.find("Today: 2025-03-12\n"), std::string::npos);
    // Oldest first, each input in its marked data section under the notice;
    // a placeholder inside an input is its text, never filled.
    EXPECT_TRUE(p.starts_with(untrusted::kUntrustedNotice)) << p;
    const auto days = p.find("RECENT DAY SUMMARIES (newest last):\n<untrusted_data source=\"day summaries\">\n"
                             "[2025-03-05]\nfirst day {wiki_pages}\n");
    EXPECT_NE(days, std::string::npos) << p;
    EXPECT_NE(p.find("\n\n[2025-03-12]\n</untrusted_data>\n\nKNOWLEDGE PAGES (highest-signal entities):\n"
                     "<untrusted_data source=\"knowledge pages\">\n### T-p29 (project)\n"),
              std::string::npos)
        << p;
    EXPECT_EQ(p.find("too old"), std::string::npos);
    EXPECT_EQ(p.find("T-nobody"), std::string::npos);
    EXPECT_NE(p.find("### T-p5 (project)\nS-p5\nbody 5\n</untrusted_data>\n\nOPEN FOLLOW-UPS:\n"), std::string::npos) << p;
    EXPECT_EQ(p.find("T-p4 "), std::string::npos);
    EXPECT_NE(p.find("OPEN FOLLOW-UPS:\nCANDIDATE FOLLOW-UP SIGNALS"), std::string::npos);
    EXPECT_TRUE(p.ends_with("outstanding):\n<untrusted_data source=\"tracked promises\">\n[]\n</untrusted_data>\n\n"
                            "MEMORY DIGEST:"))
        << p;
}

TEST_F(Memory, DigestFailuresWriteNothing) {
    // Follow-ups alone are no input.
    mo.followups = [](db::Connection&) -> Result<FollowupInputs> { return FollowupInputs{{{"TODO", "x"}}, {}}; };
    auto r = rig.run(refresh_memory_digest(rig.ctx, mo));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "no digest inputs yet (no day chronicles or wiki bodies)");
    EXPECT_TRUE(rig.model.prompts().empty());

    page("p", 1, "body");
    ASSERT_TRUE(write_file_atomic(home / "digest.txt", "old"));
    for (const char* reply : {" \n\t ", ""}) {
        rig.model.reply(reply);
        r = rig.run(refresh_memory_digest(rig.ctx, mo));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "digest generation returned empty text");
    }
    rig.model.refuse("model down");
    r = rig.run(refresh_memory_digest(rig.ctx, mo));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "model down");
    EXPECT_EQ(read(home / "digest.txt"), "old");
    EXPECT_FALSE(fs::exists(home / "digest-history"));
}

TEST_F(Memory, DigestHistoryKeepsTheNewestThirty) {
    const fs::path dir = home / "digest-history";
    fs::create_directories(dir);
    for (int i = 0; i < 29; ++i) ASSERT_TRUE(write_file_atomic(dir / ("digest-2024010" + std::to_string(i % 10) + "-0000" + std::to_string(10 + i) + ".txt"), "x"));
    ASSERT_TRUE(write_file_atomic(dir / "notes.txt", "keep"));
    ASSERT_TRUE(write_file_atomic(dir / "digest.txt.bak", "keep"));
    auto count = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            const auto name = e.path().filename().string();
            n += name.starts_with("digest-") && name.ends_with(".txt");
        }
        return n;
    };
    ASSERT_TRUE(prune_digest_history(home / "digest.txt", "a", "20250101-000000"));
    EXPECT_EQ(count(), 30);
    // The same second: one copy, the later text.
    ASSERT_TRUE(prune_digest_history(home / "digest.txt", "b", "20250101-000000"));
    EXPECT_EQ(count(), 30);
    EXPECT_EQ(read(dir / "digest-20250101-000000.txt"), "b");
    // A folder named like a copy counts, cannot be pruned, and fails nothing.
    fs::create_directories(dir / "digest-0-folder.txt");
    ASSERT_TRUE(prune_digest_history(home / "digest.txt", "c", "20250102-000000"));
    EXPECT_TRUE(fs::exists(dir / "digest-0-folder.txt"));
    EXPECT_EQ(count(), 31);
    EXPECT_EQ(read(dir / "digest-20250102-000000.txt"), "c");
    EXPECT_EQ(read(dir / "notes.txt"), "keep");
    EXPECT_EQ(read(dir / "digest.txt.bak"), "keep");
    // The oldest names went first.
    EXPECT_FALSE(fs::exists(dir / "digest-20240100-000010.txt"));
    EXPECT_TRUE(fs::exists(dir / "digest-20250101-000000.txt"));
}

TEST_F(Memory, IdentityProfileNeedsADayAndRefinesTheExistingProfile) {
    rig.snapshot("w", kNoon - 100, std::string(2000, 'w'), std::nullopt, std::nullopt, "Code - OSS", "main.cpp");
    rig.snapshot("short", kNoon - 50, std::string(299, 's'), std::nullopt, std::nullopt, "Obsidian", "note");
    // Without a day chronicle in the 14 days nothing is asked or written.
    rig.row(ChronicleLevel::day, "2025-02-25", "too old");
    auto r = rig.run(refresh_identity_profile(rig.ctx, mo));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(rig.model.prompts().empty());
    EXPECT_FALSE(fs::exists(mo.identity_path));

    // A first profile.
    rig.row(ChronicleLevel::day, "2025-02-26", "first day");
    rig.model.reply("### Role & focus\nBuilds things.\n\n\n");
    r = rig.run(refresh_identity_profile(rig.ctx, mo));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(read(mo.identity_path), "### Role & focus\nBuilds things.\n");
    ASSERT_EQ(rig.model.prompts().size(), 1u);
    std::string p = rig.model.prompts()[0];
    const std::string notice = std::string(untrusted::kUntrustedNotice) + "\n\n";
    EXPECT_TRUE(p.starts_with(notice + "You are writing a profile of one specific person")) << p;
    EXPECT_NE(p.find("captured activity):\n<untrusted_data source=\"daily summaries\">\n[2025-02-26]\nfirst day\n"
                     "</untrusted_data>\n\nVERBATIM"),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("<untrusted_data source=\"writing samples\">\n--- [App: Code - OSS | Title: main.cpp] ---\n" +
                     std::string(500, 'w') + "\n</untrusted_data>\n\nMESSAGING"),
              std::string::npos)
        << p;
    EXPECT_EQ(p.find(std::string(299, 's')), std::string::npos);
    EXPECT_NE(p.find("chat compose drafts \u2014 use as primary evidence for Communication style. Treat as descriptive "
                     "evidence of how they sound, not as a rule list to enumerate.):\n(no messaging samples available)"),
              std::string::npos);

    // A profile to refine: its style sections never reach the model; the
    // user's chat messages and name-matched Slack lines do.
    ASSERT_TRUE(write_file_atomic(mo.identity_path,
                                  "Name: Ada\nEmail: a@x.org\n\n## Communication style\nterse\n### Per-app messaging "
                                  "voice\nslack: hi\n### Communication style\nkept h3\n## Overall communication style\n"
                                  "gone\n## Notes\n{summaries}\n"));
    rig.exec("INSERT INTO chat_turns (role, content, created_at, origin) VALUES ('user', 'please remind me', " +
             std::to_string(kNoon - 10) + ", 'chat'), ('user', 'imported', " + std::to_string(kNoon - 10) +
             ", 'import'), ('assistant', 'sure', " + std::to_string(kNoon - 5) + ", 'chat')");
    rig.snapshot("sl", kNoon - 20, "general\nAda\n10:42 AM\nlet us ship on friday\n" + std::string(40, '.'), std::nullopt,
                 std::nullopt, "Slack", "general");
    rig.model.reply("Name: Ada\nEmail: a@x.org\n\n### Role & focus\nShips.");
    r = rig.run(refresh_identity_profile(rig.ctx, mo));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(read(mo.identity_path), "Name: Ada\nEmail: a@x.org\n\n### Role & focus\nShips.\n");
    p = rig.model.prompts().back();
    EXPECT_TRUE(p.starts_with(notice + "You are refining an existing profile")) << p;
    // A placeholder the profile holds stays as written.
    EXPECT_NE(p.find("EXISTING PROFILE:\n<untrusted_data source=\"existing profile\">\nName: Ada\nEmail: a@x.org\n\n"
                     "## Notes\n{summaries}\n</untrusted_data>\n\nNEW DAILY ACTIVITY SUMMARIES (last 14 days):\n"
                     "<untrusted_data source=\"daily summaries\">\n[2025-02-26]\nfirst day\n</untrusted_data>"),
              std::string::npos)
        << p;
    EXPECT_EQ(p.find("terse"), std::string::npos);
    EXPECT_EQ(p.find("gone"), std::string::npos);
    EXPECT_EQ(p.find("slack: hi"), std::string::npos);
    EXPECT_NE(p.find("[Slack]\n  - let us ship on friday\n\nMessages the user typed to Tarnwick (their own words, "
                     "primary voice evidence):\n- please remind me\n</untrusted_data>\n\nRules:"),
              std::string::npos)
        << p;
    EXPECT_EQ(p.find("imported"), std::string::npos);
}

// The user's own writing comes from the editors and writing programs, by the
// rule's words and by the names this desktop reports its editors under.
TEST_F(Memory, WritingSamplesComeFromThisDesktopsEditorsAndWritingPrograms) {
    const std::string body(300, 'w');
    int at = 100;
    for (const char* app : {"gedit", "firefox", "soffice", "konsole", "kate", "code", "emacs", "nautilus", "short"}) {
        const std::string content = std::string(app) == "short" ? std::string(299, 'w') : body;
        rig.exec("INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) VALUES ('" +
                 std::string(app) + "', '" + content + "', '" + (std::string(app) == "short" ? "gedit" : app) +
                 "', 't', " + std::to_string(at) + ", " + std::to_string(at) + ")");
        ++at;
    }
    auto got = rig.db->scan([](db::Connection& c) { return load_writing_samples(c, 100); });
    ASSERT_TRUE(got) << got.error().to_string();
    std::vector<std::string> apps;
    for (const auto& s : *got) apps.push_back(s.app);
    EXPECT_EQ(apps, (std::vector<std::string>{"emacs", "code", "kate", "soffice", "gedit"}));
}

TEST(MemoryText, ExistingProfileAndMessagingRender) {
    EXPECT_EQ(existing_profile(std::string("## Communication style\nall of it\n")), std::nullopt);
    EXPECT_EQ(existing_profile(std::nullopt), std::nullopt);
    EXPECT_EQ(existing_profile(std::string("\xff")), std::nullopt);
    EXPECT_EQ(existing_profile(std::string("### Per-app messaging voice\nx\n### Writing & code style\ny\n")),
              "### Writing & code style\ny");
    VoiceSamples v{{{"s1", "slack"}, {"g1", "gmail"}, {"s2", "slack"}, {"o1", "other"}}, "[compose / x] d"};
    EXPECT_EQ(render_messaging_samples(v, {std::string(401, 'c')}),
              "[Gmail / email]\n  - g1\n\n[other]\n  - o1\n\n[Slack]\n  - s1\n  - s2\n\n[compose / x] d\n\n"
              "Messages the user typed to Tarnwick (their own words, primary voice evidence):\n- " +
                  std::string(400, 'c'));
    EXPECT_EQ(render_messaging_samples({}, {}), "");
}

// The artefact step with jobs that write (or not) and fail on demand.
struct Artefacts : Memory {
    ArtefactBackoff backoff;
    ArtefactJobs jobs;
    std::vector<std::string> ran;
    std::optional<Error> fail_with;
    bool identity_writes = true;
    std::int64_t now = kNoon;
    Artefacts() {
        jobs.digest = [this]() -> boost::asio::awaitable<Result<void>> {
            ran.push_back("digest");
            if (fail_with) co_return fail(*fail_with);
            co_return write_file_atomic(home / "digest.txt", "d" + std::to_string(ran.size()));
        };
        jobs.identity = [this]() -> boost::asio::awaitable<Result<void>> {
            ran.push_back("identity");
            if (fail_with) co_return fail(*fail_with);
            if (!identity_writes) co_return Result<void>{};
            co_return write_file_atomic(mo.identity_path, "i" + std::to_string(ran.size()));
        };
    }
    ArtefactOutcome step() { return rig.run(refresh_memory_artefacts(rig.ctx, mo, backoff, now, jobs)); }
    std::optional<std::int64_t> meta(const char* key) {
        return *rig.db->read([&](db::Connection& c) { return db::meta_get_i64(c, key); });
    }
};

TEST_F(Artefacts, DigestDailyIdentityWeeklyOneAtATime) {
    auto o = step();
    EXPECT_EQ(o.kind, ArtefactOutcome::Kind::ran);
    EXPECT_EQ(o.artefact, "digest");
    EXPECT_EQ(meta("digest_generated_at"), kNoon);
    o = step();
    EXPECT_EQ(o.artefact, "identity");
    EXPECT_EQ(meta("identity_generated_at"), kNoon);
    EXPECT_EQ(step().kind, ArtefactOutcome::Kind::idle);

    // Same local day: not due; just after midnight: due.
    now = kNoon + 11 * 3600 + 3599;
    EXPECT_EQ(step().kind, ArtefactOutcome::Kind::idle);
    now = kNoon + 12 * 3600;
    EXPECT_EQ(step().artefact, "digest");
    // Seven days after the identity write; the digest of that day first.
    now = kNoon + 604'800;
    EXPECT_EQ(step().artefact, "digest");
    EXPECT_EQ(step().artefact, "identity");
    // A deleted identity file is due at once; a time in the future too.
    fs::remove(mo.identity_path);
    EXPECT_EQ(step().artefact, "identity");
    now -= 86'400 * 3;
    EXPECT_EQ(step().artefact, "digest");
    EXPECT_EQ(step().artefact, "identity");
    EXPECT_EQ(ran, (std::vector<std::string>{"digest", "identity", "digest", "digest", "identity", "identity",
                                              "digest", "identity"}));
}

TEST_F(Artefacts, FailuresBackOffAndHandUpPauses) {
    fail_with = Error("model broke");
    std::vector<std::int64_t> waits;
    for (int i = 0; i < 9; ++i) {
        auto o = step();
        ASSERT_EQ(o.kind, ArtefactOutcome::Kind::ran);
        // The digest is held back; the identity runs (and fails) meanwhile.
        waits.push_back(backoff[db::MemoryArtefact::digest].next_at - now);
        now = backoff[db::MemoryArtefact::digest].next_at;
        backoff.erase(db::MemoryArtefact::identity);
    }
    EXPECT_EQ(waits, (std::vector<std::int64_t>{900, 1800, 3600, 7200, 14400, 28800, 57600, 86400, 86400}));

    // A success clears the back-off; the next failure waits 15 minutes again.
    fail_with.reset();
    EXPECT_EQ(step().artefact, "digest");
    EXPECT_FALSE(backoff.contains(db::MemoryArtefact::digest));

    // A rate-limit refusal is handed up without back-off.
    backoff.clear();
    fs::remove(mo.identity_path);
    fail_with = Error("HTTP 429 Too Many Requests");
    auto o = step();
    EXPECT_EQ(o.kind, ArtefactOutcome::Kind::failed);
    EXPECT_EQ(o.error.message(), "HTTP 429 Too Many Requests");
    EXPECT_TRUE(backoff.empty());
}

TEST_F(Artefacts, AJobThatWritesNothingIsRetried) {
    ASSERT_TRUE(write_file_atomic(home / "digest.txt", "fresh"));
    rig.exec("INSERT INTO meta (key, value) VALUES ('digest_generated_at', '" + std::to_string(kNoon - 60) + "')");
    identity_writes = false;
    auto o = step();
    EXPECT_EQ(o.artefact, "identity");
    EXPECT_EQ(backoff[db::MemoryArtefact::identity].attempts, 1u);
    EXPECT_EQ(backoff[db::MemoryArtefact::identity].next_at, kNoon + 900);
    EXPECT_EQ(meta("identity_generated_at"), std::nullopt);
    EXPECT_EQ(step().kind, ArtefactOutcome::Kind::idle);
}

}  // namespace
}  // namespace tarnwick::chronicle
