// Keeping GL out of the program: the variables are set only where the user
// left them unset, and put back as they were.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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

TEST(GlOff, PagesDrawOnAGpuOnlyWithARenderNodeAndSoftwareGlNotForced) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("tw-dri-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct Case {
        std::vector<std::string> files;
        const char* forced;
        bool gpu;
    };
    const Case cases[] = {
        {{}, nullptr, false},
        {{"card0"}, nullptr, false},
        {{"card0", "renderD128"}, nullptr, true},
        {{"renderD129"}, "", true},
        {{"renderD128"}, "0", true},
        {{"renderD128"}, "false", true},
        {{"renderD128"}, "1", false},
        {{"renderD128"}, "true", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.files) + " forced=" + (c.forced ? c.forced : "(unset)"));
        for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
        for (const auto& f : c.files) std::ofstream(dir / f).put('\n');
        EXPECT_EQ(gl_on_gpu(dir.string(), c.forced), c.gpu);
    }
    // A folder that is not there: no GPU.
    EXPECT_FALSE(gl_on_gpu((dir / "missing").string(), nullptr));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::gui
