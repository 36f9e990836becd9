#include "daemon/loops/settings.h"

#include <gtest/gtest.h>

namespace tarnwick::loops {
namespace {

TEST(WorkSettingsText, ReadsObjectsAndShortArraysAndFallsBackToDefaultsOnAnyFault) {
    WorkSettings due;
    due.due_at = 1700000000;
    WorkSettings full{5, "Anna", "call first", 3, std::nullopt, true};
    const WorkSettings none;
    struct Case {
        std::string text;
        WorkSettings want;
    } cases[] = {
        {R"({"deferred_until":null,"owner":null,"note":"","priority":0,"due_at":1700000000,"due_cleared":false})", due},
        {R"( {"due_at":1700000000,"extra":1,"extra":2} )", due},
        {R"([5,"Anna","call first",3,null,true])", full},
        {R"([null,null,"",0,1700000000])", due},
        // A known key twice is ambiguous, whichever copy comes last.
        {R"({"due_at":1,"due_at":1700000000})", none},
        {R"({"note":"a","note":"b"})", none},
        {R"([null,null,"",0,null,false,1])", none},
        {R"({"priority":256})", none},
        {R"({"note":null})", none},
        {R"({"due_cleared":null})", none},
        {R"({"due_at":1.5})", none},
        {R"({"due_at":1} x)", none},
        {R"("text")", none},
        {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_work_settings(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tarnwick::loops
