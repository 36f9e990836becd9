#include "daemon/db/snapshot_reads.h"

#include <set>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/db/store_fixture.h"

namespace tarnwick::db {
namespace {

class SnapshotReads : public testing::StoreFixture {
protected:
    void fill() {
        write_sql(
            "INSERT INTO snapshots(snapshot_id, content, app, window_title, url, domain, captured_at, last_seen_at, body) "
            "VALUES "
            "('mail', 'Inbox list', 'Firefox', 'Inbox', 'https://mail.example.org/u/0', 'mail.example.org', 300, 320, "
            "'Dear Ana, the report is attached.'), "
            "('editor', 'A long enough draft of the notes', 'gedit', 'notes.txt', NULL, NULL, 100, 150, NULL), "
            "('site', 'Short', 'Firefox', 'News', 'https://news.example.org/', 'news.example.org', 200, 210, NULL), "
            "('unnamed', 'x', '', 'Desktop', NULL, '', 250, 250, NULL);");
    }
};

TEST_F(SnapshotReads, OneSnapshotIsReadByItsIdAndAnUnknownIdFindsNothing) {
    fill();
    struct Case {
        const char* id;
        std::optional<SnapshotPlace> place;
        std::optional<std::string> content;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"mail", SnapshotPlace{"Firefox", "https://mail.example.org/u/0"}, "Inbox list",
         "Dear Ana, the report is attached."},
        {"editor", SnapshotPlace{"gedit", std::nullopt}, "A long enough draft of the notes",
         "A long enough draft of the notes"},
        {"unnamed", SnapshotPlace{"", std::nullopt}, "x", "x"},
        {"gone", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.id);
        auto place = read([&](Connection& c) { return snapshot_place(c, k.id); });
        ASSERT_TRUE(place.has_value()) << place.error().to_string();
        EXPECT_EQ(*place, k.place);
        auto content = read([&](Connection& c) { return snapshot_content(c, k.id); });
        ASSERT_TRUE(content.has_value()) << content.error().to_string();
        EXPECT_EQ(*content, k.content);
        auto text = read([&](Connection& c) { return snapshot_text(c, k.id); });
        ASSERT_TRUE(text.has_value()) << text.error().to_string();
        EXPECT_EQ(*text, k.text);
        auto app = read([&](Connection& c) { return Result<std::string>(snapshot_app_or_empty(c, k.id)); });
        ASSERT_TRUE(app.has_value());
        EXPECT_EQ(*app, k.place ? k.place->app : "");
    }
}

TEST_F(SnapshotReads, TheCountsAndTheEarliestCaptureFollowTheRows) {
    auto empty_earliest = read([](Connection& c) { return earliest_snapshot_at(c); });
    ASSERT_TRUE(empty_earliest.has_value()) << empty_earliest.error().to_string();
    EXPECT_EQ(*empty_earliest, std::nullopt);
    auto empty = read([](Connection& c) { return snapshot_counts(c); });
    ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
    EXPECT_EQ(empty->snapshots, 0);

    fill();
    auto earliest = read([](Connection& c) { return earliest_snapshot_at(c); });
    ASSERT_TRUE(earliest.has_value());
    EXPECT_EQ(*earliest, std::optional<std::int64_t>(100));
    auto n = read([](Connection& c) { return snapshot_counts(c); });
    ASSERT_TRUE(n.has_value()) << n.error().to_string();
    EXPECT_EQ(n->snapshots, 4);
    EXPECT_EQ(n->apps, 2);     // Firefox and gedit; the unnamed program is left out
    EXPECT_EQ(n->domains, 2);  // the two sites; no site and "" are left out

    // Captured at 100, 200, 250 and 300.
    const std::pair<std::int64_t, std::int64_t> before_cases[] = {{100, 0}, {101, 1}, {250, 2}, {301, 4}};
    for (const auto& [bound, expected] : before_cases) {
        SCOPED_TRACE(bound);
        auto before = read([&](Connection& c) { return count_snapshots_before(c, bound); });
        ASSERT_TRUE(before.has_value()) << before.error().to_string();
        EXPECT_EQ(*before, expected);
    }
    // Screen texts of 32, 10, 5 and 1 characters.
    const std::pair<std::int64_t, std::int64_t> content_cases[] = {{1, 4}, {5, 3}, {11, 1}, {32, 1}, {33, 0}};
    for (const auto& [chars, expected] : content_cases) {
        SCOPED_TRACE(chars);
        auto with = read([&](Connection& c) { return count_snapshots_with_content_of(c, chars); });
        ASSERT_TRUE(with.has_value()) << with.error().to_string();
        EXPECT_EQ(*with, expected);
    }
    // A bound stops the count there and no earlier.
    struct Bounded { std::int64_t chars, at_most, expected; };
    const Bounded bounded_cases[] = {{1, 2, 2}, {1, 9, 4}, {5, 3, 3}, {33, 5, 0}};
    for (const auto& b : bounded_cases) {
        SCOPED_TRACE(::testing::Message() << b.chars << " up to " << b.at_most);
        auto with = read([&](Connection& c) { return count_snapshots_with_content_of(c, b.chars, b.at_most); });
        ASSERT_TRUE(with.has_value()) << with.error().to_string();
        EXPECT_EQ(*with, b.expected);
    }
}


// Rows for the range reads and the samples: `text` of a given length is
// "x" repeated.
class SnapshotScans : public testing::StoreFixture {
protected:
    static std::string chars(std::size_t n) { return std::string(n, 'x'); }
    void add(const std::string& id, const std::string& app, const std::string& title, const char* url,
             const std::string& content, std::int64_t captured, std::int64_t seen, const char* body = nullptr) {
        auto w = db_->write([&](Connection& c) -> Result<void> {
            auto st = TW_TRY(c.prepare(
                "INSERT INTO snapshots(snapshot_id, content, app, window_title, url, domain, captured_at, last_seen_at, "
                "duration_s, body) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8 - ?7, ?9)"));
            const std::optional<std::string> u = url ? std::optional<std::string>(url) : std::nullopt;
            std::optional<std::string> domain;
            if (u) domain = u->substr(8, u->find('/', 8) - 8);
            const std::optional<std::string> b = body ? std::optional<std::string>(body) : std::nullopt;
            TW_TRY(st.bind_all(id, content, app, title, u, domain, captured, seen, b));
            TW_TRY(st.run());
            return {};
        });
        ASSERT_TRUE(w.has_value()) << w.error().to_string();
    }
};

TEST_F(SnapshotScans, TheRangesOfOneProgramKeepTheirBoundsAndOrder) {
    add("a", "Firefox", "Inbox", "https://mail.example.org/u/0", "first", 90, 100);
    add("b", "firefox", "Inbox", nullptr, "second", 105, 120);
    add("c", "Firefox", "News", "https://news.example.org/", "third", 110, 110);
    add("d", "gedit", "notes.txt", nullptr, "elsewhere", 100, 115);
    add("e", "Firefox", "Later", nullptr, "too late", 130, 200);

    auto contents = read([](Connection& c) { return contents_seen_in_app(c, "FIREFOX", 100, 120, 10); });
    ASSERT_TRUE(contents.has_value()) << contents.error().to_string();
    EXPECT_EQ(*contents, (std::vector<std::string>{"third", "second"}));  // seen after 100, up to 120, in order
    auto capped = read([](Connection& c) { return contents_seen_in_app(c, "firefox", 0, 300, 2); });
    ASSERT_TRUE(capped.has_value());
    EXPECT_EQ(*capped, (std::vector<std::string>{"first", "third"}));

    auto sightings = read([](Connection& c) { return sightings_in_app(c, "Firefox", 100, 120); });
    ASSERT_TRUE(sightings.has_value()) << sightings.error().to_string();
    ASSERT_EQ(sightings->size(), 2u);
    EXPECT_EQ((*sightings)[0].snapshot_id, "c");
    EXPECT_EQ((*sightings)[0].url, std::optional<std::string>("https://news.example.org/"));
    EXPECT_EQ((*sightings)[1].snapshot_id, "b");
    EXPECT_EQ((*sightings)[1].url, std::nullopt);

    // By a part of the program's name, latest seen first.
    auto seen = read([](Connection& c) { return recently_seen_in_app(c, "FOX", 110, 10); });
    ASSERT_TRUE(seen.has_value()) << seen.error().to_string();
    std::vector<std::string> ids;
    for (const auto& s : *seen) ids.push_back(s.content);
    EXPECT_EQ(ids, (std::vector<std::string>{"too late", "second", "third"}));
    EXPECT_EQ(seen->back().window_title, "News");
    EXPECT_EQ(seen->back().captured_at, 110);

    // Every snapshot seen in [105, 120): seen at or after 105, captured before 120.
    auto overlapping = read([](Connection& c) { return snapshots_overlapping(c, 105, 120); });
    ASSERT_TRUE(overlapping.has_value()) << overlapping.error().to_string();
    std::vector<std::string> apps;
    for (const auto& s : *overlapping) apps.push_back(s.app + "@" + std::to_string(s.captured_at));
    std::sort(apps.begin(), apps.end());
    EXPECT_EQ(apps, (std::vector<std::string>{"Firefox@110", "firefox@105", "gedit@100"}));
}

TEST_F(SnapshotScans, TheSamplesOfEachSurfaceComeNewestFirstAndStopWhenAsked) {
    add("g1", "Firefox", "Mail", "https://mail.google.com/mail/u/0", chars(100), 200, 200);
    add("g2", "Firefox", "Mail", "https://mail.google.com/mail/u/0", chars(99), 210, 210);  // too short
    add("g3", "Firefox", "Mail", "https://mail.google.com/mail/u/0", chars(120), 220, 220);
    add("s1", "Slack", "general", nullptr, chars(50), 230, 230);
    add("s2", "Firefox", "Slack", "https://team.slack.com/", chars(60), 240, 240);
    add("w1", "zapzap", "WhatsApp", nullptr, chars(70), 250, 250);
    add("w2", "WhatsApp", "web", "https://web.whatsapp.com/", chars(80), 260, 260);  // an address: not desktop
    add("old", "Slack", "general", nullptr, chars(55), 100, 100);                        // before `since`

    struct Case {
        MessagingSurface surface;
        std::vector<std::size_t> lengths;
    };
    const Case cases[] = {
        {MessagingSurface::gmail, {120, 100}},
        {MessagingSurface::slack, {60, 50}},
        {MessagingSurface::whatsapp_desktop, {70}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.surface));
        std::vector<std::size_t> seen;
        auto r = read([&](Connection& c) {
            return each_messaging_content(c, k.surface, 150, 10, [&](const std::string& t) {
                seen.push_back(t.size());
                return true;
            });
        });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(seen, k.lengths);
    }
    std::size_t visits = 0;
    auto stopped = read([&](Connection& c) {
        return each_messaging_content(c, MessagingSurface::gmail, 0, 10, [&](const std::string&) { return ++visits < 1; });
    });
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(visits, 1u);
}

// The writing programs are the program table's, by any name it knows them
// under: a program whose name only holds an editor's word ("word" in a
// password manager's, "code" in a QR code reader's) is none, and a browser
// under its process name is left out of the programs' list like one under
// its own.
TEST_F(SnapshotScans, WritingProgramsAndBrowsersAreThoseOfTheProgramTable) {
    add("vault", "1password", "Vault - 1Password", nullptr, chars(400), 100, 100);
    add("qr", "qrcodereader", "Scan a code", nullptr, chars(400), 110, 110);
    add("ide", "idea", "Main.java - project", nullptr, chars(400), 120, 120);
    add("notes", "obsidian", "Ideas - vault", nullptr, chars(400), 130, 130);
    add("chrome", "google-chrome", "A page", "https://a.example.org/x", chars(400), 140, 140);
    auto writing = read([](Connection& c) { return recent_writing_snapshots(c, 0, 10); });
    ASSERT_TRUE(writing.has_value()) << writing.error().to_string();
    std::vector<std::string> apps;
    for (const auto& s : *writing) apps.push_back(s.app);
    EXPECT_EQ(apps, (std::vector<std::string>{"obsidian", "idea"}));
    auto counted = read([](Connection& c) { return top_snapshot_apps_but_browsers(c, 10); });
    ASSERT_TRUE(counted.has_value()) << counted.error().to_string();
    std::set<std::string> names;
    for (const auto& [name, n] : *counted) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"1password", "qrcodereader", "idea", "obsidian"}));
}

TEST_F(SnapshotScans, WritingBodiesAndHabitsReadWhatTheirProgramsLeft) {
    add("ed", "gedit", "draft.txt - notes", nullptr, chars(300), 100, 110);
    add("short", "gedit", "short.txt - notes", nullptr, chars(299), 120, 120);
    add("code", "Code", "main.cpp - project", nullptr, chars(400), 130, 130);
    add("web", "Firefox", "A page with a long title", "https://news.example.org/a", chars(400), 140, 160);
    add("self", "tarnwick", "Tarnwick settings window", nullptr, chars(400), 150, 150);
    add("mail1", "Thunderbird", "Inbox - Thunderbird", nullptr, "list", 160, 170, "Hi Ana");
    add("mail2", "thunderbird", "Inbox - Thunderbird", nullptr, "list", 170, 175, "Hi Bo");

    auto writing = read([](Connection& c) { return recent_writing_snapshots(c, 0, 10); });
    ASSERT_TRUE(writing.has_value()) << writing.error().to_string();
    std::vector<std::string> titles;
    for (const auto& s : *writing) titles.push_back(s.app + ": " + s.window_title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Code: main.cpp - project", "gedit: draft.txt - notes"}));

    std::vector<std::string> bodies;
    auto b = read([&](Connection& c) {
        return each_body_in_app(c, "THUNDERBIRD", 10, [&](const std::string& t) {
            bodies.push_back(t);
            return true;
        });
    });
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    EXPECT_EQ(bodies, (std::vector<std::string>{"Hi Bo", "Hi Ana"}));

    auto domains = read([](Connection& c) { return top_snapshot_domains(c, 5); });
    ASSERT_TRUE(domains.has_value()) << domains.error().to_string();
    EXPECT_EQ(*domains, (std::vector<NameCount>{{"news.example.org", 1}}));
    auto apps = read([](Connection& c) { return top_snapshot_apps_but_browsers(c, 2); });
    ASSERT_TRUE(apps.has_value()) << apps.error().to_string();
    EXPECT_EQ(*apps, (std::vector<NameCount>{{"gedit", 2}, {"Code", 1}}));  // no Firefox, no tarnwick, the 2 most
    auto recent = read([](Connection& c) { return recent_window_titles(c, 3); });
    ASSERT_TRUE(recent.has_value()) << recent.error().to_string();
    EXPECT_EQ(*recent, (std::vector<std::string>{"Inbox - Thunderbird", "A page with a long title", "main.cpp - project"}));

    auto n = read([](Connection& c) { return count_snapshots(c); });
    auto napps = read([](Connection& c) { return count_snapshot_apps(c); });
    auto latest = read([](Connection& c) { return latest_snapshot_seen_at(c); });
    ASSERT_TRUE(n.has_value() && napps.has_value() && latest.has_value());
    EXPECT_EQ(*n, 7);
    EXPECT_EQ(*napps, 6);  // gedit, Code, Firefox, tarnwick and the two spellings of Thunderbird
    EXPECT_EQ(*latest, std::optional<std::int64_t>(175));

    double seconds = 0;
    auto walked = read([&](Connection& c) {
        return each_snapshot_duration(c, [&](const Snapshot& s) { seconds += s.duration_s; });
    });
    ASSERT_TRUE(walked.has_value()) << walked.error().to_string();
    EXPECT_DOUBLE_EQ(seconds, 10 + 0 + 0 + 20 + 0 + 10 + 5);
    write_sql("UPDATE snapshots SET duration_s = 'long' WHERE snapshot_id = 'web'");
    auto refused = read([](Connection& c) { return each_snapshot_duration(c, [](const Snapshot&) {}); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find("duration_s of a snapshot is not a number"), std::string::npos);
}


TEST_F(SnapshotScans, TheQueuesWalksFindTheirSnapshots) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
    add("new", "Thunderbird", "Inbox", nullptr, "mail", now - 60, now - 60);
    add("yesterday", "Firefox", "Calendar", "https://cal.example.org/", "week", now - 86400, now - 86400);
    add("old", "Firefox", "Calendar", "https://cal.example.org/", "week", now - 3 * 86400, now - 3 * 86400);
    add("chat1", "tarnwick", "Chat", "tarnwick://chat/1", "first chat", 100, 100);
    add("chat2", "tarnwick", "Chat", "tarnwick://chat/2", "second chat", 50, 50);
    add("settings", "tarnwick", "Settings", "tarnwick://settings", "options", 10, 10);
    add("own", "Firefox", "Own page", "tarnwick://pairing", "code", 20, 20);
    write_sql("INSERT INTO chat_distill_log(snapshot_id, distilled_at) VALUES ('chat1', 200)");

    auto recent = read([](Connection& c) { return recent_captures(c); });
    ASSERT_TRUE(recent.has_value()) << recent.error().to_string();
    ASSERT_EQ(recent->size(), 2u);  // the last two days only, newest first
    EXPECT_EQ((*recent)[0].snapshot_id, "new");
    EXPECT_EQ((*recent)[0].url, std::nullopt);
    EXPECT_EQ((*recent)[1].snapshot_id, "yesterday");
    EXPECT_EQ((*recent)[1].window_title, "Calendar");
    EXPECT_EQ((*recent)[1].url, std::optional<std::string>("https://cal.example.org/"));

    std::vector<std::string> others;
    auto walked = read([&](Connection& c) {
        return each_snapshot_not_ours(c, [&](const Snapshot& s) { others.push_back(s.snapshot_id); });
    });
    ASSERT_TRUE(walked.has_value()) << walked.error().to_string();
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, (std::vector<std::string>{"new", "old", "yesterday"}));

    auto chats = read([](Connection& c) { return undistilled_chat_transcripts(c, 10); });
    ASSERT_TRUE(chats.has_value()) << chats.error().to_string();
    ASSERT_EQ(chats->size(), 1u);  // the first is distilled already
    EXPECT_EQ(chats->front().snapshot_id, "chat2");
    EXPECT_EQ(chats->front().content, "second chat");
    EXPECT_EQ(chats->front().last_seen_at, 50);
}

TEST_F(SnapshotScans, EvidenceIsWhatStoodByItsTimeOutsideTheProgramsLeftOut) {
    add("mail", "Thunderbird", "Budget", nullptr, "the budget is approved", 100, 150);
    add("page", "Firefox", "Budget page", "https://intra.example.org/budget", "budget draft", 120, 120);
    add("chat", "Firefox", "Assistant", "https://chat.example.com/", "budget question", 130, 130);
    add("term", "xterm", "shell", nullptr, "budget.sh", 140, 140);
    add("late", "Thunderbird", "Budget", nullptr, "budget for later", 300, 300);
    const std::vector<std::string_view> apps{"term"};
    const std::vector<std::string_view> urls{"chat.example.com"};

    struct Case {
        std::int64_t as_of;
        std::vector<std::string> ids;
    };
    const Case cases[] = {{200, {"mail", "page"}}, {149, {"page"}}, {400, {"late", "mail", "page"}}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.as_of);
        auto found = read([&](Connection& c) { return snapshots_matching_by(c, "\"budget\"", k.as_of, apps, urls); });
        ASSERT_TRUE(found.has_value()) << found.error().to_string();
        std::vector<std::string> ids;
        for (const auto& e : *found) ids.push_back(e.snapshot_id);
        EXPECT_EQ(ids, k.ids);
    }
    auto counted = read([](Connection& c) { return count_snapshots_matching_by(c, "\"budget\"", 200); });
    ASSERT_TRUE(counted.has_value()) << counted.error().to_string();
    EXPECT_EQ(*counted, 4);  // the count leaves nothing out

    auto one = read([](Connection& c) { return snapshot_evidence_by(c, "mail", 150); });
    ASSERT_TRUE(one.has_value()) << one.error().to_string();
    ASSERT_TRUE(one->has_value());
    EXPECT_EQ((*one)->captured_at, 100);
    EXPECT_EQ((*one)->available_at, 150);
    EXPECT_EQ((*one)->url, "");
    EXPECT_EQ((*one)->content, "the budget is approved");
    auto too_early = read([](Connection& c) { return snapshot_evidence_by(c, "mail", 149); });
    ASSERT_TRUE(too_early.has_value());
    EXPECT_FALSE(too_early->has_value());

    const std::pair<std::int64_t, std::optional<std::string>> at_cases[] = {
        {150, "the budget is approved"}, {100, std::nullopt}, {151, std::nullopt}};
    for (const auto& [at, want] : at_cases) {
        SCOPED_TRACE(at);
        auto content = read([&](Connection& c) { return snapshot_content_available_at(c, "mail", at); });
        ASSERT_TRUE(content.has_value()) << content.error().to_string();
        EXPECT_EQ(*content, want);
    }

    // Matching at an address: the latest first, any program.
    auto at = read([](Connection& c) { return snapshots_matching_at(c, "\"budget\"", "https://intra.example.org/"); });
    ASSERT_TRUE(at.has_value()) << at.error().to_string();
    ASSERT_EQ(at->size(), 1u);
    EXPECT_EQ(at->front().window_title, "Budget page");
    EXPECT_EQ(at->front().url, std::optional<std::string>("https://intra.example.org/budget"));
    auto none = read([](Connection& c) { return snapshots_matching_at(c, "\"approved\"", "https://"); });
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());  // the mail has no address

    const std::vector<std::string_view> quoted{"it's"};
    auto refused = read([&](Connection& c) { return snapshots_matching_by(c, "\"budget\"", 200, quoted, urls); });
    EXPECT_FALSE(refused.has_value());
}


TEST_F(SnapshotScans, APageCountsUnderItsSiteAndAnyOtherWindowUnderItsProgram) {
    add("m1", "Firefox", "Mail", "https://mail.example.org/x", chars(200), 100, 100);
    add("m2", "firefox", "Mail", "https://mail.example.org/y", chars(250), 110, 110);
    add("e1", "Evolution", "Inbox", nullptr, chars(300), 120, 120, "Dear Bo");
    add("e2", "Evolution", "Inbox", nullptr, chars(400), 125, 125);
    add("short", "Evolution", "Inbox", nullptr, chars(199), 130, 130);
    add("old", "Evolution", "Inbox", nullptr, chars(300), 10, 10);

    auto counts = read([](Connection& c) { return snapshot_surface_counts(c, 50, 200); });
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    std::vector<NameCount> sorted = *counts;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<NameCount>{{"Evolution", 2}, {"mail.example.org", 2}}));

    struct Case {
        const char* surface;
        std::int64_t limit;
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        {"mail.example.org", 10, {"m2:250", "m1:200"}},
        {"Evolution", 10, {"e2:400", "e1:Dear Bo"}},  // the body read with the snapshot, else its text
        {"Evolution", 1, {"e2:400"}},
        {"Firefox", 10, {}},  // a browser's windows count under their sites
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.surface);
        std::vector<std::string> seen;
        auto r = read([&](Connection& c) {
            return each_surface_text(c, k.surface, 50, 200, k.limit, [&](const std::string& id, const std::string& t) {
                seen.push_back(id + ":" + (t.find_first_not_of('x') == std::string::npos ? std::to_string(t.size()) : t));
                return true;
            });
        });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(seen, k.seen);
    }
}

}  // namespace
}  // namespace tarnwick::db
