#include "daemon/import/granola.h"

#include <gtest/gtest.h>

#include <ctime>

#include "testing/scoped_env.h"

namespace tarnwick::granola {
namespace {

// Local time rules are the machine's; these tests pin them.
class Granola : public ::testing::Test {
protected:
    void SetUp() override { zone("UTC"); }
    void TearDown() override { tzset(); }
    void zone(const char* tz) {
        env_.set("TZ", tz);
        tzset();
    }
    tarnwick::testing::ScopedEnv env_;
};

constexpr std::int64_t kMar5 = 1709596800;  // 2024-03-05 00:00 UTC

TEST_F(Granola, FrontMatterAndText) {
    auto fm = split_front_matter("\xEF\xBB\xBF---\n'Date': X\nattendees:\n- Ann\n-\n  - 'Bo'\nfree text\nk: v\n- name: x\n...\nbody\n");
    ASSERT_EQ(fm.pairs.size(), 4u);
    EXPECT_EQ(fm.pairs[0], (std::pair<std::string, std::string>{"date", "X"}));
    EXPECT_EQ(fm.pairs[1], (std::pair<std::string, std::string>{"attendees", "Ann, Bo"}));
    EXPECT_EQ(fm.pairs[3].first, "- name");
    EXPECT_EQ(fm.rest, "body\n");
    auto open = split_front_matter("---\ntitle: x\nno close\n");
    EXPECT_TRUE(open.pairs.empty());
    EXPECT_EQ(open.rest, "---\ntitle: x\nno close\n");
    auto dropped = split_front_matter("---\nattendees:\ndate: 2024-05-01\n---\n");
    ASSERT_EQ(dropped.pairs.size(), 1u);
    EXPECT_EQ(dropped.pairs[0].first, "date");
    Pairs pairs{{"name", "A"}, {"title", "B"}, {"title", "C"}};
    EXPECT_EQ(front_matter_value(pairs, {"title", "name"}), "B");
    EXPECT_EQ(clean_scalar("[Alice, Bob]"), "Alice, Bob");
    EXPECT_EQ(clean_scalar("'2024-05-01'"), "2024-05-01");
    EXPECT_EQ(strip_markup("***x*** C#"), "*x* C");
    EXPECT_FALSE(parse_heading("####### Seven"));
    EXPECT_FALSE(parse_heading("###"));
    EXPECT_EQ(parse_heading("# **")->text, "");
    EXPECT_EQ(parse_heading("#standup")->level, 1);
    const std::string text = "## Transcript\nA: x\n### Part 1\n## Notes\nafter\n";
    auto sec = find_section(text, is_transcript_heading);
    ASSERT_TRUE(sec);
    EXPECT_EQ(text.substr(sec->body_start, sec->body_end - sec->body_start), "A: x\n### Part 1\n");
    auto att = find_section("intro\n### Attendees:\nAnn\n## Next\n", is_participants_heading);
    ASSERT_TRUE(att);
    EXPECT_EQ(att->body_start, std::string("intro\n### Attendees:\n").size());
    EXPECT_FALSE(find_section("Attendees: Ann, Bo\n", is_participants_heading));
}

TEST_F(Granola, MeetingTimes) {
    struct Case {
        const char* text;
        std::optional<MeetingTime> want;
    } cases[] = {
        {"Date: 2024-03-05", MeetingTime{kMar5, false}},
        {"2024-03-05T14:30:00Z", MeetingTime{kMar5 + 14 * 3600 + 1800, true}},
        {"2024-03-05 14:30 +01:00", MeetingTime{kMar5 + 13 * 3600 + 1800, true}},
        {"2024-03-05 14:30 +25:00", std::nullopt},
        {"2024-03-05 25:00", std::nullopt},
        {"March 5th, 2024 at 3pm", MeetingTime{kMar5 + 15 * 3600, true}},
        {"5 Mar 2024 10:30am", MeetingTime{kMar5 + 10 * 3600 + 1800, true}},
        {"03/05/2024", MeetingTime{kMar5, false}},
        {"13/05/2024", MeetingTime{1715558400, false}},
        {"05.03.24", MeetingTime{1714694400, false}},
        {"2024/03/05", MeetingTime{kMar5, false}},
        {"1/2/99", MeetingTime{915235200, false}},
        {"1/2/85", std::nullopt},
        {"1/2/123", std::nullopt},
        {"Feb 30, 2024 or 01.02.2024", std::nullopt},
        {"Team sync: 10:00 \u2013 Jan 5, 2024", MeetingTime{1704448800, true}},
        {"Meeting notes from the quarterly review: Jan 5, 2024 9am", MeetingTime{1704445200, true}},
        {"Jan 5, 2024 12am", MeetingTime{1704412800, true}},
        {"Jan 5, 2024 0pm", MeetingTime{1704456000, true}},
        {"Jan 5, 2024 9:5", MeetingTime{1704412800, false}},
        {"2100-12-31", MeetingTime{4133894400, false}},
        {"2101-01-01", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_meeting_time(c.text), c.want) << c.text;
    // Read in local time unless the text says UTC or GMT.
    zone("Europe/Stockholm");
    EXPECT_EQ(parse_meeting_time("Jan 5, 2024 10:00 GMT+2")->at, 1704448800);
    EXPECT_EQ(parse_meeting_time("Jan 5, 2024 10:00")->at, 1704448800 - 3600);
    EXPECT_EQ(parse_meeting_time("Start (UTC): Jan 5, 2024 9am")->at, 1704445200 - 3600);
    EXPECT_FALSE(parse_meeting_time("2024-03-31 02:30"));  // clocks went forward
    EXPECT_EQ(parse_meeting_time("2024-10-27 02:30")->at, 1729989000);  // earlier of the two
}

TEST_F(Granola, Fields) {
    EXPECT_EQ(split_participants("Ann and Bob & Cy; Dee | Eve"), (std::vector<std::string>{"Ann", "Bob", "Cy", "Dee", "Eve"}));
    EXPECT_EQ(split_participants("ann, Ann, ANN"), (std::vector<std::string>{"ann"}));
    EXPECT_EQ(split_participants(std::string(81, 'a') + ", ***, \u2014, Ann And Bo"), (std::vector<std::string>{"Ann And Bo"}));
    EXPECT_EQ(choose_participants({{"attendees", "???"}, {"participants", "Ann"}}, "**Attendees:** Ann, Bo"),
              (std::vector<std::string>{"Ann", "Bo"}));
    EXPECT_EQ(choose_participants({}, "## Attendees\n- Ann, Bob\nCy, Dee\n## Next\n"),
              (std::vector<std::string>{"Ann, Bob", "Cy", "Dee"}));
    EXPECT_EQ(choose_time({{"date", "soon"}, {"start", "2024-05-01 10:00"}}, "")->at, 1714557600);
    std::string lines;
    for (int i = 0; i < 15; ++i) lines += "line\n\n";
    EXPECT_FALSE(choose_time({}, lines + "2024-05-01\n"));
    EXPECT_EQ(choose_title({}, "# **\n## Weekly sync\n", "/n/My note.md"), "My note");
    EXPECT_EQ(choose_title({}, "\n## Weekly   sync\n", "/n/x.md"), "Weekly sync");
    EXPECT_FALSE(choose_link({{"url", "notes/123"}}, "https://app.granola.ai/d/abc"));
    EXPECT_EQ(choose_link({}, "see https://app.granola.ai/d/3f9c2a/) here"), "https://app.granola.ai/d/3f9c2a/");
    EXPECT_EQ(choose_note_id({}, std::string("https://x/d/abc"), "/n/stem.md"), "stem");
    EXPECT_EQ(choose_note_id({}, std::string("https://x/d/3f9c2a/"), "/n/stem.md"), "3f9c2a");
    EXPECT_EQ(choose_note_id({}, std::string("https://x/notes/------"), "/n/stem.md"), "stem");
    for (auto s : {"Speaker 1", "Dr. Smith", "You", "me", "host (you)"}) EXPECT_TRUE(speaker_name(s)) << s;
    for (auto s : {"Notes", "Action items", "Attendees", "james", "Mr.", "Hello!", "One two three four five six"})
        EXPECT_FALSE(speaker_name(s)) << s;
    EXPECT_EQ(marker_time("2", "05", std::nullopt, "pm"), (TurnTime{50700, TurnTimeKind::clock}));
    EXPECT_EQ(marker_time("12", "30", std::nullopt, "am"), (TurnTime{1800, TurnTimeKind::clock}));
    EXPECT_EQ(marker_time("00", "12", "34", std::nullopt), (TurnTime{754, TurnTimeKind::elapsed}));
    EXPECT_FALSE(marker_time("24", "00", std::nullopt, std::nullopt));
    EXPECT_FALSE(marker_time("1", "75", std::nullopt, std::nullopt));
    for (auto s : {"You", "me:", "Guest (you)", "Host (You)", "Bo [you]"}) EXPECT_TRUE(is_user_speaker(s)) << s;
    for (auto s : {"Your team", "Youssef"}) EXPECT_FALSE(is_user_speaker(s)) << s;
}

TEST_F(Granola, Sniff) {
    EXPECT_EQ(sniff_text("notes\nCreated with GRANOLA\n"), SniffVerdict::granola_mark);
    EXPECT_EQ(sniff_text(std::string(65536, 'x') + "created with granola"), SniffVerdict::granola_mark);  // sniff_note cuts
    for (auto line : {"**Generator**: Granola", "- App: Granola", "tool: granola", "granola_id: 42", "granola: yes"})
        EXPECT_EQ(sniff_text(line), SniffVerdict::granola_mark) << line;
    EXPECT_EQ(sniff_text("source: Notion"), SniffVerdict::no_sign);
    std::string late;
    for (int i = 0; i < 80; ++i) late += "\n";
    EXPECT_EQ(sniff_text(late + "source: granola"), SniffVerdict::no_sign);
    EXPECT_EQ(sniff_text("---\ndate: 2024-05-06\n---\nAttendees: Ann, Bo\n"), SniffVerdict::meeting_like);
    EXPECT_EQ(sniff_text("---\ndate: 2024-05-06\n---\nnotes\n"), SniffVerdict::no_sign);
    EXPECT_EQ(sniff_text("Attendees: Ann, Bo\n"), SniffVerdict::no_sign);
}

TEST_F(Granola, BuildsDocumentAndConversation) {
    const std::string note =
        "---\ntitle: Weekly sync\ndate: 2024-05-06 14:30\nattendees: Ann, Bo\nurl: https://app.granola.ai/d/3f9c2a\n---\n"
        "# Weekly Sync\n\nWe agreed on the budget.\n\n## Transcript\n[00:00:05] Ann: Hello\n[00:01:10] Bo: Hi\n"
        "You: I will send it\nNotes: remember the budget\n## Next steps\nsend mail\n";
    auto items = build_meeting_note(note, "/m/2024/Weekly #3.md", "/m", 100, 200);
    ASSERT_EQ(items.size(), 2u);
    const auto& doc = std::get<import::ImportedDocument>(items[0]);
    EXPECT_EQ(doc.rel_path, "2024/Weekly -3.md");
    EXPECT_EQ(doc.title, "Weekly sync");
    EXPECT_EQ(doc.body,
              "Granola meeting notes — Weekly sync\nWhen: 2024-05-06 14:30 (Monday)\nAttendees (2): Ann, Bo\n"
              "Granola link: https://app.granola.ai/d/3f9c2a\n\nWe agreed on the budget.\n\n## Next steps\nsend mail\n");
    const auto& conv = std::get<import::ImportedConversation>(items[1]);
    EXPECT_EQ(conv.id, "3f9c2a");
    const std::int64_t base = 1715005800;
    ASSERT_EQ(conv.turns.size(), 3u);
    EXPECT_EQ(conv.turns[0], (import::ImportedTurn{"Ann", "Hello", base + 5}));
    EXPECT_EQ(conv.turns[1], (import::ImportedTurn{"Bo", "Hi", base + 70}));
    EXPECT_EQ(conv.turns[2], (import::ImportedTurn{"user", "I will send it Notes: remember the budget", base + 71}));

    // Clock markers on the meeting day; a transcript that is mostly plain
    // lines stays in the body.
    auto clock = build_meeting_note("date: 2024-05-06\n## Transcript\n10:02 Ann: Hello\n10:03 Bo: Hi\n", "/m/c.md", "/m", 0, 0);
    ASSERT_EQ(clock.size(), 2u);
    const auto& ct = std::get<import::ImportedConversation>(clock[1]).turns;
    EXPECT_EQ(ct[0].created_at, 1714953600 + 10 * 3600 + 120);
    auto plain = build_meeting_note("## Transcript\nAnn: Hello\none\ntwo\nthree\n", "/m/p.md", "/m", 50, 60);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_NE(std::get<import::ImportedDocument>(plain[0]).body.find("\n## Transcript\nAnn: Hello\none"), std::string::npos);
    auto headings = build_meeting_note("## Transcript\n### Ann\nHello all\n### Bo\nHi\n", "/m/h.md", "/m", 50, 60);
    ASSERT_EQ(headings.size(), 2u);
    const auto& ht = std::get<import::ImportedConversation>(headings[1]).turns;
    EXPECT_EQ(ht[0], (import::ImportedTurn{"Ann", "Hello all", 50}));
    EXPECT_EQ(ht[1], (import::ImportedTurn{"Bo", "Hi", 51}));
}

}  // namespace
}  // namespace tarnwick::granola
