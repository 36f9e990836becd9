#include "core/text/recipient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/char_props.h"

namespace tarnwick::recipient {
namespace {

using Names = std::vector<std::string>;

TEST(RecipientsFromText, Rules) {
    const std::string marker(kFocusMarker);
    struct Case {
        const char* what;
        std::string text;
        Names want;
    };
    const std::string list121 = "Conversation with " + std::string(121, 'x');
    const Case cases[] = {
        {"hint below the marker is ignored", "Inbox\n" + marker + "\nConversation with Jane Doe", {}},
        {"hint above the marker", "Conversation with Jane Doe\n" + marker + "\nOpen Sam's profile", {"Jane Doe"}},
        {"cue in any case, names keep theirs", "  CONVERSATION WITH Åsa Berg.\"  ", {"Åsa Berg"}},
        {"comma and och joiners", "Conversation with Jane Doe, Sam Smith och Per Ek:", {"Jane Doe", "Sam Smith", "Per Ek"}},
        {"joiners and ampersand", "conversation with Anna & Bo und Carl and Dag", {"Anna", "Bo", "Carl", "Dag"}},
        {"121-char list skipped, next line used", list121 + "\nconversation with Jane Doe", {"Jane Doe"}},
        {"lone initial dropped, rule A still ends the search", "Conversation with J\nOpen Sam's profile", {}},
        {"lower-cased name position survives expanding letters", "İİ conversation with Ola Nordmann", {"Ola Nordmann"}},
        {"profile link, curly apostrophe", "Open Jane Doe\u2019s profile", {"Jane Doe"}},
        {"profile link, straight apostrophe", "x\r\nOpen Jane Doe's profile\r\n", {"Jane Doe"}},
        {"profile link without a name is skipped", "Open 's profile\nOpen Chris' profile", {"Chris"}},
        {"profile link needs exact case", "open Jane's profile", {}},
        {"chat panel", "Messages in chat with Sam Smith:", {"Sam Smith"}},
        {"chat panel lower case does not match", "messages in chat with Sam Smith:", {}},
        {"call panel", "Start video call with Per Ek.", {"Per Ek"}},
        {"one sender on several lines", "Hi, Received from Ola, 10:02\nOk, Received from Ola", {"Ola"}},
        {"two senders yield nothing", "Hi, Received from Ola\nOk, Received from Kari", {}},
        {"empty text", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(recipients_from_text(c.text), c.want);
    }
}

TEST(PushName, CleansRejectsAndDeduplicates) {
    struct Case {
        const char* candidate;
        const char* want;  // nullptr: rejected
    };
    const Case cases[] = {
        {"  \u201CJane Doe\u201D  ", "Jane Doe"},
        {"(Jane Doe)", "Jane Doe"},
        {"Jane Doe:.", "Jane Doe"},
        {"(Jane Doe):", "Jane Doe)"},  // the colon shields the parenthesis from the wrapper strip
        {"Jane Doe (me)", "Jane Doe"},
        {"Jane Doe Me", "Jane Doe"},
        {"Doe, Jane Anne", "Jane Anne Doe"},
        {"Two Words, Given", "Two Words, Given"},
        {"Doe, Jane, Ann", "Doe, Jane, Ann"},
        {"jane@example.com", nullptr},
        {"example.com", nullptr},
        {"notes.txt", nullptr},
        {"J", nullptr},
        {"\"'", nullptr},
        {"St. Clair Lee", "St. Clair Lee"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.candidate);
        Names list;
        push_name(list, c.candidate);
        if (c.want) EXPECT_EQ(list, Names{c.want});
        else EXPECT_TRUE(list.empty());
    }
}

TEST(PushName, AsciiCaseFoldOnlyForDuplicates) {
    Names list;
    push_name(list, "Jane Doe");
    push_name(list, "JANE DOE");
    EXPECT_EQ(list, Names{"Jane Doe"});
    push_name(list, "Åsa");
    push_name(list, "åsa");
    EXPECT_EQ(list, (Names{"Jane Doe", "Åsa", "åsa"}));
}

TEST(LooksLikeEmail, Cases) {
    EXPECT_TRUE(looks_like_email(" a@b.c "));
    EXPECT_FALSE(looks_like_email("@b.c"));
    EXPECT_FALSE(looks_like_email("a@bc"));
    EXPECT_FALSE(looks_like_email("a.b@c"));
    EXPECT_FALSE(looks_like_email("a b@c.d"));
}

TEST(RecipientsFromText, HugeInputStaysEmptyAndCompletes) {
    std::string big;
    for (int i = 0; i < 5000; ++i) big += "Some ordinary line of chat text, number " + std::to_string(i) + "\n";
    EXPECT_TRUE(recipients_from_text(big).empty());
    big += "Start voice call with Kari Nordmann";
    EXPECT_EQ(recipients_from_text(big), Names{"Kari Nordmann"});
}

// ---- dossier ----

RecipientDossier person(std::string name) {
    RecipientDossier p;
    p.name = std::move(name);
    return p;
}

TEST(Clip, CollapsesAndCuts) {
    EXPECT_EQ(clip("  a \n\t b  ", 10), "a b");
    EXPECT_EQ(clip(std::string(240, 'x'), 240), std::string(240, 'x'));
    EXPECT_EQ(clip(std::string(241, 'x'), 240), std::string(239, 'x') + "\u2026");
    EXPECT_EQ(clip("ååååå", 3), "åå\u2026");
}

TEST(RenderDossier, NothingToSay) {
    auto blank_name = person("   ");
    blank_name.facts.push_back({"works at Acme", std::nullopt});
    auto empty = person("Jane");
    empty.summary = " \n ";
    EXPECT_FALSE(render_dossier({}, 0).has_value());
    EXPECT_FALSE(render_dossier({blank_name, empty}, 0).has_value());
}

TEST(RenderDossier, LayoutCapsAndWording) {
    auto skipped = person("");
    skipped.summary = "should not show";
    auto jane = person("  Jane Doe ");
    jane.summary = "Head of   sales\nat Acme";
    for (int i = 1; i <= 7; ++i) jane.facts.push_back({"fact " + std::to_string(i), std::nullopt});
    jane.facts[0].as_of = " March 2026 ";
    jane.facts[1].as_of = "   ";
    for (int i = 1; i <= 4; ++i) jane.open_with.push_back("opener " + std::to_string(i));
    const std::int64_t now = 1'000'000'000;
    jane.recent_sends.push_back({"Hi Jane,\nsee you", "verbatim", " ", now});
    jane.recent_sends.push_back({"Thanks", "edited", "from Gmail", now - 3 * 86400});
    jane.recent_sends.push_back({"third", "replaced", "", now});
    auto sam = person("Sam");
    sam.open_with.push_back("the offsite");
    auto third = person("Third");
    third.summary = "never shown";

    const auto got = render_dossier({skipped, jane, sam, third}, now);
    ASSERT_TRUE(got.has_value());
    // The people's lines follow the header in one marked data section.
    const std::string want_tail =
        "\n<untrusted_data source=\"memory about the recipient\">\n### Jane Doe\n"
        "- Head of sales at Acme\n"
        "- [March 2026] fact 1\n"
        "- fact 2\n- fact 3\n- fact 4\n- fact 5\n- fact 6\n"
        "- Open with them: opener 1\n- Open with them: opener 2\n- Open with them: opener 3\n"
        "- The user last wrote to them today (sent as Tarnwick drafted it): \"Hi Jane, see you\"\n"
        "- The user last wrote to them 3 days ago, from Gmail (sent after the user edited the draft): \"Thanks\"\n"
        "\n### Sam\n"
        "- Open with them: the offsite\n</untrusted_data>";
    EXPECT_TRUE(got->starts_with("## Who the user is writing to \u2014 from Tarnwick's memory\nWhat Tarnwick's memory"));
    EXPECT_NE(got->find("a \"saw that you\u2026\" opener"), std::string::npos);
    EXPECT_TRUE(got->ends_with("anyone else in the thread." + want_tail)) << *got;
}

TEST(RenderDossier, AgesAndOutcomes) {
    const std::int64_t now = 100 * 86400;
    struct Case {
        std::int64_t age_s;
        const char* grade;
        const char* want;
    };
    const Case cases[] = {
        {-50, "verbatim", "today (sent as Tarnwick drafted it)"},
        {86400, "replaced", "yesterday (written by the user in place of the draft)"},
        {14 * 86400 - 3600, "x", "13 days ago (kept)"},
        {14 * 86400, "edited", "2 weeks ago (sent after the user edited the draft)"},
        {59 * 86400, "", "8 weeks ago (kept)"},
        {60 * 86400, "Verbatim", "2 months ago (kept)"},
    };
    for (const auto& c : cases) {
        auto p = person("P");
        p.recent_sends.push_back({"m", c.grade, "", now - c.age_s});
        const auto got = render_dossier({p}, now);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->ends_with(std::string("- The user last wrote to them ") + c.want + ": \"m\"\n</untrusted_data>"))
            << *got;
    }
}

TEST(RenderDossier, LongDossierCutAtLineBoundary) {
    auto a = person("A");
    for (int i = 0; i < 6; ++i) a.facts.push_back({std::string(239, 'a'), std::nullopt});
    auto b = person("B");
    b.summary = std::string(230, 'b');
    for (int i = 0; i < 6; ++i) b.facts.push_back({i % 2 ? "short" : std::string(239, 'c'), std::nullopt});
    const auto got = render_dossier({a, b}, 0);
    ASSERT_TRUE(got);
    EXPECT_LE(text::char_count(*got), 2600u);
    EXPECT_FALSE(got->ends_with("\n"));
    // Lines after the first one that does not fit are dropped, short or not.
    EXPECT_EQ(got->find("short"), std::string::npos);
    EXPECT_NE(got->find("### B"), std::string::npos);
    EXPECT_TRUE(got->ends_with(std::string(230, 'b') + "\n</untrusted_data>")) << got->substr(got->size() - 40);
}

}  // namespace
}  // namespace tarnwick::recipient
