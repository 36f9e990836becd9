// Keeping GL out of the program: the variables are set only where the user
// left them unset, and put back as they were.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gui/host/gl_off.h"
#include "testing/scoped_env.h"

namespace tarnwick::gui {
namespace {

std::optional<std::string> gl_off_env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

TEST(GlOff, SetsOnlyWhatTheUserLeftUnsetAndPutsItBack) {
    constexpr const char* kGdk = "GDK_GL";
    constexpr const char* kFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
    constexpr const char* kDirs = "__EGL_VENDOR_LIBRARY_DIRS";
    struct Case {
        const char* what;
        std::optional<std::string> gdk, files, dirs;  // the user's values
        std::optional<std::string> gdk_during;        // GDK_GL between the two calls
        bool files_changed;                           // whether the vendor list was replaced
    };
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, "disable", true},
        {"user's GL choice and vendor", "always", "/etc/glvnd/mine.json", std::nullopt, "always", false},
        {"user's vendor folders", std::nullopt, std::nullopt, "/opt/gl/vendors", "disable", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ScopedEnv env;
        env.set(kGdk, c.gdk);
        env.set(kFiles, c.files);
        env.set(kDirs, c.dirs);

        keep_gl_out_of_program();
        EXPECT_EQ(gl_off_env(kGdk), c.gdk_during);
        if (c.files_changed) {
            ASSERT_TRUE(gl_off_env(kFiles).has_value());
            // Names no file the EGL loader could open.
            EXPECT_FALSE(std::filesystem::exists(*gl_off_env(kFiles)));
        } else {
            EXPECT_EQ(gl_off_env(kFiles), c.files);
        }
        EXPECT_EQ(gl_off_env(kDirs), c.dirs);

        restore_gl_environment();
        EXPECT_EQ(gl_off_env(kGdk), c.gdk);
        EXPECT_EQ(gl_off_env(kFiles), c.files);
        EXPECT_EQ(gl_off_env(kDirs), c.dirs);
        // A second restore changes nothing.
        restore_gl_environment();
        EXPECT_EQ(gl_off_env(kGdk), c.gdk);
    }
}

TEST(GlOff, PageProcessesStartWithoutGtksGlAndTheUsersChoiceStands) {
    constexpr const char* kGdk = "GDK_GL";
    for (const std::optional<std::string>& user : {std::optional<std::string>(), std::optional<std::string>("always")}) {
        SCOPED_TRACE(user.value_or("(unset)"));
        testing::ScopedEnv env;
        env.set(kGdk, user);
        {
            PageProcessGlOff off;
            EXPECT_EQ(gl_off_env(kGdk), user.value_or("disable"));
        }
        EXPECT_EQ(gl_off_env(kGdk), user);
    }
}

}  // namespace
}  // namespace tarnwick::gui
