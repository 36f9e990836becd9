#include "daemon/style/notes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "daemon/style/test_support.h"

namespace tarnwick::style {
namespace {

using testing::NoteRow;

TEST(StyleNoteJson, ReadsObjectAndArrayFormsAndRefusesBadShapes) {
    StyleNote full{7, "stated", "all surfaces", "No emoji", 99, "tone", R"({"check":"no_emoji"})", "chat"};
    StyleNote bare{0, "learned", "slack", "Be brief", 5, "", std::nullopt, ""};
    struct Case {
        const char* text;
        std::optional<StyleNote> want;
        const char* error_part = "";
    };
    const Case cases[] = {
        {R"({"note_id":7,"source":"stated","surface":"all surfaces","bullet":"No emoji","updated_at":99,)"
         R"("kind":"tone","spec":"{\"check\":\"no_emoji\"}","origin":"chat"})",
         full},
        {R"({"source":"learned","surface":"slack","bullet":"Be brief","updated_at":5})", bare},
        {R"({"source":"learned","surface":"slack","bullet":"Be brief","updated_at":5,"spec":null,"x":[1]})", bare},
        {R"({"source":"learned","surface":"slack","bullet":"Be brief","updated_at":5,"x":1,"x":2})", bare},
        {R"([7,"stated","all surfaces","No emoji",99,"tone","{\"check\":\"no_emoji\"}","chat"])", full},
        {R"([0,"learned","slack","Be brief",5])", bare},
        {R"([0,"learned","slack","Be brief",5,"",null])", bare},
        {R"([0,"learned","slack","Be brief"])", std::nullopt, "record StyleNote with 8 elements"},
        {R"([0,"learned","slack","Be brief",5,"",null,"",1])", std::nullopt, "record StyleNote with 8 elements"},
        {R"({"source":"learned","surface":"slack","bullet":"Be brief"})", std::nullopt, "updated_at"},
        {R"({"source":"learned","surface":"slack","bullet":"Be brief","updated_at":5,"spec":{"check":"no_emoji"}})",
         std::nullopt, "spec"},
        {R"({"source":"learned","surface":"slack","bullet":"a","bullet":"b","updated_at":5})", std::nullopt,
         "duplicate field `bullet`"},
        {R"({"source":"learned","surface":"slack","bullet":"Be brief","updated_at":9223372036854775808})",
         std::nullopt, "updated_at"},
        {R"({"source":"learned","surface":"slack","bullet":"Be brief","updated_at":5.5})", std::nullopt,
         "updated_at"},
        {R"({"source":1,"surface":"slack","bullet":"Be brief","updated_at":5})", std::nullopt, "source"},
        {R"({"source":"learned","surface":"slack","bullet":"Be brief","updated_at":5} trailing)", std::nullopt},
        {R"("a note")", std::nullopt, "record StyleNote"},
    };
    for (const auto& c : cases) {
        auto got = style_note_from_json(c.text);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_NE(got.error().message().find(c.error_part), std::string::npos)
                << c.text << ": " << got.error().message();
        }
    }
}

TEST(StyleNoteJson, WritesSpecAndOriginOnlyWhenPresent) {
    StyleNote n{-4, "stated", "slack", "No emoji", 12, "", std::nullopt, ""};
    auto j = style_note_to_json(n);
    EXPECT_EQ(j, nlohmann::json::parse(
                     R"({"note_id":-4,"source":"stated","surface":"slack","bullet":"No emoji","updated_at":12,"kind":""})"));
    n.spec = R"({"check":"no_emoji"})";
    n.origin = "chat";
    j = style_note_to_json(n);
    EXPECT_EQ(j.size(), 8u);
    EXPECT_EQ(j["spec"], R"({"check":"no_emoji"})");  // a string holding the JSON text, not an object
    auto back = style_note_from_json(j.dump());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, n);
}

TEST(StyleSurfaces, NormalisedFormsCompareTrimmedLowerCasedWithoutWebPrefix) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {" WWW.Mail.Google.com ", "mail.google.com", true},
        {"ÉCOLE.fr", "école.fr", true},
        {"www", "", false},
        {"www.", "", true},
        {"wwwx.com", "x.com", false},
        {"Slack", "slack app", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_surface(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(normalize_bullet("  Never   USE\temoji "), "never use emoji");
}

class StyleListings : public testing::StyleDb {
protected:
    std::vector<StyleNote> list(std::optional<std::string_view> source, std::optional<std::string_view> surface) {
        auto r = db_->read([&](db::Connection& c) { return list_active_style_notes(c, source, surface); });
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        return r.value_or(std::vector<StyleNote>{});
    }
    std::vector<std::int64_t> ids(const std::vector<StyleNote>& notes) {
        std::vector<std::int64_t> out;
        for (const auto& n : notes) out.push_back(n.note_id);
        return out;
    }
    void edit(std::int64_t id, const std::string& source, const std::string& surface, const std::string& bullet,
              const std::string& note_json, int enabled, int revision = 1) {
        db_->write([&](db::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO personalization_style(edit_id, original_source, original_surface, original_bullet, "
                "note_json, enabled, revision) VALUES (?,?,?,?,?,?,?)");
            EXPECT_TRUE(st && st->bind_all(id, source, surface, bullet, note_json, enabled, revision) && st->run());
            return 0;
        });
    }
};

TEST_F(StyleListings, OrderAndLiveness) {
    auto b = add({.surface = "slack", .bullet = "b"});
    auto a = add({.surface = "Mail", .bullet = "a"});
    auto c = add({.surface = "mail", .bullet = "c"});
    auto l = add({.source = "learned", .surface = "mail", .bullet = "l"});
    add({.surface = "mail", .bullet = "retired", .invalid_at = 5});
    add({.surface = "mail", .bullet = "asleep", .dormant_at = 5});
    add({.surface = "", .bullet = "[no rule]", .invalid_at = 1000});
    EXPECT_EQ(ids(list(std::nullopt, std::nullopt)), (std::vector<std::int64_t>{l, a, c, b}));
    EXPECT_EQ(ids(list("stated", " WWW.mail")), (std::vector<std::int64_t>{a, c}));
    EXPECT_EQ(ids(list("Stated", std::nullopt)), (std::vector<std::int64_t>{}));
}

TEST_F(StyleListings, EditsReplaceHideAndKeepThePlaceOfTheEditedRule) {
    auto first = add({.surface = "mail", .bullet = "First rule"});
    auto target = add({.surface = "mail", .bullet = "Never  use Emoji"});
    auto last = add({.surface = "mail", .bullet = "Last rule"});
    auto learned = add({.source = "learned", .surface = "mail", .bullet = "never use emoji"});
    auto by_key = add({.surface = " WWW.Mail ", .bullet = "Sign OFF   with initials"});
    const auto note = [&](std::int64_t recorded, const char* bullet) {
        return nlohmann::json{{"note_id", recorded}, {"source", "stated"}, {"surface", "mail"},
                              {"bullet", bullet},    {"updated_at", 7},    {"kind", ""}}
            .dump();
    };
    // Edit 4 replaces `target` and takes its place; edit 5 (recorded id 0)
    // sorts after every other rule of its group.
    edit(4, "stated", "MAIL", "never use emoji", note(target, "No emoji at all"), 1, 3);
    edit(5, "stated", "other", "unrelated", note(0, "Added by hand"), 1);
    // Edit 6 hides a rule through a normalised key row.
    edit(6, "stated", "x", "x", note(by_key, "ignored"), 0);
    sql("INSERT INTO personalization_style_keys(edit_id, source, surface, bullet) "
        "VALUES (6, 'stated', 'mail', 'sign off with initials')");

    auto notes = list(std::nullopt, std::nullopt);
    EXPECT_EQ(ids(notes), (std::vector<std::int64_t>{learned, first, -4, last, -5}));
    EXPECT_EQ(notes[2].bullet, "No emoji at all");
    EXPECT_EQ(notes[2].updated_at, 7);

    // Switching edit 4 off hides both the rule and the user's version.
    sql("UPDATE personalization_style SET enabled = 0 WHERE edit_id = 4");
    EXPECT_EQ(ids(list("stated", "mail")), (std::vector<std::int64_t>{first, last, -5}));

    // One unreadable edit blocks every listing.
    sql("INSERT INTO personalization_style(original_source, original_surface, original_bullet, note_json) "
        "VALUES ('stated','mail','z','{not json')");
    auto r = db_->read([&](db::Connection& c) { return list_active_style_notes(c, std::nullopt, std::nullopt); });
    ASSERT_FALSE(r.has_value());
    auto stated = db_->read([&](db::Connection& c) { return list_stated_rules_for_surface(c, "mail"); });
    EXPECT_FALSE(stated.has_value());
}

TEST_F(StyleListings, StatedRulesOfASurfaceComeBeforeThoseOfAllSurfaces) {
    auto everywhere = add({.surface = "all surfaces", .bullet = "No emoji"});
    auto mail = add({.surface = "www.mail.example", .bullet = "Short"});
    add({.surface = "slack", .bullet = "Casual"});
    add({.source = "learned", .surface = "mail.example", .bullet = "learned"});
    struct Case {
        const char* surface;
        std::vector<std::int64_t> want;
    };
    const Case cases[] = {
        {"Mail.Example", {mail, everywhere}},
        {"nowhere", {everywhere}},
        {"ALL SURFACES", {everywhere}},
        {"all surfaces", {everywhere}},
    };
    for (const auto& c : cases) {
        auto r = db_->read([&](db::Connection& conn) { return list_stated_rules_for_surface(conn, c.surface); });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(ids(*r), c.want) << c.surface;
    }
}

}  // namespace
}  // namespace tarnwick::style
