// The language clean-up answer: which rules are kept, reworded or retired,
// and every reply that is not the asked JSON refused with one error naming
// what the reader found.
#include "daemon/style/language_cleanup.h"

#include <gtest/gtest.h>

namespace tarnwick::style {
namespace {

using Kind = LanguageFix::Kind;
const LanguageFix keep{Kind::keep, {}}, retire{Kind::retire, {}};
LanguageFix rewrite(std::string t) { return {Kind::rewrite, std::move(t)}; }

const std::vector<std::string> kRules = {"Writes in Swedish", "Lowercase, no sign-off, in Swedish",
                                         "Short  Replies"};

TEST(LanguageCleanupReply, ChangesBecomeOneFixPerRule) {
    struct Case {
        const char* name;
        std::string reply;
        std::vector<LanguageFix> want;
    } cases[] = {
        {"nothing to change", R"({"changes": []})", {keep, keep, keep}},
        {"retire and reword", R"({"changes": [{"rule": 1, "rewritten": "  "}, {"rule": 2, "rewritten": " Lowercase, no sign-off "}]})",
         {retire, rewrite("Lowercase, no sign-off"), keep}},
        {"the same words in other case and spacing stay", R"({"changes": [{"rule": 3, "rewritten": "short replies"}]})",
         {keep, keep, keep}},
        {"a later change of a rule wins", R"({"changes": [{"rule": 1, "rewritten": ""}, {"rule": 1, "rewritten": "Warm"}]})",
         {rewrite("Warm"), keep, keep}},
        {"unknown keys are skipped", R"({"changes": [{"rule": 1, "rewritten": "", "why": "language"}], "note": 1})",
         {retire, keep, keep}},
        {"positional form", R"([[[2, "Lowercase"]]])", {keep, rewrite("Lowercase"), keep}},
        {"inside a code fence", "```json\n{\"changes\": [{\"rule\": 1, \"rewritten\": \"\"}]}\n```\n",
         {retire, keep, keep}},
    };
    for (const auto& c : cases) {
        auto r = parse_language_cleanup_reply(c.reply, kRules);
        ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
        EXPECT_EQ(*r, c.want) << c.name;
    }
}

TEST(LanguageCleanupReply, AnythingButTheAskedJsonIsRefused) {
    const std::string prefix = "language cleanup reply is not the asked JSON: ";
    struct Case {
        const char* name;
        std::string reply;
        std::string want;  // the reader's part of the message, or the whole message for a rule out of range
    } cases[] = {
        {"prose", "Rule 1 chooses Swedish.", ""},
        {"trailing text", R"({"changes": []} done)", ""},
        {"missing field", R"({"edits": []})", "missing field `changes`"},
        {"repeated field", R"({"changes": [], "changes": []})", "duplicate field `changes`"},
        {"missing rewritten", R"({"changes": [{"rule": 1}]})", "missing field `rewritten`"},
        {"negative rule", R"({"changes": [{"rule": -1, "rewritten": ""}]})", "invalid value: integer `-1`, expected a whole number of 0 or more"},
        {"rule as text", R"({"changes": [{"rule": "1", "rewritten": ""}]})", ""},
        {"rule zero", R"({"changes": [{"rule": 0, "rewritten": ""}]})", "language cleanup named rule 0 of 3"},
        {"rule past the batch", R"({"changes": [{"rule": 4, "rewritten": ""}]})", "language cleanup named rule 4 of 3"},
    };
    for (const auto& c : cases) {
        auto r = parse_language_cleanup_reply(c.reply, kRules);
        ASSERT_FALSE(r) << c.name;
        const std::string msg = r.error().message();
        if (c.want.starts_with("language cleanup named")) {
            EXPECT_EQ(msg, c.want) << c.name;
            continue;
        }
        ASSERT_TRUE(msg.starts_with(prefix)) << c.name << ": " << msg;
        EXPECT_GT(msg.size(), prefix.size()) << c.name;
        if (!c.want.empty()) {
            EXPECT_EQ(msg.substr(prefix.size()), c.want) << c.name;
        }
        EXPECT_EQ(msg.find("Swedish"), std::string::npos) << c.name;  // the reply is never quoted
    }
}

}  // namespace
}  // namespace tarnwick::style
