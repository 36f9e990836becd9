#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "gui/shell/deep_link.h"
#include "gui/shell/single_instance.h"
#include "platform/app_id.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui {
namespace {

TEST(SingleInstance, ALaterStartHandsItsCommandLineOverAndEnds) {
    testing::TempDir d;
    auto folder = d.path() / "run";
    auto first = SingleInstance::acquire(folder, {"tarnwick"}, "/");
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(*first);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> got;
    (*first)->serve([&](std::vector<std::string> args, std::string cwd) {
        std::lock_guard l(m);
        got.push_back(args);
        EXPECT_EQ(cwd, "/tmp");
        cv.notify_all();
    });
    for (const char* link : {"tarnwick://auth?code=1", "tarnwick://referral"}) {
        auto second = SingleInstance::acquire(folder, {"tarnwick", link}, "/tmp");
        ASSERT_TRUE(second) << second.error().to_string();
        EXPECT_FALSE(*second);  // handed over
    }
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return got.size() == 2; }));
    EXPECT_EQ(got[0], (std::vector<std::string>{"tarnwick", "tarnwick://auth?code=1"}));
    l.unlock();

    // Once the first ends, the next start becomes the running instance.
    first->reset();
    auto third = SingleInstance::acquire(folder, {"tarnwick"}, "/");
    ASSERT_TRUE(third);
    EXPECT_TRUE(*third);
}

TEST(SingleInstance, ALongLinkIsHandedOverAndATooLongOneNeverMakesASecondInstance) {
    testing::TempDir d;
    auto folder = d.path() / "run";
    auto first = SingleInstance::acquire(folder, {"tarnwick"}, "/");
    ASSERT_TRUE(first && *first);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::size_t> sizes;
    (*first)->serve([&](std::vector<std::string> args, std::string) {
        std::lock_guard l(m);
        sizes.push_back(args.back().size());
        cv.notify_all();
    });
    const std::string long_link = "tarnwick://auth?error=" + std::string(200 * 1024, 'e');
    auto second = SingleInstance::acquire(folder, {"tarnwick", long_link}, "/");
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_FALSE(*second);
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return sizes.size() == 1; }));
        EXPECT_EQ(sizes[0], long_link.size());
    }
    const std::string too_long = "tarnwick://auth?error=" + std::string(kMaxHandoffLink + 70 * 1024, 'e');
    auto third = SingleInstance::acquire(folder, {"tarnwick", too_long}, "/");
    ASSERT_FALSE(third);
    EXPECT_TRUE(third.error().is(kAnotherInstance)) << third.error().to_string();
    std::lock_guard l(m);
    EXPECT_EQ(sizes.size(), 1u);
}

TEST(DeepLink, OnlyALoneArgumentOfTheProgramsScheme) {
    using V = std::vector<std::string>;
    EXPECT_EQ(deep_link_from_args(V{"tarnwick", "tarnwick://auth?code=x"}), "tarnwick://auth?code=x");
    EXPECT_EQ(deep_link_from_args(V{"tarnwick", "TARNWICK://referral"}), "TARNWICK://referral");
    EXPECT_FALSE(deep_link_from_args(V{"tarnwick", "tarnwick://auth", "--show-companion"}));
    EXPECT_FALSE(deep_link_from_args(V{"tarnwick", "https://example.com"}));
    EXPECT_FALSE(deep_link_from_args(V{"tarnwick", "--show-companion"}));
    EXPECT_FALSE(deep_link_from_args(V{"tarnwick", "tarnwick:"}));
    EXPECT_FALSE(deep_link_from_args(V{"tarnwick", "tarnwick://a b"}));
    EXPECT_FALSE(deep_link_from_args(V{"tarnwick"}));
    EXPECT_EQ(deep_link_for_log("tarnwick://auth?code=secret#x"), "tarnwick://auth");
}

}  // namespace
}  // namespace tarnwick::gui

namespace tarnwick::gui {
namespace {

TEST(DeepLink, DesktopEntryHandsTheSchemeToTheProgram) {
    auto entry = scheme_handler_entry("/opt/My Apps/tarnwick");
    ASSERT_TRUE(entry);
    const std::string e = *entry;
    EXPECT_NE(e.find("Exec=\"/opt/My Apps/tarnwick\" %u\n"), std::string::npos) << e;
    EXPECT_NE(e.find("MimeType=x-scheme-handler/tarnwick;\n"), std::string::npos);
    // The windows are matched to the entry by the name the program gives them.
    EXPECT_NE(e.find(std::string("\nStartupWMClass=") + platform::kWindowClass + "\n"), std::string::npos) << e;
    EXPECT_EQ(e.rfind("[Desktop Entry]\n", 0), 0u);
    // Quoting escapes first, then the string escapes over them.
    EXPECT_NE(scheme_handler_entry("/a/$x\"y")->find("Exec=\"/a/\\\\$x\\\\\"y\" %u"), std::string::npos);
    EXPECT_EQ(scheme_handler_entry("/a/t", "/i\nExec=evil")->find("\nExec=evil"), std::string::npos);
}

TEST(DeepLink, TheDashboardLinkNamesItsPage) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"tarnwick://dashboard", ""},
        {"tarnwick://dashboard/", ""},
        {"TARNWICK://Dashboard", ""},
        {"tarnwick://dashboard/privacy", "privacy"},
        {"tarnwick://dashboard/home?x=1", "home"},
        {"tarnwick:dashboard", ""},
        {"tarnwick://dashboardx", std::nullopt},
        {"tarnwick://dashboard/../x", std::nullopt},
        {"tarnwick://auth?code=1", std::nullopt},
        {"https://dashboard", std::nullopt},
    };
    for (const auto& [url, page] : cases) EXPECT_EQ(dashboard_link_page(url), page) << url;
}

}  // namespace
}  // namespace tarnwick::gui
