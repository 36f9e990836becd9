// The final text as each kind of field takes it: list HTML for webmail and
// Notion bodies, LinkedIn's paragraph breaks, X's single line feeds; and the
// program's delivery surface applying them when the text is prepared.
#include "gui/inline/delivery_text.h"

#include <gtest/gtest.h>

#include "gui/inline/model_call.h"
#include "gui/rewrite/delivery.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

using rewrite::RewriteTarget;
using rewrite::TargetKind;

RewriteTarget gmail_body() {
    RewriteTarget t;
    t.app = "Chromium";
    t.role = "textarea";
    t.aria_label = "Message Body";
    t.url = "https://mail.google.com/mail/u/0/#inbox?compose=new";
    return t;
}

RewriteTarget notion_page(TargetKind kind) {
    RewriteTarget t;
    t.app = "Firefox";
    t.role = "textarea";
    t.url = "https://www.notion.so/Plan-1a2b";
    t.kind = kind;
    return t;
}

TEST(DeliveryText, ListLinesByTheirMarkers) {
    using K = ListItem::Kind;
    struct Case {
        const char* line;
        K kind;
        const char* text;
    } cases[] = {
        {"- one", K::unordered, "one"},
        {"  * two", K::unordered, "two"},
        {"+ three", K::unordered, "three"},
        {"\xE2\x80\xA2 dot", K::unordered, "dot"},
        {"-   padded", K::unordered, "  padded"},
        {"-\ttabbed", K::unordered, "tabbed"},
        {"1. first", K::ordered, "first"},
        {"10) ten", K::ordered, "ten"},
        {"123456789. nine digits", K::ordered, "nine digits"},
        {"1234567890. ten digits", K::plain, ""},
        {"-item", K::plain, ""},
        {"1.item", K::plain, ""},
        {"-   ", K::plain, ""},
        {"", K::plain, ""},
        {"   ", K::plain, ""},
        {"plain words", K::plain, ""},
    };
    for (const auto& c : cases) {
        const auto item = parse_list_item(c.line);
        EXPECT_EQ(item.kind, c.kind) << c.line;
        EXPECT_EQ(item.text, c.text) << c.line;
    }
}

TEST(DeliveryText, InlineMarkupEscapesThenLinksThenBold) {
    struct Case {
        const char* line;
        const char* html;
    } cases[] = {
        {"a \"b\" & <c>", "a &quot;b&quot; &amp; &lt;c&gt;"},
        {"see [the plan](https://example.com/p)", "see <a href=\"https://example.com/p\">the plan</a>"},
        {"[mail]( mailto:ana@example.com )", "<a href=\"mailto:ana@example.com\">mail</a>"},
        {"[q](https://e.com/?a=1&b=2)", "<a href=\"https://e.com/?a=1&amp;b=2\">q</a>"},
        {"[files](ftp://example.com/x)", "[files](ftp://example.com/x)"},
        {"[short](http:/)", "[short](http:/)"},
        {"[no address] here", "[no address] here"},
        {"a **bold** word", "a <strong>bold</strong> word"},
        {"****", "****"},
        {"one ** alone", "one ** alone"},
        {"**[x](https://e.com)**", "<strong><a href=\"https://e.com\">x</a></strong>"},
    };
    for (const auto& c : cases) EXPECT_EQ(inline_markup_html(c.line), c.html) << c.line;
}

TEST(DeliveryText, ListHtmlOnlyForTheFieldsThatTakeIt) {
    const std::string text = "Intro\n- one\n- two\n1. first\n\nOutro";
    const std::string html =
        "<div>Intro</div><ul><li>one</li><li>two</li></ul><ol><li>first</li></ol><div><br></div><div>Outro</div>";
    EXPECT_EQ(list_text_to_html(gmail_body(), text), "<div style=\"font-size:small\">" + html + "</div>");
    EXPECT_EQ(list_text_to_html(notion_page(TargetKind::insert), text), html);
    EXPECT_EQ(list_text_to_html(notion_page(TargetKind::whole), text), std::nullopt);
    RewriteTarget plain;
    plain.app = "gedit";
    plain.role = "textarea";
    EXPECT_EQ(list_text_to_html(plain, text), std::nullopt);
    // No list line: no HTML anywhere.
    EXPECT_EQ(list_text_to_html(gmail_body(), "Hi Ana,\n\nSee you."), std::nullopt);
    // A trailing line feed ends in an empty line of its own.
    EXPECT_EQ(list_text_to_html(notion_page(TargetKind::insert), "- a\n"), "<ul><li>a</li></ul><div><br></div>");
}

TEST(DeliveryText, LinkedInParagraphBreaks) {
    const std::string long_a(80, 'a'), long_b(85, 'b');
    struct Case {
        std::string in, out;
    } cases[] = {
        {"one\ntwo", "one\ntwo"},
        {long_a + "\n" + long_b, long_a + "\n\n\n" + long_b},
        {long_a + "\nshort", long_a + "\nshort"},
        {"one\n\ntwo", "one\n\n\ntwo"},
        {"one\n \n\t\n\ntwo", "one\n\n\ntwo"},
        {"one\ntwo\n\n\n", "one\ntwo"},
        {"\none", "\none"},  // the first line stays whatever it holds
        {"\n\none", "\n\n\none"},
        {"  indented\r\nnext", "  indented\r\nnext"},
    };
    for (const auto& c : cases) EXPECT_EQ(linkedin_paragraph_breaks(c.in), c.out) << c.in;
}

// The program's delivery surface: the same preparation a delivery makes.
TEST(DeliveryText, TheProgramsSurfaceAdaptsTheTextToTheField) {
    const auto surface = delivery_surface(nullptr);
    auto prepared = [&](RewriteTarget t, const std::string& output) {
        t.slice_text = "draft";
        t.output = output;
        t.caret_chars = 5;
        return rewrite::prepare_delivery(t, surface);
    };
    // X: runs of line feeds become one.
    RewriteTarget x;
    x.app = "Firefox";
    x.url = "https://x.com/compose/post";
    x.role = "textarea";
    EXPECT_EQ(prepared(x, "one\n\n\ntwo").fallback_text, "one\ntwo");
    // LinkedIn in a Chromium-family browser: paragraph breaks.
    RewriteTarget li;
    li.app = "Chromium";
    li.url = "https://www.linkedin.com/feed/";
    li.role = "textarea";
    EXPECT_EQ(prepared(li, "one\n\ntwo").fallback_text, "one\n\n\ntwo");
    li.app = "Firefox";
    EXPECT_EQ(prepared(li, "one\n\ntwo").fallback_text, "one\n\ntwo");
    // Only the first eight browser kinds count: Opera does, Yandex and
    // Thorium, Chromium-based as they are, do not.
    li.app = "opera";
    EXPECT_EQ(prepared(li, "one\n\ntwo").fallback_text, "one\n\n\ntwo");
    for (const char* app : {"yandex-browser", "thorium-browser"}) {
        li.app = app;
        EXPECT_EQ(prepared(li, "one\n\ntwo").fallback_text, "one\n\ntwo") << app;
    }
    // A Notion page at the caret gets the list as HTML; gedit does not.
    auto notion = prepared(notion_page(TargetKind::insert), "- a\n- b");
    EXPECT_EQ(notion.fallback_text, "- a\n- b");
    EXPECT_EQ(notion.fallback_html, "<ul><li>a</li><li>b</li></ul>");
    RewriteTarget gedit;
    gedit.app = "gedit";
    gedit.role = "textarea";
    EXPECT_EQ(prepared(gedit, "- a\n- b").fallback_html, std::nullopt);
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite
