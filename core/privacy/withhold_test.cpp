#include "core/privacy/withhold.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnwick::withhold {
namespace {

using nlohmann::json;

TEST(Withhold, MarkerCarriesDigestAndCharacterCount) {
    json msgs = json::array({{{"role", "system"}, {"content", "abc"}}, {{"role", "user"}, {"content", "hi"}}});
    auto map = withhold_instructions(msgs);
    EXPECT_EQ(msgs[0]["content"], "[tarnwick instructions withheld sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad chars=3]");
    EXPECT_EQ(msgs[1]["content"], "hi");
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), "abc");
    // Characters, not bytes: "é" is two bytes and one character.
    EXPECT_TRUE(withheld_marker("\xC3\xA9t\xC3\xA9").ends_with(" chars=3]"));
    EXPECT_TRUE(withheld_marker("").ends_with(" chars=0]"));
    // Withholding again changes nothing and removes nothing.
    json again = msgs;
    EXPECT_TRUE(withhold_instructions(again).empty());
    EXPECT_EQ(again, msgs);
}

TEST(Withhold, OnlyInstructionMessagesWithTextContent) {
    struct Case {
        json message;
        bool withheld;
    };
    const Case cases[] = {
        {{{"role", "System"}, {"content", "x"}}, false},
        {{{"role", " system"}, {"content", "x"}}, false},
        {{{"role", 1}, {"content", "x"}}, false},
        {{{"role", "user"}, {"instructions", true}, {"content", "x"}}, true},
        {{{"role", "system"}, {"instructions", false}, {"content", "x"}}, true},
        {{{"role", "user"}, {"instructions", "true"}, {"content", "x"}}, false},
        {{{"role", "system"}, {"content", json::array({"block"})}}, false},
        {{{"role", "system"}, {"content", nullptr}}, false},
        {{{"role", "system"}}, false},
        // The prefix and a tag but no space after it: plain text.
        {{{"role", "system"}, {"content", "[tarnwick instructions withheld sha256:abcdef0"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        json msgs = json::array({c.message});
        auto map = withhold_instructions(msgs);
        EXPECT_EQ(map.size(), c.withheld ? 1u : 0u);
        EXPECT_EQ(msgs[0] != c.message, c.withheld);
    }
    for (json v : {json(nullptr), json::object(), json("text")}) {
        json before = v;
        EXPECT_TRUE(withhold_instructions(v).empty());
        EXPECT_EQ(v, before);
    }
    // Equal texts share one marker and one entry.
    json twice = json::array({{{"role", "system"}, {"content", "same"}}, {{"instructions", true}, {"content", "same"}}});
    EXPECT_EQ(withhold_instructions(twice).size(), 1u);
    EXPECT_EQ(twice[0]["content"], twice[1]["content"]);
}

TEST(Withhold, RecognisesMarkers) {
    EXPECT_EQ(withheld_digest(withheld_marker("abc")).value_or(""), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(withheld_digest("[tarnwick instructions withheld sha256: chars=1]").value_or(""), "sha256:");
    EXPECT_FALSE(withheld_digest("[tarnwick instructions withheld sha25 chars=1]"));
    EXPECT_FALSE(withheld_digest("[tarnwick instructions withheld sha256:abc"));
    EXPECT_FALSE(withheld_digest("plain"));
}

}  // namespace
}  // namespace tarnwick::withhold
