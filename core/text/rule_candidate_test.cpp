#include "core/text/rule_candidate.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::text {
namespace {

TEST(RuleCandidate, ShapeOfAStandaloneInstruction) {
    struct Case {
        std::string text;
        bool want;
    };
    const std::string link = "https://example.com/some/long/path";
    const Case cases[] = {
        {"  12345678901  ", false},
        {"123456789012", true},
        {std::string(200, 'a'), true},
        {std::string(201, 'a'), false},
        {"\u00A0 Always sign with my first name only. \n", true},
        {"First paragraph here.\n\nSecond one here.", false},
        {"First paragraph here.\n   \nSecond one here.", false},
        {"Line one is here\r\nline two is here", true},
        {link, false},
        {"see " + link, false},
        {"Please always put the link " + link + " at the very bottom of every single email", true},
        {"abcdefghijkl www.abcdefgh", true},  // exactly half are link characters
        {"Best regards,\nJane Doe", false},
        {"Best regards,\n" + std::string(61, 'x'), true},
        {"Cheers", false},
        {"abcdefghijk www.abcdefgh", false},  // link characters just over half
        {"Regardless of the tone, be kind", true},
        {"Thanks for the help yesterday", true},
        {"Thanks, see you soon", false},
        {"MVH Anna Berg och teamet", false},
        {"Two lines of text\nwith no gap between", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_rule_candidate(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tarnwick::text
