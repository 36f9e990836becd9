#include "gui/shell/update_notice.h"

#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "core/desktop/app_version.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::update_notice {
namespace {

const std::string A = "Tarnwick has new aquarium settings, including Push to open.";
const std::string B = "Soon the aquarium will have a new design.";
const std::string C = "Check your todo list in the dashboard!";
const std::string More = "There's more in the dashboard under What's new.";

TEST(UpdateNotice, MessagesByRecordedVersion) {
    struct Case {
        const char* what;
        std::optional<std::string> recorded;
        std::optional<std::string> text;
        bool cta;
    };
    const Case cases[] = {
        {"fresh install", std::nullopt, std::nullopt, false},
        {"same version", std::string(app_version::APP_VERSION), std::nullopt, false},
        {"from 0.1.60", "0.1.60", B + " ||| " + A, true},
        {"from 0.1.52: over budget", "0.1.52", B + " ||| " + A + " ||| " + More, true},
        {"from 0.1.55: three parts fit", "0.1.55", C + " ||| " + B + " ||| " + A, true},
        {"unparsable", "abc", std::nullopt, false},
        {"newer than this build", "99.0.0", std::nullopt, false},
        {"from 0.1.64", "0.1.64", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = compose(c.recorded);
        ASSERT_EQ(m.has_value(), c.text.has_value());
        if (!m) continue;
        EXPECT_EQ(m->text, *c.text);
        EXPECT_EQ(m->cta_label.has_value(), c.cta);
        if (c.cta) {
            EXPECT_EQ(*m->cta_label, "Open settings");
            EXPECT_EQ(*m->cta_page, "aquarium");
        }
    }
}

TEST(UpdateNotice, PendingDropsOlderNoticesOfOneKeyAndBudgetsParts) {
    auto p = pending_notices(std::string("0.1.52"));
    std::vector<std::string_view> versions;
    for (const auto& n : p) versions.push_back(n.version);
    EXPECT_EQ(versions, (std::vector<std::string_view>{"0.1.64", "0.1.61", "0.1.57", "0.1.54"}));
    EXPECT_EQ(fit_to_budget(p, 3).size(), 3u);
    EXPECT_EQ(fit_to_budget(p, 2).size(), 2u);
    // The first notice is taken even when it alone is over the budget.
    std::vector<UpdateNotice> big{p.back(), p.front()};
    EXPECT_EQ(fit_to_budget(big, 1).size(), 1u);
    EXPECT_TRUE(fit_to_budget({}, 3).empty());
}

TEST(UpdateNotice, LastSeenFile) {
    testing::TempDir tmp;
    EXPECT_FALSE(read_last_seen(tmp.path()).has_value());
    std::ofstream(tmp.path() / "last-seen-version") << "  \n";
    EXPECT_FALSE(read_last_seen(tmp.path()).has_value());
    std::ofstream(tmp.path() / "last-seen-version") << " 0.1.60\n";
    EXPECT_EQ(read_last_seen(tmp.path()), std::optional<std::string>("0.1.60"));
    record_last_seen_version(tmp.path() / "sub");
    EXPECT_EQ(*try_read_file(tmp.path() / "sub" / "last-seen-version"), app_version::APP_VERSION);
}

// A start's catch-up: what it posts and when the version counts as seen.
TEST(UpdateNotice, CatchUpPostsOnceAndCountsTheVersionSeenWhenShown) {
    const std::string kThis(app_version::APP_VERSION);
    struct Case {
        const char* what;
        std::optional<std::string> recorded;
        bool onboarding_complete;
        bool post_accepts;
        bool posted;               // the message went to `post`
        std::optional<std::string> recorded_after_post;  // before `seen` is called
    };
    const Case cases[] = {
        {"onboarding not finished", "0.1.60", false, true, false, "0.1.60"},
        {"this version seen", kThis, true, true, false, kThis},
        {"an older version: waits for a page", "0.1.60", true, true, true, "0.1.60"},
        {"an older version, refused: seen at once", "0.1.60", true, false, true, kThis},
        {"nothing new to tell", "0.1.64", true, true, false, kThis},
        {"a fresh install", std::nullopt, true, true, false, kThis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir tmp;
        if (c.recorded) std::ofstream(tmp.path() / "last-seen-version") << *c.recorded;
        std::vector<std::string> posted;
        std::function<void()> seen;
        catch_up(tmp.path(), c.onboarding_complete, [&](const Message& m, std::function<void()> shown) {
            posted.push_back(m.text);
            seen = std::move(shown);
            return c.post_accepts;
        });
        ASSERT_EQ(posted.size(), c.posted ? 1u : 0u);
        if (c.posted) {
            EXPECT_EQ(posted[0], compose(c.recorded)->text);
        }
        EXPECT_EQ(read_last_seen(tmp.path()), c.recorded_after_post);
        if (c.posted && c.post_accepts) {
            seen();  // the message reached a page
            EXPECT_EQ(read_last_seen(tmp.path()), std::optional<std::string>(kThis));
        }
    }
}

}  // namespace
}  // namespace tarnwick::gui::update_notice
