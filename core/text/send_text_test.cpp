#include "core/text/send_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::send_text {
namespace {

TEST(SendText, SurfaceKey) {
    EXPECT_EQ(surface_key("Slack", ""), "slack");
    EXPECT_EQ(surface_key("Chrome", "www."), "chrome");
    EXPECT_EQ(surface_key("Chrome", "\u200B\u200E"), "chrome");
    EXPECT_EQ(surface_key("Chrome", "www.www.Mail.com"), "mail.com");
    EXPECT_EQ(surface_key("Chrome", "WWW.Mail.com"), "www.mail.com");
}

TEST(SendText, PreviewsAndFlatCopies) {
    const std::string output = "Thanks for the update on the quarterly numbers, I will review them tonight.";
    EXPECT_EQ(is_truncated_preview_of(output, "Thanks for the update on the quarterly numbers, I\u2026"), "preview");
    EXPECT_EQ(is_truncated_preview_of(output, output.substr(0, 29)), std::nullopt);
    EXPECT_EQ(is_truncated_preview_of(output, output + "\u2026"), "flat");
    EXPECT_EQ(is_truncated_preview_of(output, "Something else entirely, forty chars...."), std::nullopt);
}

TEST(SendText, ComposeChrome) {
    struct Case {
        std::string text;
        bool chrome;
    };
    const Case cases[] = {
        {"Write a message\u2026", true},
        {"Hello team | Sales | Q3", true},
        {"Hello team | Sales", false},
        {"AbcdefghijklmnopqrstuvwXYZA", false},   // 27 letters
        {"AbcdefghijklmnopqrstuvwXYZAb", true},   // 28 letters, 4 capitals after the first
        {"Abcdefghijklmno-pqrstuvwXYZAbcd", false},
        {"<div class=x>hi</div>", true},
        {"plain words here", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_compose_chrome(c.text), c.chrome) << c.text;
}

TEST(SendText, Greetings) {
    EXPECT_EQ(greeted_names("Hi Lena,\nThanks"), (std::vector<std::string>{"lena"}));
    EXPECT_EQ(greeted_names("Hej Lena och Erik!"), (std::vector<std::string>{"lena", "erik"}));
    EXPECT_TRUE(greeted_names("Hi,\nThanks for the note\nLena, can you check?").empty());
    EXPECT_TRUE(greeted_names("Dear Mr Lars Olof Berg,").empty());
    EXPECT_EQ(greeted_names("Hi there Lars,"), (std::vector<std::string>{"lars"}));
    EXPECT_TRUE(is_unrelated_send("Hi Lena, see you", "Hi Omar, see you"));
    EXPECT_FALSE(is_unrelated_send("Hi Lena, see you", "see you soon everyone"));
    EXPECT_TRUE(greeting_matches("No greeting here", "anything"));
    EXPECT_TRUE(greeting_matches("Hi Lena, the report", "Lena, the report"));
    EXPECT_FALSE(greeting_matches("Hi Lena, the report", "the report"));
}

TEST(SendText, FragmentsAndSends) {
    EXPECT_TRUE(is_word_cutting_fragment("Hello world", "ello world"));
    EXPECT_FALSE(is_word_cutting_fragment("Hello world", "world"));
    EXPECT_FALSE(is_word_cutting_fragment("Hello world", "Hello"));
    EXPECT_TRUE(is_not_send_of_output("Sure thing.\n\nSee you at 5", "Sure thing."));
    EXPECT_FALSE(is_not_send_of_output("Sure thing.\n\nSee you at 5", "Sure thing. See you at 5"));
    EXPECT_TRUE(is_not_send_of_output("Great, thanks", "great, thanks"));
    EXPECT_TRUE(is_not_send_of_output("Sounds good, see you then", ", see you tomorrow"));
    EXPECT_TRUE(is_not_send_of_output("Great, thanks", ", thanks"));
    EXPECT_FALSE(is_not_send_of_output("Great, thanks", "Great, thanks!"));
}

TEST(SendText, CaptureTruncation) {
    EXPECT_TRUE(is_capture_truncated(std::string(400, 'a'), 900));
    EXPECT_FALSE(is_capture_truncated(std::string(401, 'a'), 900));
    EXPECT_FALSE(is_capture_truncated(std::string(4000, 'a'), 3000));
    // The marker counts for the 400 test, not for the comparison.
    EXPECT_TRUE(is_capture_truncated("[self_line] " + std::string(388, 'a'), 389));
    EXPECT_FALSE(is_capture_truncated("[self_line] " + std::string(388, 'a'), 388));
    EXPECT_FALSE(split_head("[a b] text").label.has_value());
    EXPECT_EQ(split_head("[draft_echo] text").label, "draft_echo");
    EXPECT_EQ(split_head("[draft_echo] text").text, "text");
    EXPECT_FALSE(split_head("[x]text").label.has_value());
}

TEST(SendText, CuttingTheMessageOutOfATranscript) {
    const std::string output = "Hi Lena, the budget review moved to Thursday afternoon, can you bring the numbers?";
    const std::string page =
        "General\nLena Berg 10:02\nMorning all, coffee is ready\nYou 10:45\n"
        "Hi Lena, the budget review moved to Thursday afternoon, can you bring the numbers?\n"
        "Lena Berg 10:47\nSure, will do\nWrite a message";
    auto c = sent_text_candidates("  field  ", page, output);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], "field");
    EXPECT_EQ(c[1], output);
    EXPECT_EQ(cut_to_output_span("late numbers? then Hi Lena the start", output, true),
              "late numbers? then Hi Lena the start");
}

TEST(SendText, LineChromeAndHeaders) {
    EXPECT_EQ(strip_line_chrome(
                  "Write a message Hello there, I wanted to confirm that the meeting moved to Thursday afternoon"),
              "Hello there, I wanted to confirm that the meeting moved to Thursday afternoon");
    EXPECT_EQ(strip_line_chrome("Write a message hi"), "Write a message hi");
    EXPECT_EQ(strip_line_chrome("Write a message Hello there"), "Write a message Hello there");
    EXPECT_EQ(strip_you_prefix_and_trailing_fragment("Lena Berg 10:45 AM You: see you at six"), "see you at six");
    EXPECT_EQ(strip_you_prefix_and_trailing_fragment("My notes for You: later"), "My notes for You: later");
    EXPECT_EQ(strip_you_prefix_and_trailing_fragment("Thanks, talk soon. Write a mess"), "Thanks, talk soon.");
    EXPECT_EQ(strip_you_prefix_and_trailing_fragment("Thanks, talk soon. Write a message"),
              "Thanks, talk soon. Write a message");
    EXPECT_EQ(clean_captured_message("Write a message\n\nType a message"), "");
}

TEST(SendText, Words) {
    EXPECT_EQ(normalize_word("(Lena),"), "lena");
    EXPECT_EQ(normalize_word("don't"), "don't");
    EXPECT_EQ(normalize_word("--"), "");
    auto w = char_windows("h\u00e9llo w\u00f6rld", 4, 1);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], "h\u00e9ll");
    EXPECT_EQ(w.back(), "ld");
    EXPECT_EQ(char_windows(std::string(8001, 'a'), 8000, 2000).size(), 2u);
}

}  // namespace
}  // namespace tarnwick::send_text
