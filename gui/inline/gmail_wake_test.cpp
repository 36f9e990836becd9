#include "gui/inline/gmail_wake.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::inline_rewrite {
namespace {

using nlohmann::json;

TEST(GmailWake, OutcomeAndStaleRead) {
    struct OutcomeCase {
        json reply;
        WakeOutcome want;
    } outcomes[] = {
        {json{{"ok", true}, {"outcome", "probed_empty"}}, WakeOutcome::ProbedEmpty},
        {json{{"outcome", "revealed_nonempty"}}, WakeOutcome::RevealedNonempty},
        {json{{"outcome", "skipped_nonempty"}}, WakeOutcome::SkippedNonempty},
        {json{{"outcome", nullptr}}, WakeOutcome::WokeEmpty},
        {json{{"ok", true}}, WakeOutcome::WokeEmpty},
        {json::array(), WakeOutcome::WokeEmpty},
        {json{{"outcome", "woke_sideways"}}, WakeOutcome::Unknown},
        {json{{"outcome", 3}}, WakeOutcome::Unknown},
    };
    for (const auto& c : outcomes) EXPECT_EQ(read_wake_outcome(c.reply), c.want) << c.reply.dump();

    struct StaleCase {
        WakeOutcome outcome;
        const char* value;
        bool stale;
    } stale[] = {
        {WakeOutcome::ProbedEmpty, "Thanks for the update, see you Monday", false},
        {WakeOutcome::WokeEmpty, "", false},
        {WakeOutcome::WokeEmpty, "make this shorter", false},
        {WakeOutcome::WokeEmpty, "Thanks for the update, see you Monday", true},
        {WakeOutcome::SkippedNonempty, "  ", true},
        {WakeOutcome::SkippedNonempty, "Thanks for the update", false},
        {WakeOutcome::RevealedNonempty, "make this shorter", false},
        {WakeOutcome::RevealedNonempty, "Thanks for the update, see you Monday", true},
        {WakeOutcome::Unknown, "make this shorter", true},
    };
    for (const auto& c : stale)
        EXPECT_EQ(wake_read_is_stale(c.outcome, c.value), c.stale) << wake_outcome_name(c.outcome) << " / " << c.value;
}

client::FocusedField compose(std::string value, std::optional<std::int64_t> caret = std::nullopt) {
    client::FocusedField f;
    f.app = "Chromium";
    f.role = "TextArea";
    f.window_title = "Re: Budget - ann@example.com - Gmail";
    f.value = std::move(value);
    f.selection_offset = caret;
    if (caret) f.selection_length = 0;
    return f;
}

TEST(GmailWake, WhenToWake) {
    EXPECT_TRUE(needs_gmail_wake(compose("")));
    EXPECT_FALSE(needs_gmail_wake(compose("Thanks, Ann")));
    auto quoted = compose("");
    quoted.context = "On Mon, 3 Mar 2025, Ann Lee <ann@example.com> wrote:";
    EXPECT_FALSE(needs_gmail_wake(quoted));  // the reply's quote is already there
    EXPECT_TRUE(is_webmail_compose(quoted));  // and its expansion still runs
    auto other = compose("");
    other.window_title = "Notes";
    EXPECT_FALSE(needs_gmail_wake(other));
}

TEST(GmailWake, CandidatesAndTheMeasuredDraftBoundary) {
    // The daemon's own text first, then the value read before the expansion.
    EXPECT_EQ(draft_boundary_candidates(json{{"expanded", true}, {"pre_expand_text", "a"}}, "b"),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(draft_boundary_candidates(json{{"expanded", true}}, "draft"), (std::vector<std::string>{"draft"}));
    EXPECT_TRUE(draft_boundary_candidates(json{{"expanded", true}, {"pre_expand_text", nullptr}}, " \n").empty());

    const std::string draft = "sounds good, lets meet tuesday";
    const std::string quote = "\n\nOn Mon, 3 Mar 2025, Ann Lee <ann@example.com> wrote:\n> Can we meet this week?";
    struct Case {
        const char* name;
        std::string value;
        std::optional<std::int64_t> caret;
        std::vector<std::string> candidates;
        std::optional<std::string> want;
    } cases[] = {
        {"draft above the quote", draft + quote, std::nullopt, {draft}, draft},
        {"caret at the start", draft + quote, 0, {draft}, draft},
        {"zero-width candidate skipped", draft + quote, std::nullopt, {"\u200B\u200B", draft}, draft},
        // The compose before the expansion ended in the blank lines above
        // the quote: they stay in the field.
        {"blank lines above the quote kept", draft + quote, 0, {draft + "\n\n"}, draft},
        {"zero-width padding above the quote kept", draft + "\u200B" + quote, 0, {draft + "\u200B\n"}, draft},
        {"signature above the boundary", draft + "\n--\nBo" + quote, std::nullopt, {draft + "\n--\nBo"}, draft},
        {"caret past the start", draft + quote, 5, {draft}, std::nullopt},
        {"caret on the blank line before the quote", "\n" + draft + quote, 0, {"\n" + draft}, std::nullopt},
        {"nothing below the boundary", draft, std::nullopt, {draft}, std::nullopt},
        {"candidate not in the value", draft + quote, std::nullopt, {"something else entirely"}, std::nullopt},
        {"no candidates", draft + quote, std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = measured_draft_slice(compose(c.value, c.caret), c.candidates);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->text, *c.want) << c.name;
        EXPECT_EQ(got->kind, SliceKind::Draft) << c.name;
        EXPECT_EQ(got->before + got->text + got->after, c.value) << c.name;
    }
}

// The press that opened the quote may move the caret: the selection the
// field had before it is carried into the re-read text, unless the text
// before it changed.
TEST(GmailWake, ThePrePressSelectionIsCarriedIntoTheReread) {
    const std::string quote = "\n\nOn Mon, 3 Mar 2025, Ann Lee <ann@example.com> wrote:\n> Can we meet?";
    const std::string before = "Thanks Ann, fix thsi bit";
    struct Case {
        const char* name;
        std::string value;                        // the re-read value
        std::optional<std::int64_t> reread_offset;  // where the re-read puts the caret
        std::optional<std::int64_t> offset, length;  // before the press
        bool carried;
        std::int64_t want_offset, want_length;
        std::string want_selected;
    } cases[] = {
        {"caret carried", before + quote, 0, 6, 0, true, 6, 0, ""},
        {"selection carried", before + quote, 0, 16, 4, true, 16, 4, "thsi"},
        {"no length counts as a caret", before + quote, 0, 10, std::nullopt, true, 10, 0, ""},
        {"zero-width padding ignored", "\u200B" + before + quote, 0, 6, 0, true, 7, 0, ""},
        {"no caret before the press", before + quote, 0, std::nullopt, std::nullopt, false, 0, 0, ""},
        {"caret at the very start", before + quote, 40, 0, 0, false, 40, 0, ""},
        {"text before the caret changed", "Hello Bo, fix thsi bit" + quote, 0, 16, 4, false, 0, 0, ""},
        {"already in place", before + quote, 6, 6, 0, false, 6, 0, ""},
    };
    for (const auto& c : cases) {
        auto f = compose(c.value, c.reread_offset);
        EXPECT_EQ(carry_pre_press_selection(f, before, c.offset, c.length), c.carried) << c.name;
        EXPECT_EQ(f.selection_offset, std::optional<std::int64_t>(c.want_offset)) << c.name;
        EXPECT_EQ(f.selection_length.value_or(0), c.want_length) << c.name;
        EXPECT_EQ(f.selected_text, c.want_selected) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite
