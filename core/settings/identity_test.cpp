#include "core/settings/identity.h"

#include <gtest/gtest.h>

namespace tarnwick::identity {
namespace {

TEST(IdentityName, FirstNameLineOfTheFirstTen) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"Name: Ada Lovelace\nEmail: a@x", "Ada Lovelace"},
        {"Name:Ada", "Ada"},
        {"Name: UnKnOwN\n", std::nullopt},
        {"Name: Unknown Soldier", "Unknown Soldier"},
        {"Name:   \nName: Later", std::nullopt},
        {"name: ada\n Name: ada", std::nullopt},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\nName: Ten", "Ten"},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\nName: Eleven", std::nullopt},
        {"Name: Ada\r\n", "Ada"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(identity::parse_name_line(c.text), c.name) << c.text;
}

TEST(IdentityNames, NameAndEmailLinesOfTheFirstTwelve) {
    struct Case {
        std::string text;
        UserIdentity expected;
    };
    const std::string eleven = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n";
    const Case cases[] = {
        {"Name: Ada Lovelace\nEmail: Ada@Example.COM\n", {{"ada lovelace"}, {"ada@example.com"}}},
        // Lines are trimmed before the prefix is looked for; the prefix is
        // case-sensitive; a carriage return before the line feed is dropped.
        {"  Name:  Ada  \r\nname: bob\n\tEmail: a@b\r\n", {{"ada"}, {"a@b"}}},
        // File order, duplicates kept; an empty name and an address without
        // an at sign are dropped.
        {"Name: Kim\nName:\nName: kim\nEmail: kim.example.com\nEmail: k@x\nEmail: k@x",
         {{"kim", "kim"}, {"k@x", "k@x"}}},
        {"Name: \u00c5sa \u00d6berg", {{"\u00e5sa \u00f6berg"}, {}}},
        {eleven + "Name: Twelfth", {{"twelfth"}, {}}},
        {eleven + "12\nName: Thirteenth\nEmail: t@x", {}},
        {"Name: Ada\n\xff\xfe\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_user_names_and_emails(c.text), c.expected) << c.text;
}

TEST(IdentityNames, AMissingFileGivesNothing) {
    EXPECT_EQ(read_user_names_and_emails_at("/nonexistent/identity.md"), UserIdentity{});
}

}  // namespace
}  // namespace tarnwick::identity
