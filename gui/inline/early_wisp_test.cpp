#include "gui/inline/early_wisp.h"

#include <gtest/gtest.h>

#include "gui/rewrite/connection_prewarm.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

client::ClientResult<client::InlineRead> field(std::string app, std::string role) {
    client::InlineRead r;
    r.field.app = std::move(app);
    r.field.role = std::move(role);
    r.elem_rect = client::FieldRect{10, 20, 300, 30};
    r.caret_rect = client::FieldRect{50, 25, 1, 16};
    return r;
}

client::ClientResult<client::InlineRead> failed_read() {
    client::ClientError e;
    e.message = "error sending request for url (http://127.0.0.1:1/inline/read-fast) [timeout]";
    return std::unexpected(e);
}

// The early look shows the pill only for a text field of another program,
// while its session is the only one and nobody has decided yet.
TEST(EarlyWisp, ShowsThePillOnlyForATextFieldWhileUndecided) {
    struct Case {
        const char* name;
        std::size_t running;
        std::function<client::ClientResult<client::InlineRead>()> read;
        bool cancelled, shown, read_made;
    } cases[] = {
        {"a text field", 1, [] { return field("gedit", "TextArea"); }, false, true, true},
        {"two sessions running", 2, [] { return field("gedit", "TextArea"); }, false, false, false},
        {"session already cancelled", 1, [] { return field("gedit", "TextArea"); }, true, false, false},
        {"fast read failed", 1, failed_read, false, false, true},
        {"our own window", 1, [] { return field("TARNWICK", "TextArea"); }, false, false, true},
        {"not a place to type", 1, [] { return field("gedit", "PushButton"); }, false, false, true},
    };
    for (const auto& c : cases) {
        WispInputs in;
        in.session = 7;
        in.cancel = std::make_shared<CancelState>();
        if (c.cancelled) in.cancel->cancel();
        in.state = std::make_shared<WispState>();
        in.running_sessions = [&] { return c.running; };
        int reads = 0;
        in.fast_read = [&](std::stop_token) {
            ++reads;
            return c.read();
        };
        std::vector<std::optional<client::OverlayAnchor>> shown;
        in.show = [&](std::uint64_t session, const std::optional<client::OverlayAnchor>& a) {
            EXPECT_EQ(session, 7u);
            shown.push_back(a);
        };
        run_early_wisp(in);
        EXPECT_EQ(reads > 0, c.read_made) << c.name;
        EXPECT_EQ(shown.size(), c.shown ? 1u : 0u) << c.name;
        // The session's take says whether to adopt the pill; afterwards the
        // look can show nothing.
        auto taken = in.state->take();
        EXPECT_EQ(taken.has_value(), c.shown) << c.name;
        if (taken) {
            EXPECT_EQ(taken->first, 7u);
        }
        EXPECT_FALSE(in.state->show_if_undecided(7, [] { ADD_FAILURE() << "shown after the take"; })) << c.name;
        EXPECT_FALSE(in.state->take()) << c.name;
    }
}

TEST(EarlyWisp, ASessionThatDecidesDuringTheReadGetsNothingShown) {
    WispInputs in;
    in.session = 3;
    in.cancel = std::make_shared<CancelState>();
    in.state = std::make_shared<WispState>();
    in.running_sessions = [] { return std::size_t{1}; };
    std::optional<std::pair<std::uint64_t, WispState::Clock::time_point>> taken_during_read{std::pair{99u, WispState::Clock::now()}};
    // The read is told to stop at the take (the session ended or went on
    // without it), so a call still waiting for the daemon ends then.
    std::optional<bool> stopped_before, stopped_after;
    in.fast_read = [&](std::stop_token stop) {
        stopped_before = stop.stop_requested();
        taken_during_read = in.state->take();
        stopped_after = stop.stop_requested();
        return field("gedit", "TextArea");
    };
    int shown = 0;
    in.show = [&](std::uint64_t, const std::optional<client::OverlayAnchor>&) { ++shown; };
    run_early_wisp(in);
    EXPECT_FALSE(taken_during_read);
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(stopped_before, false);
    EXPECT_EQ(stopped_after, true);
}

TEST(ModelPrewarm, AtMostOnceAMinute) {
    rewrite::PrewarmThrottle t;
    struct Step {
        std::int64_t at;
        bool starts;
    } steps[] = {{1000, true}, {1030, false}, {1059, false}, {1061, true}, {1061, false}, {1200, true}};
    for (const auto& s : steps) EXPECT_EQ(t.claim(s.at), s.starts) << s.at;
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite
