#include "daemon/body/field_context.h"

#include <gtest/gtest.h>

namespace tarnwick::body {
namespace {

// A surface whose dictionary learned "Home" and "New message" as chrome.
std::shared_ptr<BodyState> state_with(const std::string& surface, std::chrono::seconds age) {
    auto dict = std::make_shared<BodyDictionary>();
    for (const char* l : {"Home", "New message"}) dict->boiler[fold_digit_runs(normalize_line_key(l))] = 0.9;
    auto entry = std::make_shared<DictionaryEntry>();
    entry->dictionary = dict;
    entry->body_v = 7;
    entry->loaded_at = std::chrono::steady_clock::now() - age;
    auto s = std::make_shared<BodyState>();
    s->publish(surface, entry);
    return s;
}

TEST(FieldContext, RefinementStripsOnlyThePagePartWithTheSurfacesDictionary) {
    const auto state = state_with("mail.example.com", std::chrono::seconds(5));
    const std::string field = "FOCUSED FIELD CONTENT AROUND THE CURSOR:\nHome\n\u25B6 THE FOCUSED FIELD IS HERE\nDear Ada,";
    struct Case {
        std::optional<std::string> domain;
        std::string in, out, freshness;
    };
    const std::vector<Case> cases = {
        // Never learned: cold, unchanged.
        {std::string("other.example.com"), "Home\nHello team", "Home\nHello team", "cold"},
        // No cursor window: the whole text is cleaned.
        {std::string("mail.example.com"), "Home\nHello team, the notes are attached\nNew message",
         "Hello team, the notes are attached", "fresh"},
        // Cursor window without a page part: unchanged.
        {std::string("mail.example.com"), field, field, "fresh"},
        // Cursor window and page: the field part keeps its "Home".
        {std::string("mail.example.com"),
         field + "\n\nSURROUNDING PAGE / APP CONTEXT:\nHome\nQuarterly numbers look fine\nNew message",
         field + "\n\nSURROUNDING PAGE / APP CONTEXT:\nQuarterly numbers look fine", "fresh"},
        {std::string("mail.example.com"), "", "", "fresh"},
        // Sections stay, and a learned line right before a chat header stays.
        {std::string("mail.example.com"), "CONTENT ABOVE THE FIELD:\nHome\nNew message\n\n[10:42] Ada: see you",
         "CONTENT ABOVE THE FIELD:\nNew message\n\n[10:42] Ada: see you", "fresh"},
    };
    for (const auto& c : cases) {
        const auto r = refine_context(*state, "Chrome", c.domain, c.in);
        EXPECT_EQ(r.text, c.out) << c.in;
        EXPECT_EQ(r.freshness, c.freshness) << c.in;
    }
    const auto old = state_with("Notes", std::chrono::seconds(400));
    const auto read = refine_read_context(*old, "Notes", std::nullopt, "Home\nplain words here", "New message");
    EXPECT_EQ(read.freshness, "stale");
    EXPECT_EQ(read.local_context, "plain words here");
    EXPECT_EQ(read.context, "");
}

TEST(FieldContext, PageContextJoinsOnlyNonBlankParts) {
    EXPECT_EQ(with_page_context("  field  ", "  page  "), "  field\n\nSURROUNDING PAGE / APP CONTEXT:\npage  ");
    EXPECT_EQ(with_page_context(" \n", "  page"), "  page");
    EXPECT_EQ(with_page_context("field ", "\t"), "field ");
    EXPECT_EQ(with_page_context(" ", ""), "");
}

}  // namespace
}  // namespace tarnwick::body
