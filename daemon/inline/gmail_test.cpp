#include "daemon/inline/gmail.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/inline/inline_fixture.h"

namespace tarnwick::inline_windows {
namespace {

using nlohmann::json;
using testing::one_window;
using testing::SimInline;

json compose_page(std::string body, json toggle) {
    json compose{{"id", "body"}, {"role", "entry"}, {"name", "Message Body"}, {"value", std::move(body)},
                 {"text", true}, {"caret", 3}};
    json children = json::array({compose});
    if (!toggle.is_null()) children.push_back(std::move(toggle));
    return json{{"id", "root"},
                {"role", "frame"},
                {"name", "Gmail"},
                {"children", {{{"id", "page"}, {"role", "document web"}, {"name", "Gmail"}, {"children", children}}}}};
}

json toggle(json extra = json::object()) {
    json t{{"id", "toggle"}, {"role", "push button"}, {"name", "Show trimmed content"}, {"actions", {"click"}}};
    for (auto& [k, v] : extra.items()) t[k] = v;
    return t;
}

TEST(GmailQuote, PressesTheTrimmedContentToggleAndReturnsTheTextBefore) {
    SimInline d(one_window(compose_page("Thanks, that works", toggle()), "body"));
    auto out = expand_gmail_quote(*d.rt, 500);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_TRUE(out->expanded);
    EXPECT_EQ(out->pre_expand_text, "Thanks, that works");
    EXPECT_EQ(*d.sim->action_count("toggle"), 1);
    EXPECT_EQ(d.sim->caret_of("body")->first, 3u);  // the caret is put back
    EXPECT_TRUE(d.sim->injected_keys().empty());
}

TEST(GmailQuote, TheToggleIsPressedThroughItsDefaultActionAndOnlyThat) {
    const struct {
        json toggle;
        bool pressed;
    } cases[] = {
        // An image or a link is pressed the same way as a button.
        {toggle({{"role", "image"}, {"actions", {"press"}}}), true},
        {toggle({{"role", "link"}, {"actions", {"jump"}}}), true},
        // Its action's name is for the log only: an unread name does not
        // keep the press from happening.
        {toggle({{"fail", {{"action:name", "timeout"}}}}), true},
        {toggle({{"actions", json::array()}}), false},  // nothing to press it with
        {toggle({{"fail", {{"action:do", "access_denied"}}}}), false},
        {toggle({{"fail", {{"pattern:action", "element_gone"}}}}), false},
    };
    for (const auto& c : cases) {
        SimInline d(one_window(compose_page("Thanks, that works", c.toggle), "body"));
        auto out = expand_gmail_quote(*d.rt, 500);
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_EQ(out->expanded, c.pressed) << c.toggle.dump();
        EXPECT_EQ(*d.sim->action_count("toggle"), c.pressed ? 1 : 0) << c.toggle.dump();
    }
}

TEST(GmailQuote, LeavesTheToggleAloneWhenThereIsNothingToDo) {
    const struct {
        std::string body;
        json toggle;
    } cases[] = {
        {"Thanks\nOn Monday Ann <ann@example.com> wrote:", toggle()},    // the quote is already there
        {"Thanks", toggle({{"expand_state", 1}})},             // the toggle shows it already
        {"Thanks", toggle({{"name", "Hide trimmed content"}})},         // ... by its label
        {"Thanks", json(nullptr)},                                       // no toggle at all
        {"Thanks", toggle({{"name", "Send"}})},                          // a button that is not the toggle
        // The toggle is known by its label only: the page's id of another
        // button does not make it the toggle.
        {"Thanks", toggle({{"name", "More options"}, {"accessible_id", "ajR"}})},
    };
    for (const auto& c : cases) {
        SimInline d(one_window(compose_page(c.body, c.toggle), "body"));
        auto out = expand_gmail_quote(*d.rt, 500);
        ASSERT_TRUE(out.has_value());
        EXPECT_FALSE(out->expanded) << c.body << " " << c.toggle.dump();
        EXPECT_FALSE(out->pre_expand_text.has_value());
        if (!c.toggle.is_null()) {
            EXPECT_EQ(*d.sim->action_count("toggle"), 0) << c.toggle.dump();
        }
    }
}

TEST(GmailQuote, QuoteArrivalIsAMarkerOrFiftyMoreCharacters) {
    EXPECT_FALSE(quote_arrived(120, std::string(169, 'x')));
    EXPECT_TRUE(quote_arrived(120, std::string(170, 'x')));
    EXPECT_TRUE(quote_arrived(120, "short\n---------- Forwarded message ---------"));
}

}  // namespace
}  // namespace tarnwick::inline_windows
