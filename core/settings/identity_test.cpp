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

}  // namespace
}  // namespace tarnwick::identity
