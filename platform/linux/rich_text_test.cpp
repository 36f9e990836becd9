#include "platform/linux/rich_text.h"

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace tarnwick::platform::linux_backend {
namespace {

RichNode node(std::u32string text, bool block, std::map<std::int32_t, std::size_t> children = {}) {
    return RichNode{std::move(text), std::move(children), block};
}

// A reply body as Chromium shows it: two typed lines (the second with a
// link), a line break, and the quoted message (its attribution and the
// quote as blocks of their own).
std::vector<RichNode> reply_body() {
    return {
        node(U"\uFFFC\uFFFC\n\uFFFC", true, {{0, 1}, {1, 2}, {3, 4}}),  // 0 the field
        node(U"sounds good", true),                                      // 1
        node(U"second \uFFFC after", true, {{7, 3}}),                    // 2
        node(U"link", false),                                            // 3
        node(U"\uFFFC\uFFFC", true, {{0, 5}, {1, 6}}),                   // 4 the quote
        node(U"Ann wrote:", true),                                       // 5
        node(U"Can we?", true),                                          // 6
    };
}

std::u32string u(std::string_view s) { return text::to_u32(s); }

TEST(RichLayout, ReadsAsThePageLaysItOut) {
    struct Case {
        const char* name;
        std::vector<RichNode> nodes;
        std::string text;
    };
    const std::vector<Case> cases{
        {"reply", reply_body(), "sounds good\nsecond link after\n\nAnn wrote:\nCan we?"},
        // Blocks whose own text ends a line get no second break; an
        // object that is not text (an image) adds nothing.
        {"lines", {node(U"\uFFFC\uFFFC", true, {{0, 1}, {1, 2}}), node(U"a\n", true), node(U"b\uFFFCc", true)}, "a\nbc"},
        // Text after a block starts a new line; text before one ends it.
        {"mixed", {node(U"x\uFFFCy", true, {{1, 1}}), node(U"mid", true)}, "x\nmid\ny"},
        {"plain", {node(U"just text", true)}, "just text"},
    };
    for (const auto& c : cases) {
        auto l = RichLayout::build(c.nodes);
        ASSERT_TRUE(l) << c.name;
        EXPECT_EQ(text::from_u32(l->text()), c.text) << c.name;
        EXPECT_EQ(l->length(), static_cast<std::int32_t>(u(c.text).size())) << c.name;
    }
}

TEST(RichLayout, RefusesAChildOutOfRangeOrReachedTwice) {
    EXPECT_FALSE(RichLayout::build({}));
    EXPECT_FALSE(RichLayout::build({node(U"\uFFFC", true, {{0, 3}})}));
    EXPECT_FALSE(RichLayout::build({node(U"\uFFFC\uFFFC", true, {{0, 1}, {1, 1}}), node(U"a", true)}));
    EXPECT_FALSE(RichLayout::build({node(U"\uFFFC", true, {{0, 1}}), node(U"\uFFFC", true, {{0, 0}})}));
}

TEST(RichLayout, MapsEachObjectsOffsetsIntoTheText) {
    auto l = RichLayout::build(reply_body());
    ASSERT_TRUE(l);
    const auto t = l->text();
    const auto at = [&](std::string_view s) { return static_cast<std::int32_t>(t.find(u(s))); };
    // The field's own offsets: each child is one character of it.
    EXPECT_EQ(l->flat_start(0, 0), 0);
    EXPECT_EQ(l->flat_start(0, 1), at("second"));
    EXPECT_EQ(l->flat_end(0, 1), at("\nsecond"));  // the draft's line ends before the break
    EXPECT_EQ(l->flat_start(0, 3), at("Ann"));
    EXPECT_EQ(l->flat_start(0, 4), l->length());
    EXPECT_EQ(l->child_at(0, 1), std::optional<std::size_t>(2));
    EXPECT_EQ(l->child_at(0, 2), std::nullopt);  // the field's own line break
    // A child's own offsets.
    EXPECT_EQ(l->flat_start(2, 7), at("link"));
    EXPECT_EQ(l->flat_start(3, 2), at("nk"));
    EXPECT_EQ(l->flat_end(6, 7), l->length());
}

TEST(RichLayout, ARangeIsNamedInTheDeepestObjectHoldingBothEnds) {
    auto l = RichLayout::build(reply_body());
    ASSERT_TRUE(l);
    const auto t = l->text();
    const auto at = [&](std::string_view s) { return static_cast<std::int32_t>(t.find(u(s))); };
    struct Case {
        const char* name;
        std::int32_t s, e;
        std::optional<RichLayout::Span> want;
    };
    const std::vector<Case> cases{
        {"inside the draft", 2, 6, RichLayout::Span{1, 2, 6}},
        {"the whole draft", 0, at("\nsecond"), RichLayout::Span{1, 0, 11}},
        {"caret in the link", at("nk"), at("nk"), RichLayout::Span{3, 2, 2}},
        // Both typed lines: the field's own offsets, each line whole.
        {"both lines", 0, at("\n\nAnn"), RichLayout::Span{0, 0, 2}},
        // The draft and the break after it, up to the quote.
        {"down to the quote", 0, at("Ann"), RichLayout::Span{0, 0, 3}},
        {"end of the field", l->length(), l->length(), RichLayout::Span{6, 7, 7}},
        {"from inside one line into the next", 3, at("after"), std::nullopt},
        {"backwards", 5, 2, std::nullopt},
        {"past the end", 0, l->length() + 1, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = l->span(c.s, c.e);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->node, c.want->node) << c.name;
        EXPECT_EQ(got->start, c.want->start) << c.name;
        EXPECT_EQ(got->end, c.want->end) << c.name;
    }
}

TEST(RichLayout, ACharacterIsFoundInTheObjectThatHoldsIt) {
    auto l = RichLayout::build(reply_body());
    ASSERT_TRUE(l);
    using P = std::pair<std::size_t, std::int32_t>;
    EXPECT_EQ(l->character(0), std::optional<P>(P{1, 0}));
    // The break between the two lines belongs to no object: the next
    // character stands for it.
    EXPECT_EQ(l->character(11), std::optional<P>(P{2, 0}));
    // The field's own line break is its character.
    const auto own_break = static_cast<std::int32_t>(l->text().find(U"\n\nAnn")) + 1;
    EXPECT_EQ(l->character(own_break), std::optional<P>(P{0, 2}));
    // At the end, the last character.
    EXPECT_EQ(l->character(l->length()), std::optional<P>(P{6, 6}));
    EXPECT_FALSE(RichLayout::build({node(U"", true)})->character(0));
}

}  // namespace
}  // namespace tarnwick::platform::linux_backend
