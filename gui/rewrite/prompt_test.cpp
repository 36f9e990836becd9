// How hard the model may think and how many lookups it may make, for each
// kind of request the rewrite sends.
#include "gui/rewrite/prompt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick::gui::rewrite {
namespace {

struct EffortCase {
    const char* what;
    std::string typed;
    std::optional<std::string> instruction;
    bool tarn = false, spoken = false;
    TargetKind kind = TargetKind::whole;
    std::size_t headers = 0;
    bool composer = true, activity = false;
    // What the choice must be, whole.
    bool research_shaped, needs_lookup;
    std::string effort;
    std::uint32_t budget;
};

TEST(RewriteEffort, EachKindOfRequestGetsItsEffortAndLookupBudget) {
    const std::string q120(120, 'q'), q121(121, 'q');
    const EffortCase cases[] = {
        {"a plain draft", "hi ann the plan is fine", {}, false, false, TargetKind::whole, 0, true, false,
         false, false, "none", 1},
        {"an instruction asking in capitals to think", "draft", std::string("make it shorter and THINK HARD"), false,
         false, TargetKind::whole, 0, true, false, false, false, "medium", 1},
        {"think harder holds think hard", "draft", std::string("think harder about it"), false, false,
         TargetKind::whole, 0, true, false, false, false, "medium", 1},
        {"the phrase is looked for only in the instruction", "think hard about this draft", std::nullopt, false,
         false, TargetKind::whole, 0, true, false, false, false, "none", 1},
        {"an inline command with a short question", std::string(40, 'w'), {}, true, false, TargetKind::prompt, 0,
         true, false, false, false, "low", 6},
        {"an empty location box with recent activity", "", {}, false, false, TargetKind::whole, 0, false, true, true,
         true, "none", 2},
        {"the same box for a command", "", {}, true, false, TargetKind::whole, 0, false, true, true, true, "low", 6},
        {"an empty chat composer", "", {}, false, false, TargetKind::whole, 0, true, true, true, false, "none", 1},
        {"120 characters in a mail compose with headers", q120, {}, false, false, TargetKind::draft, 2, true, false,
         true, false, "low", 1},
        {"121 characters there", q121, {}, false, false, TargetKind::draft, 2, true, false, false, false, "none", 1},
        {"a short selection with headers", "fix", {}, false, false, TargetKind::selection, 2, true, false, false,
         false, "none", 1},
        {"a spoken brief without a phrase", "hi ann the plan is fine", std::string("make it polite"), false, true,
         TargetKind::whole, 0, true, false, false, false, "low", 1},
    };
    for (const auto& c : cases) {
        const auto got = choose_effort(c.typed, c.instruction, c.tarn, c.spoken, c.kind, c.headers, c.composer,
                                       c.activity);
        EXPECT_EQ(got.research_shaped, c.research_shaped) << c.what;
        EXPECT_EQ(got.empty_field_needs_lookup, c.needs_lookup) << c.what;
        EXPECT_EQ(got.effort, c.effort) << c.what;
        EXPECT_EQ(got.tool_round_budget, c.budget) << c.what;
    }
}

}  // namespace
}  // namespace tarnwick::gui::rewrite

namespace tarnwick::gui::rewrite {
namespace {

// A Gecko field's text pads each character outside the BMP with a U+FEFF:
// the model is shown the user's text without it, and a whole body's limit
// at the caret still ends at the caret.
TEST(UserMessage, TheModelSeesNoPaddingAfterCharactersOutsideTheBmp) {
    client::FocusedField field;
    field.app = "firefox";
    FieldSlice s;
    s.slice_text = "thanks \U0001F44D\uFEFF\U0001F3FD\uFEFF for it\n\nsee you";
    s.text_before = "Dear \U0001F600\uFEFF Mira,\n\n";
    s.kind = TargetKind::paragraph;
    UserMessageInput in;
    in.field = &field;
    in.slice = &s;
    in.typed_text = s.slice_text;
    const std::string m = build_user_message(in);
    EXPECT_EQ(m.find("\uFEFF"), std::string::npos);
    EXPECT_NE(m.find("thanks \U0001F44D\U0001F3FD for it"), std::string::npos) << m;
    // A mail body's whole text, shown up to the caret.
    s.kind = TargetKind::whole;
    in.facts.mail_body = true;
    s.caret_chars = 18;  // after "for it" in the padded text
    const std::string whole = build_user_message(in);
    EXPECT_EQ(whole.find("\uFEFF"), std::string::npos);
    EXPECT_NE(whole.find("thanks \U0001F44D\U0001F3FD for it"), std::string::npos) << whole;
    EXPECT_EQ(whole.find("see you"), std::string::npos) << whole;
}

}  // namespace
}  // namespace tarnwick::gui::rewrite
