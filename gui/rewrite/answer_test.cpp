// The finishing steps of a rewrite on the model's answer: markers, edit
// blocks, placement beside the typed text, and the clean-up.
#include "gui/rewrite/answer.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::rewrite {
namespace {

TEST(AnswerMarker, ReadsTheFirstLine) {
    struct Case {
        std::string text;
        AnswerMarker marker;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"**KEEP ABOVE**\nline one\nline two", AnswerMarker::keep_above, "line one\nline two"},
        {"keep\nthe answer", AnswerMarker::keep, "the answer"},
        {"keep: the answer", AnswerMarker::unmarked, "keep: the answer"},  // the colon form is case-sensitive
        {"REWRITE: Hi Ana,\nsee you", AnswerMarker::rewrite, "Hi Ana,\nsee you"},
        {"KEEP going with this\nmore", AnswerMarker::unmarked, "KEEP going with this\nmore"},
        {"KEEPS: x", AnswerMarker::unmarked, "KEEPS: x"},
        {"  `REWRITE`  \r\nbody", AnswerMarker::rewrite, "body"},
        {"KEEP", AnswerMarker::keep, ""},
        {"**KEEP ABOVE**: done", AnswerMarker::keep_above, "done"},
        {"Plain answer", AnswerMarker::unmarked, "Plain answer"},
    };
    for (const auto& c : cases) {
        const auto m = split_answer_marker(c.text);
        EXPECT_EQ(m.marker, c.marker) << c.text;
        EXPECT_EQ(m.answer, c.answer) << c.text;
    }
}

TEST(EditBlocks, ParseAndApplyOrFailWithTheirMessage) {
    const std::string draft = "Hi team,\nThe launch is on Monday.\nThanks, Ana";
    auto blocks = parse_edit_blocks("Sure:\n<<<EDIT\nThe launch is on Monday.\n===\nThe launch moves to Tuesday.\nEDIT>>>\n");
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 1u);
    auto patched = apply_edit_blocks(draft, *blocks);
    ASSERT_TRUE(patched);
    EXPECT_EQ(*patched, "Hi team,\nThe launch moves to Tuesday.\nThanks, Ana");

    // A second block whose original exists only after the first replacement.
    auto chained = apply_edit_blocks(draft, {{"Monday", "Tuesday"}, {"on Tuesday", "on Tuesday at 10"}});
    ASSERT_TRUE(chained);
    EXPECT_EQ(*chained, "Hi team,\nThe launch is on Tuesday at 10.\nThanks, Ana");
    // Leading and trailing white space of the original side is forgiven.
    EXPECT_TRUE(apply_edit_blocks(draft, {{"  Thanks, Ana\n", "Best, Ana"}}));

    struct Failure {
        std::string answer_or_draft;
        std::vector<EditBlock> blocks;  // empty: parse the text
        std::string message;
    };
    const std::vector<Failure> failures = {
        {"I'd say <<<EDIT here, inline", {}, "block markers present but no complete block"},
        {"<<<EDIT\nold\nEDIT>>>\n===\nnew", {}, "unterminated replace block"},
        {"<<<EDIT\nold\n===\nnew", {}, "unterminated replace block"},
        {"a a", {{"a", "b"}}, "block 1's original text appears 2 times — ambiguous"},
        {"abc", {{"b", "B"}, {"zz", "y"}}, "block 2's original text is not in the draft (miscopied?)"},
        {"abc", {{"  ", "y"}}, "block 1 has an empty original-text side"},
    };
    for (const auto& f : failures) {
        if (f.blocks.empty()) {
            auto r = parse_edit_blocks(f.answer_or_draft);
            ASSERT_FALSE(r) << f.answer_or_draft;
            EXPECT_EQ(r.error(), f.message);
        } else {
            auto r = apply_edit_blocks(f.answer_or_draft, f.blocks);
            ASSERT_FALSE(r) << f.message;
            EXPECT_EQ(r.error(), f.message);
        }
    }
}

TEST(Placement, PutsTheWrittenTextBesideTheTypedText) {
    using K = MarkerForm::Kind;
    const CommandFinder finder = [](std::string_view t) -> std::optional<std::pair<std::size_t, std::size_t>> {
        const auto at = t.find("/g ");
        if (at == std::string_view::npos) return std::nullopt;
        const auto end = t.find('\n', at);
        return std::make_pair(at, end == std::string_view::npos ? t.size() : end + 1);
    };
    struct Case {
        const char* name;
        std::string field;
        std::string written;
        AnswerMarker marker;
        std::optional<MarkerForm> form;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"no form", "draft", "out", AnswerMarker::keep, std::nullopt, std::nullopt},
        {"rewrite", "draft", "out", AnswerMarker::rewrite, MarkerForm{K::TypedDraft}, std::nullopt},
        {"keep whole", "my draft  \n", "answer", AnswerMarker::keep, MarkerForm{K::TypedDraftWhole},
         "my draft\n\nanswer"},
        {"unmarked whole", "my draft", "answer\n", AnswerMarker::unmarked, MarkerForm{K::TypedDraftWhole},
         "my draft\n\nanswer"},
        {"unmarked plain", "my draft", "answer", AnswerMarker::unmarked, MarkerForm{K::TypedDraft}, std::nullopt},
        {"prefix", "Dear team, fix this", "the plan", AnswerMarker::unmarked, MarkerForm{K::TypedDraftPrefix, 11},
         "Dear team, the plan"},
        {"prefix echoed", "Dear team, fix this", "Dear  team, the plan", AnswerMarker::unmarked,
         MarkerForm{K::TypedDraftPrefix, 11}, "Dear team, the plan"},
        {"prefix beyond", "abc", "x", AnswerMarker::unmarked, MarkerForm{K::TypedDraftPrefix, 9}, std::nullopt},
        {"keep above", "line one\nline two\nask this", "answer", AnswerMarker::keep_above,
         MarkerForm{K::TypedDraft}, "line one\nline two\nanswer"},
        {"keep above one line", "ask this", "answer", AnswerMarker::keep_above, MarkerForm{K::TypedDraft},
         std::nullopt},
        {"command in the middle", "Hello\n/g add the date\nBye", "It is Friday.\n", AnswerMarker::keep,
         MarkerForm{K::TarnwickLine}, "Hello\nIt is Friday.\nBye"},
        {"no command", "Hello", "x", AnswerMarker::keep, MarkerForm{K::TarnwickLine}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(place_beside_draft(c.field, c.written, c.marker, c.form, finder), c.want) << c.name;
}

TEST(AnswerCleanUp, NormalisesAndDropsPrefacesOnlyWhereAsked) {
    const std::vector<std::pair<std::string, std::string>> normal = {
        {"\"Sounds good\"", "Sounds good"},
        {"```\nline\n```", "line"},
        {"the teams' ", "the teams"},
        {"a  \n\n\n\n  b  \n", "a\n\n  b"},
        {"\n\n  x\r\ny", "x\ny"},
        {"  \n \"' ", ""},
    };
    for (const auto& [in, want] : normal) EXPECT_EQ(normalize_answer(in), want) << in;

    const std::vector<std::pair<std::string, std::string>> prefaces = {
        {"Here's the reply:\nSee you at 10", "See you at 10"},
        {"Here's the reply\nSee you at 10", "Here's the reply\nSee you at 10"},
        {"Sending it to Ana:\nSee you", "See you"},
        {"Here is a reply:", "Here is a reply:"},
        {"Agenda:\n- one", "Agenda:\n- one"},
    };
    for (const auto& [in, want] : prefaces) EXPECT_EQ(strip_answer_preface(in), want) << in;
}

TEST(Plausibility, AnAnswerThatIsNoRewriteOfTheSliceIsRefused) {
    const std::string draft = "we recieve teh cargo on monday and unload it on tuesday morning";  // 63 characters
    // A draft of 63 characters may become 663 (the slack is more than five times it).
    const std::string long_answer(draft.size() + kGrowthSlack + 1, 'a');
    const std::string at_limit(draft.size() + kGrowthSlack, 'a');
    const std::string long_draft(200, 'b');
    const std::string a1001(1001, 'a');
    const std::string a1000(1000, 'a');
    const std::string a500(500, 'a');
    const std::string a640(640, 'a');
    const std::string a700(700, 'a');
    struct Case {
        const char* name;
        PlausibilityInput in;
        bool refused;
    } cases[] = {
        {"a rewrite", {draft, "We receive the cargo on Monday and unload it on Tuesday morning."}, false},
        {"the prompt given back",
         {draft, "## Field text around the slice\nwe \xE2\x96\xB6 THE SLICE \xE2\x97\x80", TargetKind::paragraph},
         true},
        {"the time note given back", {draft, "We receive it.\n\n## Current local time\n09:12"}, true},
        {"a heading the user's own draft holds", {"## Current local time is shown in the corner", "## Current local time is shown in the corner."}, false},
        {"many times the draft", {draft, long_answer}, true},
        {"exactly the allowed growth", {draft, at_limit}, false},
        {"a long draft grows five times at most", {long_draft, a1001}, true},
        {"a long draft five times over", {long_draft, a1000}, false},
        {"a short draft may grow", {"thx for the help", a500}, false},
        {"a short draft within the slack", {"thanks for the help with the cargo this week!", a640}, false},
        {"a short draft beyond the slack", {"thanks for the help with the cargo this week!", a700}, true},
        {"an instruction", {"write a long thank-you note to the whole team for the launch", long_answer}, false},
        {"a /g command", {draft, long_answer, TargetKind::paragraph, AnswerMarker::unmarked, true}, false},
        {"an edit instruction", {draft, long_answer, TargetKind::whole, AnswerMarker::unmarked, false, true}, false},
        {"an insertion", {"", long_answer, TargetKind::insert}, false},
        {"text written beside a kept draft", {draft, long_answer, TargetKind::whole, AnswerMarker::keep}, false},
        {"a rewrite marked REWRITE", {draft, long_answer, TargetKind::whole, AnswerMarker::rewrite}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(implausible_answer(c.in).has_value(), c.refused) << c.name;
}

}  // namespace
}  // namespace tarnwick::gui::rewrite
