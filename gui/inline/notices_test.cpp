#include "gui/inline/notices.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

namespace fs = std::filesystem;

struct NoticeRig {
    tarnwick::testing::TempDir dir;
    bool onboarded = true, tutorial = false, dictation = false;
    std::uint8_t dictation_key = 0;
    std::vector<std::string> messages;
    std::vector<std::string> events;
    NoticeDeps deps() {
        NoticeDeps d;
        d.app_data = dir.path() / "app";
        d.onboarding_complete = [this] { return onboarded; };
        d.tutorial_active = [this] { return tutorial; };
        d.dictation_enabled = [this] { return dictation; };
        d.dictation_key = [this] { return dictation_key; };
        d.rewrite_key = [] { return std::optional<std::uint8_t>(); };
        d.message = [this](const std::string& t) { messages.push_back(t); };
        d.analytics = [this](const std::string& n, const nlohmann::json& p) { events.push_back(n + " " + p.dump()); };
        return d;
    }
};

TEST(PostRewriteNotices, FirstWildRewriteOnceAndNotInOurOwnWindows) {
    NoticeRig r;
    const auto d = r.deps();
    for (auto [app, method] : {std::pair{"Tarnwick Dashboard", "ax_value"}, std::pair{"  ", "ax_value"},
                               std::pair{"Notes", "noop"}})
        first_wild_rewrite_finale(d, app, method);
    r.tutorial = true;
    first_wild_rewrite_finale(d, "Notes", "ax_value");
    EXPECT_TRUE(r.messages.empty());
    r.tutorial = false;
    first_wild_rewrite_finale(d, " Notes ", "ax_value");
    first_wild_rewrite_finale(d, "Mail", "ax_value");
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], "Your rewrite landed in Notes. Double-tap right Shift to ask for a correction, like "
                             "\u2018shorter\u2019. To compare it with the original, ask me \u2018show my last rewrite\u2019 "
                             "while it is still recent.");
    EXPECT_EQ(r.events, std::vector<std::string>{R"(first_wild_rewrite {"app":"Notes"})"});
}

TEST(PostRewriteNotices, DictationTipOnTheFifthRewriteAndCounters) {
    struct Case {
        const char* name;
        bool enabled;
        std::uint8_t key;
        std::string tail;  // empty: no message
    } cases[] = {
        {"no key", false, 0, "Turn on dictation in Settings, pick a dictation key, then hold it and speak into any text box."},
        {"same key as the rewrite", false, 6,
         "Turn on dictation in Settings, then LONG-press right Shift and speak into any text box (a short press stays the "
         "rewrite)."},
        {"another key", false, 7, "Turn on dictation in Settings, then hold left Ctrl and speak into any text box."},
        {"already on", true, 7, ""},
    };
    for (const auto& c : cases) {
        NoticeRig r;
        r.dictation = c.enabled;
        r.dictation_key = c.key;
        const auto d = r.deps();
        for (int i = 0; i < 4; ++i) five_rewrite_dictation_tip(d);
        EXPECT_EQ(read_counter(d.app_data / "rewrite-count"), 4u) << c.name;
        EXPECT_TRUE(r.messages.empty()) << c.name;
        five_rewrite_dictation_tip(d);
        five_rewrite_dictation_tip(d);
        EXPECT_EQ(read_counter(d.app_data / "rewrite-count"), 4294967295u) << c.name;
        if (c.tail.empty()) {
            EXPECT_TRUE(r.messages.empty()) << c.name;
        } else {
            ASSERT_EQ(r.messages.size(), 1u) << c.name;
            EXPECT_EQ(r.messages[0], "Five rewrites in, you've got the key down. One more trick when you're ready: you can "
                                     "talk to me instead of typing. " +
                                         c.tail)
                << c.name;
        }
    }
    NoticeRig r;
    const auto d = r.deps();
    EXPECT_EQ(bump_wild_rewrite_total(d), 1u);
    std::ofstream(d.app_data / "wild-rewrite-total") << " +41 \n";
    EXPECT_EQ(bump_wild_rewrite_total(d), 42u);
    std::ofstream(d.app_data / "wild-rewrite-total") << "4294967295";
    EXPECT_EQ(bump_wild_rewrite_total(d), 4294967295u);
    std::ofstream(d.app_data / "wild-rewrite-total") << "lots";
    EXPECT_EQ(bump_wild_rewrite_total(d), 1u);
    EXPECT_EQ(bump_wild_rewrite_total(NoticeDeps{}), 0u);
}

TEST(PostRewriteNotices, EscHintOnceAfterOnboarding) {
    NoticeRig r;
    r.onboarded = false;
    const auto d = r.deps();
    esc_hint_after_cancel(d);
    r.onboarded = true;
    esc_hint_after_cancel(d);
    esc_hint_after_cancel(d);
    EXPECT_EQ(r.messages, std::vector<std::string>{"You stopped me mid-write. Esc (or Backspace) always does that, "
                                                   "instantly. Your keyboard stays yours."});
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite
