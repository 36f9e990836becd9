#include "daemon/promises/owner_from_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::promises {
namespace {

const std::string kQuote = "I'll fix it by Friday";

TEST(QuotedReplyHeader, FromTheLastOpenerToTheWroteWord) {
    struct Case {
        const char* line;
        std::optional<std::string_view> want;
    } cases[] = {
        {"On Tue, 4 Mar 2025 at 09:12, N. N. wrote: Sure, I'll send it", "On Tue, 4 Mar 2025 at 09:12, N. N."},
        {"Den 4 mars 2025 kl. 09:12 N. N. skrev:", "Den 4 mars 2025 kl. 09:12 N. N."},
        {"Den 4 mars 2025 skrev N. N.:", std::nullopt},
        {"Am 4. März schrieb On Mon Ann wrote:", "On Mon Ann"},
        {"Ann wrote: hello", std::nullopt},
        {"on monday ann wrote:", std::nullopt},  // openers are case-sensitive
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_reply_header(c.line), c.want) << c.line;
}

TEST(QuoteAuthor, HeadersLabelsAndStopLinesDecide) {
    const identity::UserIdentity me{{"n. n.", "ab"}, {"nn@example.com"}};
    const identity::UserIdentity other_me{{"mia"}, {}};
    const std::string filler = "\n" + std::string("a line\n") + "a line\n";
    std::string far_header = "On Mon, Ann wrote:\n";
    for (int i = 0; i < 15; ++i) far_header += "x\n";
    struct Case {
        std::string source;
        std::string quote;
        const identity::UserIdentity* id;
        QuoteAuthor want;
    } cases[] = {
        {"On Mon, 3 Mar 2025, N. N. wrote: " + kQuote, kQuote, &other_me, QuoteAuthor::other},
        {"On Mon, 3 Mar 2025, N. N. wrote: " + kQuote, kQuote, &me, QuoteAuthor::user},
        {"On Mon, 3 Mar 2025, N. N. wrote: " + kQuote, "fix it", &me, QuoteAuthor::unknown},  // too short
        {"On Mon, 3 Mar 2025, N. N. wrote: " + kQuote, kQuote, nullptr, QuoteAuthor::unknown},  // no identity
        {"Your message: " + kQuote + "\nOn Mon, Ann wrote:\n" + kQuote, kQuote, &me, QuoteAuthor::unknown},
        {"Your message: " + kQuote + "\nYour message: " + kQuote, kQuote, &me, QuoteAuthor::user},
        {"On Mon, Ann wrote:" + filler + "to me\n" + kQuote, kQuote, &me, QuoteAuthor::unknown},
        {"On Mon, Ann wrote:" + filler + "Ann <ann@example.com>\n" + kQuote, kQuote, &me, QuoteAuthor::unknown},
        {"On Mon, Ann <ann@corp.test> wrote:" + filler + kQuote, kQuote, &me, QuoteAuthor::other},
        {"On Mon, <nn@example.com> wrote:\n" + kQuote, kQuote, &me, QuoteAuthor::user},
        {"On Mon, Ab wrote:\n" + kQuote, kQuote, &me, QuoteAuthor::other},  // a two-letter name is no mention
        {far_header + kQuote, kQuote, &me, QuoteAuthor::unknown},
        {"nothing here", kQuote, &me, QuoteAuthor::unknown},
        {kQuote + " On Mon, N. N. wrote:", kQuote, &me, QuoteAuthor::unknown},  // header after the quote
    };
    const identity::UserIdentity nobody;
    for (const auto& c : cases)
        EXPECT_EQ(quote_author(c.source, "  " + c.quote + " ", c.id ? *c.id : nobody), c.want) << c.source;
}

}  // namespace
}  // namespace tarnwick::promises
