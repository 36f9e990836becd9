// Style notes in the rewrite: the three prompt blocks with their caps and
// count line, and the repairs of stated rules on the model's answer.
#include "gui/rewrite/style.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::rewrite {
namespace {

client::FocusedField mail_field() {
    client::FocusedField f;
    f.app = "Firefox";
    f.url = "https://www.mail.example.com/compose";
    f.window_title = "Compose";
    return f;
}

StyleNote note(std::int64_t id, std::string surface, std::string bullet, std::int64_t at,
               std::optional<std::string> spec = std::nullopt) {
    StyleNote n;
    n.note_id = id;
    n.surface = std::move(surface);
    n.bullet = std::move(bullet);
    n.updated_at = at;
    n.spec = std::move(spec);
    return n;
}

std::size_t lines_of(const std::string& block) {
    std::size_t n = 0;
    for (std::size_t p = block.find("\n- "); p != std::string::npos; p = block.find("\n- ", p + 1)) ++n;
    return n;
}

TEST(StyleBlocks, CapsCountsAndScopesTheNotes) {
    const auto field = mail_field();
    nlohmann::json metrics;

    // Three global notes and six surface notes: all nine, no count line.
    std::vector<StyleNote> stated;
    for (int i = 0; i < 3; ++i) stated.push_back(note(100 + i, "all surfaces", "global rule " + std::to_string(i), i));
    for (int i = 0; i < 6; ++i) stated.push_back(note(200 + i, "mail.example.com", "mail rule " + std::to_string(i), i));
    auto b = build_style_blocks(stated, {}, {}, field, metrics);
    EXPECT_EQ(lines_of(b.stated), 9u);
    EXPECT_EQ(b.stated.find("(showing"), std::string::npos);
    EXPECT_TRUE(b.stated.starts_with("## Standing instructions from the user (explicitly stated, non-negotiable)\n- "));
    EXPECT_EQ(metrics["stated_rules_rendered"], 9);
    EXPECT_EQ(metrics["stated_rules_global"], 3);
    EXPECT_EQ(b.rendered_note_ids.size(), 9u);

    // Twelve surface notes: the six newest and the count line.
    stated.clear();
    for (int i = 0; i < 12; ++i) stated.push_back(note(i + 1, "mail.example.com", "rule " + std::to_string(i), i));
    b = build_style_blocks(stated, {}, {}, field, metrics);
    EXPECT_NE(b.stated.find("\n(showing the 6 most recent of 12 on this surface)\n"), std::string::npos);
    EXPECT_NE(b.stated.find("- mail.example.com: rule 11"), std::string::npos);
    EXPECT_EQ(b.stated.find("- mail.example.com: rule 5\n"), std::string::npos);

    // Notes of another surface and equal bullets: the other surface is left
    // out and only the newer of two equal rules is shown.
    stated = {note(1, "chat.example.org", "elsewhere", 5), note(2, "mail.example.com", "Be brief", 1),
              note(3, "mail.example.com", "be  brief", 9)};
    b = build_style_blocks(stated, {}, {}, field, metrics);
    EXPECT_EQ(b.stated, "## Standing instructions from the user (explicitly stated, non-negotiable)\n"
                        "- mail.example.com: be  brief");
    EXPECT_EQ(b.rendered_note_ids, (std::vector<std::int64_t>{3}));

    // Observed notes: never the global ones, the six newest of eight in the
    // daemon's order.
    std::vector<StyleNote> observed = {note(0, "all surfaces", "never shown", 99)};
    for (int i = 0; i < 8; ++i) observed.push_back(note(0, "firefox", "habit " + std::to_string(i), 10 - i));
    b = build_style_blocks({}, {}, observed, field, metrics);
    EXPECT_EQ(b.observed, "## Observed communication style\n- habit 0\n- habit 1\n- habit 2\n- habit 3\n- habit 4\n- "
                          "habit 5");
    EXPECT_EQ(metrics["observed_rules_rendered"], 6);

    b = build_style_blocks({}, {}, {}, field, metrics);
    EXPECT_TRUE(b.stated.empty() && b.learned.empty() && b.observed.empty());
    EXPECT_EQ(metrics["learned_rules_rendered"], 0);
    EXPECT_EQ(metrics["style_rules_disabled"], false);
}

TEST(StatedRules, RepairColonsEmojiAndLineBreaks) {
    const auto field = mail_field();
    auto applicable = [&](std::vector<StyleNote> notes) { return applicable_style_notes(notes, field); };

    const std::string text = "Hi Ana: see you at 10:30. One more thing: bring the keys:";
    const auto no_colons = applicable({note(1, "all surfaces", "NO COLONS please", 1)});
    EXPECT_EQ(enforce_no_colon_rule(text, no_colons), "Hi Ana. see you at 10:30. One more thing. bring the keys.");
    EXPECT_EQ(enforce_no_colon_rule(text, applicable({note(1, "all surfaces", "use colons before lists", 1)})), text);
    EXPECT_EQ(enforce_no_colon_rule("Hej: ok", applicable({note(1, "all surfaces", "inga kolon", 1)})), "Hej. ok");
    EXPECT_EQ(enforce_no_colon_rule("Hej: ok", applicable({note(1, "other.example.net", "no colons", 1)})), "Hej: ok");
    EXPECT_EQ(enforce_no_colon_rule("http://x :y a:b", no_colons), "http://x :y a:b");

    const auto emoji = note(2, "all surfaces", "Never use emoji", 1, R"({"check":"no_emoji"})");
    const auto one_line = note(3, "all surfaces", "Never use line breaks, keep it on one line", 1,
                               R"({"check":"no_newlines"})");
    EXPECT_EQ(enforce_stated_specs("Thanks a lot 🎉", applicable({emoji})), "Thanks a lot ");
    EXPECT_EQ(enforce_stated_specs("🎉🎉", applicable({emoji})), "🎉🎉");  // would leave nothing
    EXPECT_EQ(enforce_stated_specs("one\ntwo\n\nthree 👍", applicable({one_line, emoji})), "one two three ");
    const auto banned = note(4, "all surfaces", "Never say \"circle back\"", 1,
                             R"({"check":"ban_phrase","phrase":"circle back"})");
    EXPECT_EQ(enforce_stated_specs("Let's circle back", applicable({banned})), "Let's circle back");
}

TEST(StatedRules, OnlySpecsTheirOwnWordsBearOut) {
    const std::vector<StyleNote> notes = {
        note(1, "all surfaces", "Never use emoji", 1, "   "),
        note(2, "all surfaces", "Never use emoji", 1, R"({"check":"no_emoji"} trailing)"),
        note(3, "all surfaces", "Never use emoji", 1, R"({"check":"no_such_check"})"),
        note(4, "all surfaces", "Never say synergy", 1, R"({"check":"ban_phrase"})"),
        note(5, "all surfaces", "Always start with a greeting", 1, R"({"check":"no_greeting"})"),
        note(6, "all surfaces", "Never use emoji", 1, R"( {"check":"no_emoji"} )"),
    };
    const auto rules = checkable_style_rules(notes);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].first, "Never use emoji");
    EXPECT_TRUE(std::holds_alternative<style::NoEmoji>(rules[0].second));
}

}  // namespace
}  // namespace tarnwick::gui::rewrite
