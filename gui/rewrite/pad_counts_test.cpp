// The edit pad's counts: what the next rewrite of the field would be shown.
#include "gui/rewrite/pad_counts.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarnwick::gui::rewrite {
namespace {

using namespace std::chrono_literals;

client::FocusedField pad_field(std::string context) {
    client::FocusedField f;
    f.app = "Firefox";
    f.url = "https://www.mail.example.com/compose?x=1";
    f.field_label = "Message body";
    f.window_title = "Reply to Bo";
    f.local_context = std::move(context);
    return f;
}

PersistedAttempt pad_attempt(std::string output, std::optional<std::string> instruction) {
    PersistedAttempt a;
    a.input = "draft of " + output;
    a.output = std::move(output);
    a.edit_instruction = std::move(instruction);
    return a;
}

TEST(PadCounts, CorrectionsOfTheLastHourAndTheAttemptsTheTextContinues) {
    tarnwick::testing::TempDir dir;
    Workers workers{"pad-counts-test"};
    std::int64_t unix = 1767225600;
    auto mono = std::chrono::steady_clock::time_point() + 1000h;
    Successions s{dir.path(), workers, SuccessionClock{[&] { return mono; }, [&] { return unix; }}, 1h};
    const auto bo = pad_field("Bo: can we move the call?");
    const auto cy = pad_field("Cy: lunch tomorrow?");

    EXPECT_EQ(pad_counts(s, bo, "", unix).corrections, 0);
    EXPECT_EQ(pad_counts(s, bo, "", unix).prior_attempts, 0);

    // The same correction given twice on one draft is one line of the
    // prompt; given on another draft, another line.
    ASSERT_TRUE(s.record_attempt(bo, pad_attempt("one", "Shorter"), std::nullopt));
    ASSERT_TRUE(s.record_attempt(bo, pad_attempt("one", "Shorter"), std::nullopt));
    ASSERT_TRUE(s.record_attempt(bo, pad_attempt("two", "Shorter"), std::nullopt));
    ASSERT_TRUE(s.record_attempt(bo, pad_attempt("three", "answer in Swedish"), std::nullopt));

    struct Case {
        const char* what;
        const client::FocusedField& field;
        std::string text;
        int corrections;
        int prior_attempts;
    } cases[] = {
        {"the text the series left", bo, "three", 3, 4},
        {"the text grown out of it", bo, "three, and more", 3, 4},
        // Another message of the same site: its corrections hold, the series does not.
        {"another message here", cy, "three", 3, 0},
    };
    for (const auto& c : cases) {
        const auto got = pad_counts(s, c.field, c.text, unix);
        EXPECT_EQ(got.corrections, c.corrections) << c.what;
        EXPECT_EQ(got.prior_attempts, c.prior_attempts) << c.what;
    }
    // An hour later nothing of it is shown.
    mono += 3601s;
    unix += 3601;
    const auto later = pad_counts(s, bo, "three", unix);
    EXPECT_EQ(later.corrections, 0);
    EXPECT_EQ(later.prior_attempts, 0);
}

}  // namespace
}  // namespace tarnwick::gui::rewrite
