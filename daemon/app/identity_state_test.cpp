#include "daemon/app/identity_state.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarnwick::identity_state {
namespace {

TEST(IdentityState, NameComesFromTheIdentityFilesNameLine) {
    testing::TempDir dir;
    struct Case {
        std::optional<std::string> file;  // nothing: no file
        std::optional<std::string> want;
    } cases[] = {
        {"Name: Ann Lee\r\nEmail: ann@x.io\n", "Ann Lee"},
        {"Email: ann@x.io\nName: UNKNOWN\nName: Bo\n", std::nullopt},
        {"Name:   \nName: Bo\n", std::nullopt},
        {"name: Ann\n", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = dir.path() / "identity.txt";
        std::filesystem::remove(path);
        if (c.file) std::ofstream(path) << *c.file;
        EXPECT_EQ(load(path)->user_name.get(), c.want) << c.file.value_or("<no file>");
    }
    // A folder in place of the file cannot be read: no name, no failure.
    EXPECT_EQ(load(dir.path())->user_name.get(), std::nullopt);
}

TEST(IdentityState, BlankTextClearsTheName) {
    IdentityState s;
    set_global_optional_text(s.user_name, "Ann");
    EXPECT_EQ(s.user_name.get(), "Ann");
    set_global_optional_text(s.user_name, " \t\n");
    EXPECT_EQ(s.user_name.get(), std::nullopt);
    set_global_optional_text(s.user_name, "Bo");
    EXPECT_EQ(s.user_name.get(), "Bo");
    set_global_optional_text(s.user_name, "");
    EXPECT_EQ(s.user_name.get(), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::identity_state
