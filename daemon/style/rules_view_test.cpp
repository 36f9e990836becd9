#include "daemon/style/rules_view.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarnwick::style {
namespace {

using nlohmann::json;

StyleNote note(std::int64_t id, std::string source, std::string surface, std::string bullet, std::int64_t at,
               std::optional<std::string> spec = std::nullopt) {
    return StyleNote{id, std::move(source), std::move(surface), std::move(bullet), at, "tone", std::move(spec), ""};
}

std::vector<std::int64_t> ids(const json& list) {
    std::vector<std::int64_t> out;
    for (const auto& e : list) out.push_back(e["note_id"]);
    return out;
}

TEST(StyleRulesView, GroupsByNormalisedSurfaceAndListsEachNoteInItsOwnGroup) {
    EXPECT_EQ(style_rules_json({}, {}), json::parse(R"({"surfaces":[]})"));
    auto empty = style_rules_json({}, {"x"});
    EXPECT_EQ(empty["surface"], "x");
    EXPECT_TRUE(empty["stated"]["rendered"].empty());
    EXPECT_FALSE(empty["observed"].contains("stored_not_rendered"));

    const std::vector<StyleNote> notes = {
        note(1, "stated", "Chat", "Be brief", 10), note(2, "learned", "www.chat", "Use first names", 11),
        note(3, "stated", "All Surfaces", "No emoji", 12, R"({"check":"no_emoji"})"),
        note(4, "observed", "chat", "Lower case", 13), note(5, "stated", "chat", "No jargon", 14, "not a check")};
    auto v = style_rules_json(notes, {});
    ASSERT_EQ(v["surfaces"].size(), 2u) << v.dump();
    const auto& all = v["surfaces"][0];
    const auto& chat = v["surfaces"][1];
    EXPECT_EQ(all["surface"], "all surfaces");
    EXPECT_EQ(chat["surface"], "chat");
    EXPECT_EQ(ids(all["stated"]["rendered"]), std::vector<std::int64_t>{3});
    EXPECT_EQ(all["stated"]["rendered"][0]["has_check"], true);
    EXPECT_EQ(all["stated"]["rendered"][0]["surface"], "All Surfaces");  // as stored
    EXPECT_TRUE(all["observed"]["rendered"].empty());
    EXPECT_EQ(ids(chat["stated"]["rendered"]), (std::vector<std::int64_t>{5, 1}));  // the global rule is not listed here
    EXPECT_EQ(chat["stated"]["rendered"][0]["has_check"], false);
    EXPECT_EQ(ids(chat["learned"]["rendered"]), std::vector<std::int64_t>{2});
    EXPECT_EQ(ids(chat["observed"]["rendered"]), std::vector<std::int64_t>{4});
    EXPECT_EQ(chat["stated"]["budget"], json::parse(R"({"global":4,"surface":6})"));

    // Asked for one surface: the global rules are listed beside its own.
    auto one = style_rules_json(notes, {" Chat "});
    EXPECT_EQ(one["surface"], "chat");
    EXPECT_EQ(ids(one["stated"]["rendered"]), (std::vector<std::int64_t>{5, 3, 1}));
}

TEST(StyleRulesView, CapsDuplicatesAndPersonScopesDecideWhatIsLeftOut) {
    std::vector<StyleNote> notes;
    for (int i = 0; i < 5; ++i) notes.push_back(note(10 + i, "stated", "all surfaces", "Global rule " + std::to_string(i), 100 + i));
    for (int i = 0; i < 7; ++i) notes.push_back(note(20 + i, "stated", "mail", "Mail rule " + std::to_string(i), 200 + i));
    notes.push_back(note(30, "stated", "mail", "When writing to Ann, sign with A.", 300));
    notes.push_back(note(40, "learned", "mail", "Keep it short", 50));
    notes.push_back(note(41, "learned", "mail", "keep  it SHORT", 60));
    notes.push_back(note(42, "learned", "mail", "Say thanks", 70));
    notes.push_back(note(43, "learned", "mail", "say   thanks", 70));
    for (int i = 0; i < 8; ++i) notes.push_back(note(50 + i, "observed", "mail", "Observed " + std::to_string(i), 400 + i % 4));

    auto v = style_rules_json(notes, {});
    const auto& all = v["surfaces"][0];
    EXPECT_EQ(ids(all["stated"]["rendered"]), (std::vector<std::int64_t>{14, 13, 12, 11}));
    ASSERT_EQ(all["stated"]["stored_not_rendered"].size(), 1u);
    EXPECT_EQ(all["stated"]["stored_not_rendered"][0]["note_id"], 10);
    EXPECT_EQ(all["stated"]["stored_not_rendered"][0]["why"], "over_budget");

    const auto& mail = v["surfaces"][1];
    EXPECT_EQ(ids(mail["stated"]["rendered"]), (std::vector<std::int64_t>{26, 25, 24, 23, 22, 21}));
    json left = mail["stated"]["stored_not_rendered"];
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]["note_id"], 30);
    EXPECT_EQ(left[0]["why"], "person_scoped");
    EXPECT_EQ(left[1]["note_id"], 20);
    EXPECT_EQ(left[1]["why"], "over_budget");
    // The newer of two wordings wins; on equal times the first listed.
    EXPECT_EQ(ids(mail["learned"]["rendered"]), (std::vector<std::int64_t>{42, 41}));
    EXPECT_EQ(ids(mail["learned"]["stored_not_rendered"]), (std::vector<std::int64_t>{43, 40}));
    // Six newest observed notes; ties by later position first.
    EXPECT_EQ(ids(mail["observed"]["rendered"]), (std::vector<std::int64_t>{57, 53, 56, 52, 55, 51}));
    EXPECT_FALSE(mail["observed"].contains("stored_not_rendered"));
}

}  // namespace
}  // namespace tarnwick::style
