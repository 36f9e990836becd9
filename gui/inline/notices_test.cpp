#include "gui/inline/notices.h"
#include "gui/inline/failure.h"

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

namespace tarnwick::gui::inline_rewrite {
namespace {

// Every text the rewrite's lessons and failures show, on each kind of
// session: where the session gives the program no key state (every
// Wayland desktop) none of them names a key of the program's or a gesture
// of one, only the user's own desktop shortcut for the command; where it
// gives key state (X11) they name the key.
TEST(PostRewriteNotices, NoTextNamesAKeyTheSessionCannotDeliver) {
    std::vector<std::string> keys;
    for (std::uint8_t k = 0; k <= 8; ++k) keys.push_back(rewrite_key_label(k));
    for (const char* g : {"Double-tap", "double-tap", "Esc", "LONG-press", "Super+Shift+G"}) keys.push_back(g);
    const struct {
        const char* session;
        bool unseen;
    } sessions[] = {{"X11", false}, {"sway", true}, {"KWin", true}, {"GNOME Shell", true}};
    // Errors whose sentence tells the user to press the key again.
    const char* errors[] = {"no text area found", "accessibility is still starting for this app",
                            "secure input is on", "inline deliver: axerror", "compose read stale"};
    for (const auto& s : sessions) {
        SCOPED_TRACE(s.session);
        NoticeRig r;
        r.dictation_key = 6;
        auto d = r.deps();
        d.keys_unseen = [&] { return s.unseen; };
        first_wild_rewrite_finale(d, "Notes", "ax_value");
        for (int i = 0; i < 5; ++i) five_rewrite_dictation_tip(d);
        esc_hint_after_cancel(d);
        // The lessons are there on every session (the Esc hint only where
        // Esc stops a rewrite).
        ASSERT_EQ(r.messages.size(), s.unseen ? 2u : 3u);
        const std::string key = s.unseen ? shortcut_label("--rewrite") : rewrite_key_label(std::nullopt);
        for (const char* e : errors) r.messages.push_back(failure_message(SessionError::plain(e), key, ""));
        r.messages.push_back(secure_input_message(key));
        for (const auto& m : r.messages) {
            ASSERT_FALSE(m.empty());
            if (!s.unseen) continue;
            for (const auto& k : keys) EXPECT_EQ(m.find(k), std::string::npos) << k << " in: " << m;
        }
        if (s.unseen) {
            EXPECT_NE(r.messages[0].find("Press your shortcut for tarnwick --edit to ask for a correction"),
                      std::string::npos) << r.messages[0];
            EXPECT_NE(r.messages[1].find("press your shortcut for tarnwick --dictate"), std::string::npos)
                << r.messages[1];
            EXPECT_NE(r.messages.back().find("then press your shortcut for tarnwick --rewrite again"),
                      std::string::npos) << r.messages.back();
        } else {
            EXPECT_NE(r.messages[0].find("Double-tap right Shift"), std::string::npos) << r.messages[0];
        }
    }
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite
