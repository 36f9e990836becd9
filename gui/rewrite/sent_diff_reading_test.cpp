// The edits the user made before sending an earlier output, as the kept
// outputs' reader takes them from the daemon: all of a stored list or none.
#include <ctime>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gui/rewrite/context.h"

namespace tarnwick::gui::rewrite {
namespace {

using nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::vector<send_diff::SendHunk> hunks_of(json sent_diff) {
    json reply = json::array({{{"output", "Paid, thanks!"}, {"sent_grade", "edited"}, {"sent_diff", std::move(sent_diff)}}});
    auto outputs = parse_output_examples(reply);
    EXPECT_TRUE(outputs && outputs->size() == 1);
    return outputs && !outputs->empty() ? outputs->front().sent_diff : std::vector<send_diff::SendHunk>{};
}

Pairs diff_of(json sent_diff) {
    Pairs out;
    for (const auto& h : hunks_of(std::move(sent_diff))) out.emplace_back(h.removed, h.added);
    return out;
}

TEST(SentDiffReading, AStoredListIsTakenWholeOrNotAtAll) {
    // Objects and the three-string form; other keys skipped, missing ones empty.
    EXPECT_EQ(hunks_of(R"([{"before":"ok","removed":"Thank you","added":"thanks","x":1},["so","Best","Cheers"],{"added":"!"}])"),
              (std::vector<send_diff::SendHunk>{{"ok", "Thank you", "thanks"}, {"so", "Best", "Cheers"}, {"", "", "!"}}));
    // The same list as JSON rather than text is no diff either: the store
    // writes it as text, so any other value is not one of its diffs.
    EXPECT_TRUE(diff_of(json::parse(R"([["so","Best","Cheers"]])")).empty());
    EXPECT_TRUE(diff_of(json::parse(R"([{"removed":"Thank you","added":"thanks"}])")).empty());
    EXPECT_TRUE(diff_of(json::parse(R"({"removed":"Thank you","added":"thanks"})")).empty());
    EXPECT_TRUE(diff_of(json(3)).empty());
    // Anything that is not wholly a list of hunks is no diff.
    for (const char* bad : {"", "null", "{}", "[1]", "[]", R"([{"added":"a","added":"b"}])", R"([["a","b"]])",
                            R"([{"removed":"x"}] trailing)", R"([{"removed":3}])"})
        EXPECT_TRUE(diff_of(json(bad)).empty()) << bad;
    EXPECT_TRUE(diff_of(json(nullptr)).empty());
}

// Each element read by its keys: a missing or mistyped value leaves its
// field empty, a score that is no number is minus infinity, a date only
// from an integer.
TEST(PastOutputReading, LenientFieldByField) {
    EXPECT_FALSE(parse_output_examples(json::object({{"output", "x"}})));
    const std::int64_t ts = 1767225600;
    const std::time_t t = ts;
    std::tm tm{};
    localtime_r(&t, &tm);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
    const auto got = parse_output_examples(json::array({{{"output", "Sure"}, {"score", 1}},
                                                      {{"score", "0.9"}, {"created_at", 1767225600.0}, {"app", 3}},
                                                      {{"created_at", ts}, {"domain", "mail.example.com"}},
                                                      "not an object",
                                                      {{"created_at", std::numeric_limits<std::uint64_t>::max()}}}));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 5u);
    const double none = -std::numeric_limits<double>::infinity();
    auto fields = [](const OutputExample& p) {
        return std::vector<std::string>{p.app, p.domain, p.instruction, p.output, p.created, p.sent_grade, p.drafted};
    };
    EXPECT_EQ(fields((*got)[0]), (std::vector<std::string>{"", "", "", "Sure", "", "", ""}));
    EXPECT_EQ((*got)[0].score, 1.0);
    EXPECT_EQ(fields((*got)[1]), std::vector<std::string>(7));
    EXPECT_EQ((*got)[1].score, none);
    EXPECT_EQ(fields((*got)[2]), (std::vector<std::string>{"", "mail.example.com", "", "", day, "", ""}));
    EXPECT_EQ(fields((*got)[3]), std::vector<std::string>(7));
    EXPECT_EQ((*got)[3].score, none);
    EXPECT_TRUE((*got)[3].sent_diff.empty());
    // A time past what a signed 64-bit number holds is no time, not a date.
    EXPECT_EQ(fields((*got)[4]), std::vector<std::string>(7));
}

}  // namespace
}  // namespace tarnwick::gui::rewrite
