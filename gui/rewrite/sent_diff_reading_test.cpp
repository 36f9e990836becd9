// The edits the user made before sending an earlier output, as the kept
// outputs' reader takes them from the daemon: all of a stored list or none.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gui/rewrite/context.h"

namespace tarnwick::gui::rewrite {
namespace {

using nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs diff_of(json sent_diff) {
    json reply = json::array({{{"output", "Paid, thanks!"}, {"sent_grade", "edited"}, {"sent_diff", std::move(sent_diff)}}});
    auto outputs = parse_past_outputs(reply);
    EXPECT_TRUE(outputs && outputs->size() == 1);
    return outputs && !outputs->empty() ? outputs->front().sent_diff : Pairs{};
}

TEST(SentDiffReading, AStoredListIsTakenWholeOrNotAtAll) {
    // Objects and the three-string form; other keys skipped, missing ones empty.
    EXPECT_EQ(diff_of(R"([{"before":"ok","removed":"Thank you","added":"thanks","x":1},["so","Best","Cheers"],{"added":"!"}])"),
              (Pairs{{"Thank you", "thanks"}, {"Best", "Cheers"}, {"", "!"}}));
    // The same list as JSON rather than text.
    EXPECT_EQ(diff_of(json::parse(R"([["so","Best","Cheers"]])")), (Pairs{{"Best", "Cheers"}}));
    // Anything that is not wholly a list of hunks is no diff.
    for (const char* bad : {"", "null", "{}", "[1]", "[]", R"([{"added":"a","added":"b"}])", R"([["a","b"]])",
                            R"([{"removed":"x"}] trailing)", R"([{"removed":3}])"})
        EXPECT_TRUE(diff_of(json(bad)).empty()) << bad;
    EXPECT_TRUE(diff_of(json(nullptr)).empty());
}

}  // namespace
}  // namespace tarnwick::gui::rewrite
