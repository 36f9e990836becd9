#include "core/text/row_templates.h"

#include <gtest/gtest.h>

namespace tarnwick::row_templates {
namespace {

using Parts = std::vector<std::string>;

TEST(RowLabels, SplittingRejoinsTheMessageAfterTheTime) {
    const std::vector<std::pair<std::string, Parts>> cases = {
        {"Message from Ida, 10:42, Hello, world, Read", {"Message from Ida", "10:42", "Hello, world"}},
        {"Message from Ida, 10:42, Hello, world", {"Message from Ida", "10:42", "Hello"}},
        {"Ida, 10:42, Hello", {"Ida", "10:42", "Hello"}},
        {"a, b, \u200b , c,  , d", {"a", "b", "c", "d"}},
        {"Maria, Igår 09:15, ses vid lunch, kanske lite senare, Läst",
         {"Maria", "Igår 09:15", "ses vid lunch, kanske lite senare"}},
    };
    for (const auto& [line, parts] : cases) EXPECT_EQ(split_row_label(line), parts) << line;
}

TEST(RowLabels, WhatOnePartIs) {
    struct Case {
        std::string text;
        bool time, name;
    };
    const std::vector<Case> cases = {
        {"10:42", true, false},
        {"9:05", true, false},
        {"10:42:17", true, false},
        {"Yesterday, 10:42 AM", true, false},
        {"\u200e gestern 18:03 \u200f", true, false},
        {"9:5", false, false},
        {":45", false, false},
        {"Monday 3 June 2024 10:42", false, false},
        {std::string(56, 'x') + " 10:42", false, false},
        {"Ida Lund", false, true},
        {"\u00c5sa", false, true},
        {"\u674e\u660e", false, true},  // letters without case
        {"ida lund", false, false},
        {"Ida (work)", false, false},
        {"Team 4", false, false},
        {"Dr. Lund", false, false},
        {"Anna Berit Carl Dag Erik", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(looks_like_time(c.text), c.time) << c.text;
        EXPECT_EQ(looks_like_person_name(c.text), c.name) << c.text;
    }
    EXPECT_TRUE(is_self_label("your message"));
    EXPECT_TRUE(is_self_label("ditt meddelande"));
    EXPECT_FALSE(is_self_label("Your message"));
    EXPECT_FALSE(is_self_label("myself"));
    EXPECT_FALSE(is_self_label("mig"));

    EXPECT_EQ(strip_leading_phrase("Message From  Ida Lund ", "message from"), "Ida Lund");
    EXPECT_EQ(strip_leading_phrase("MEDDELANDE FRÅN Åsa", "meddelande från"), "Åsa");
    EXPECT_EQ(strip_leading_phrase("message from", "message from"), std::nullopt);
    EXPECT_EQ(strip_leading_phrase("messages from Ida", "message from"), std::nullopt);

    EXPECT_EQ(normalize_label("  \u200bHello   WORLD\ufeff "), "hello world");
    EXPECT_EQ(shape_key("Message from Ida 2", 2), "message from");
    EXPECT_EQ(shape_key("10:42 meeting", 1), "##:##");
    EXPECT_EQ(shape_key("", 2), "");
}

Parts row(std::string_view line) { return split_row_label(line); }

TEST(RowTemplates, ColumnsBecomeSlots) {
    using K = Slot::Kind;
    struct Case {
        std::vector<std::string_view> cells;
        bool time_before;
        std::optional<Slot> slot;
    };
    const std::vector<Case> cases = {
        {{"10:42", "11:00", "9:15", "Yesterday 8:01", "12:30"}, false, Slot{K::Time, {}, NameRole::Name}},
        // One sender in most rows: still a phrase, not a literal.
        {{"Message from Ida", "Message from Ida", "Message from Ida", "Message from Ida", "Message from Bo"},
         false,
         Slot{K::Phrase, "message from", NameRole::From}},
        {{"You", "you", "You", "YOU"}, false, Slot{K::Literal, "you", NameRole::Name}},
        {{"Message from Ida", "Message from Bo", "Message from Lena", "Message from Sam"},
         false,
         Slot{K::Phrase, "message from", NameRole::From}},
        {{"Neue Nachricht von Ida", "Neue Nachricht von Bo", "Neue Nachricht von Lena", "Neue Nachricht von Sam"},
         false,
         Slot{K::Phrase, "neue nachricht von", NameRole::Name}},
        {{"Ida", "Bo", "Lena", "Sam", "Ida", "Bo", "Ida"}, false, Slot{K::Name, {}, NameRole::Name}},
        // Four names over five rows: too varied to be a sender column.
        {{"Ida", "Bo", "Lena", "Sam", "Ida"}, false, std::nullopt},
        {{"Read", "Delivered", "Read", "Read"}, true, Slot{K::Token, {}, NameRole::Name}},
        {{"read", "delivered", "read", "read"}, true, Slot{K::Token, {}, NameRole::Name}},
        {{"read", "delivered", "read", "read"}, false, std::nullopt},
        // A long value in most cells is no literal and ends the search.
        {{"this is a rather long and quite chatty label text", "this is a rather long and quite chatty label text",
          "this is a rather long and quite chatty label text", "this is a rather long and quite chatty label text"},
         false,
         std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto got = classify_column(cases[i].cells, cases[i].time_before);
        ASSERT_EQ(got.has_value(), cases[i].slot.has_value()) << "case " << i;
        if (got) {
            EXPECT_EQ(*got, *cases[i].slot) << "case " << i;
            EXPECT_EQ(got->text, cases[i].slot->text) << "case " << i;
        }
    }
}

struct Read {
    std::string body;
    std::optional<std::string> sender;
    std::optional<std::string> time;
    bool is_self;
    bool operator==(const Read&) const = default;
};

std::optional<Read> read(const RowTemplate& t, std::string_view line, std::optional<std::string> me = std::nullopt,
                         const std::set<std::string>& tails = {}) {
    auto m = match_row(t, row(line), me, tails);
    if (!m) return std::nullopt;
    return Read{m->body, m->sender, m->time, m->is_self};
}

// Templates learned from rows of chat lists in several languages read the
// sender, the time and the message text back out of a row.
TEST(RowTemplates, LearnedInSeveralLanguagesAndMatched) {
    struct Case {
        std::vector<std::string> lines;
        std::string probe;
        Read want;
    };
    const std::vector<Case> cases = {
        {{"Message from Ida, 10:42, See you at the station", "Message from Bo, 10:45, Running a bit late today",
          "Message from Ida, 11:02, Bring the quarterly report", "Message from Lena, 11:30, Lunch is on me"},
         "Message from Maybe Sam, 12:01, Thanks for the notes",
         {"Thanks for the notes", "Sam", "12:01", false}},
        {{"Meddelande från Åsa, 09:15, Vi ses vid lunch", "Meddelande från Per, 09:20, Mötet är flyttat",
          "Meddelande från Åsa, 10:05, Glöm inte rapporten", "Meddelande från Karin, 10:40, Tack för hjälpen"},
         "Meddelande från Kanske Per, 11:00, Hälsningar från Göteborg",
         {"Hälsningar från Göteborg", "Per", "11:00", false}},
        {{"Nachricht von Jonas, 14:03, Bis morgen im Büro", "Nachricht von Mia, 14:10, Danke für die Blumen",
          "Nachricht von Jonas, 15:22, Wann kommst du heute", "Nachricht von Paul, 16:45, Alles erledigt"},
         "Nachricht von Mia, 17:00, Schönen Abend noch",
         {"Schönen Abend noch", "Mia", "17:00", false}},
        {{"Sent to Ida, 10:42, Draft attached for review", "Sent to Bo, 10:50, Meeting moved to Friday",
          "Sent to Lena, 11:10, Thanks, see you there", "Sent to Ida, 12:00, Call me after lunch"},
         "Sent to Sam, 13:00, Here is the address",
         {"Here is the address", "Sam", "13:00", false}},
        // The user's own rows: the literal first part is a self label.
        {{"You, 10:42, Sounds good to me", "You, 10:50, Running late again", "You, 11:05, Booked the room",
          "You, 11:40, Call you back soon"},
         "You, 12:00, Thanks everyone",
         {"Thanks everyone", "Me", "12:00", true}},
    };
    for (const auto& c : cases) {
        std::vector<Parts> rows;
        for (const auto& l : c.lines) rows.push_back(row(l));
        const auto t = learn_row_template(rows);
        ASSERT_TRUE(t.has_value()) << c.lines[0];
        EXPECT_EQ(t->support, rows.size());
        EXPECT_EQ(read(*t, c.probe), c.want) << c.probe;
    }
    // With the user's name given, a self row carries it.
    std::vector<Parts> own;
    for (const auto* l : {"Du, 10:42, Låter bra för mig", "Du, 10:50, Jag är sen igen", "Du, 11:05, Rummet är bokat",
                          "Du, 11:40, Ringer dig snart"})
        own.push_back(row(l));
    auto t = learn_row_template(own);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->is_self);
    EXPECT_EQ(read(*t, "Du, 12:00, Tack alla", std::string("Sam Berg")),
              (Read{"Tack alla", "Sam Berg", "12:00", true}));
}

TEST(RowTemplates, LearningFailsWithoutVariedReadableRows) {
    const std::vector<std::vector<std::string>> groups = {
        {"Ida", "Bo", "Lena", "Sam"},                                  // one part per row
        {"x1, 10:42, hello there", "x2, 10:43, good morning", "x3, 10:44, see you soon", "x4, 10:45, thanks a lot"},
        {"Message from Ida, hello there, ok", "Message from Bo, good morning, ok", "Message from Lena, fine thanks, ok",
         "Message from Sam, see you soon, ok"},                         // no time
        {"Message from Ida, 10:42, Good morning all", "Message from Bo, 10:43, Running late today",
         "Message from Lena, 10:44, Lunch at noon"},                    // three rows
        {"Message from Ida, 10:42, ok", "Message from Bo, 10:43, ok", "Message from Lena, 10:44, ok",
         "Message from Sam, 10:45, ok"},                                // one body
        {"Message from Ida, 10:42, ok", "Message from Bo, 10:43, ja", "Message from Lena, 10:44, 42",
         "Message from Sam, 10:45, Sure thing"},                        // too few wordy bodies
    };
    for (const auto& g : groups) {
        std::vector<Parts> rows;
        for (const auto& l : g) rows.push_back(row(l));
        EXPECT_FALSE(learn_row_template(rows).has_value()) << g[0];
    }
}

TEST(RowTemplates, MatchingRules) {
    using K = Slot::Kind;
    RowTemplate t;
    t.prefix = {Slot{K::Phrase, "message from", NameRole::From}, Slot{K::Time, {}, NameRole::Name}};
    t.suffix = {Slot{K::Token, {}, NameRole::Name}};
    t.skip = "re:";
    // p + s parts leave no text; a blank text never matches.
    EXPECT_EQ(read(t, "Message from Ida, 10:42, Read"), std::nullopt);
    // The skip word is left out only when more text follows it.
    const auto parts = Parts{"Message from Ida", "10:42", "Re:", "Budget, final", "Read"};
    auto m = match_row(t, parts, std::nullopt, {});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, "Budget, final");
    m = match_row(t, Parts{"Message from Ida", "10:42", "Re:", "Read"}, std::nullopt, {});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, "Re:");
    // A known trailing word is cut before a part is tested.
    const auto edited = Parts{"Message from Ida", "10:42", "Lunch?", "Seen, Edited"};
    EXPECT_FALSE(match_row(t, edited, std::nullopt, {}));
    EXPECT_TRUE(match_row(t, edited, std::nullopt, {"edited"}));

    // A name found after the time makes the row the user's own; one before
    // it is the sender.
    RowTemplate after;
    after.prefix = {Slot{K::Time, {}, NameRole::Name}, Slot{K::Name, {}, NameRole::Name}};
    auto own = match_row(after, Parts{"10:42", "Ida", "Hello there"}, std::nullopt, {});
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->is_self);
    EXPECT_EQ(own->sender, "Me");
    RowTemplate before;
    before.prefix = {Slot{K::Name, {}, NameRole::Name}, Slot{K::Time, {}, NameRole::Name}};
    EXPECT_EQ(read(before, "Ida, 10:42, Hello there"), (Read{"Hello there", "Ida", "10:42", false}));
    EXPECT_EQ(read(before, "Sam Berg, 10:42, Hello there", std::string("Sam  berg")),
              (Read{"Hello there", "Sam  berg", "10:42", true}));

    std::vector<RowTemplate> list;
    merge_template(list, t);
    auto again = t;
    again.support = 5;
    t.support = 2;
    list.front().support = 2;
    merge_template(list, again);
    auto other = t;
    other.skip.reset();
    merge_template(list, other);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].support, 7u);
}

}  // namespace
}  // namespace tarnwick::row_templates
