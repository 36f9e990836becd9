#include "daemon/inline/inline_text.h"

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "daemon/inline/clipboard_ops.h"
#include "daemon/inline/keys.h"
#include "daemon/inline/select.h"

namespace tarnwick::inline_text {
namespace {

const std::string M(FOCUSED_FIELD_MARKER);

TEST(MarkedContext, FoldsNearDuplicatesWithinTwoLinesAndKeepsBlankLines) {
    EXPECT_EQ(marked_context("", 100), "");
    EXPECT_EQ(marked_context("alpha\nalpha beta\nalpha beta gamma", 100), "alpha beta gamma");
    EXPECT_EQ(marked_context("alpha beta gamma\nalpha beta\nalpha", 100), "alpha beta gamma");
    // A repeat three kept lines back stays: the window holds two lines.
    EXPECT_EQ(marked_context("alpha\nbeta\ngamma\nalpha", 100), "alpha\nbeta\ngamma\nalpha");
    EXPECT_EQ(marked_context("para one\n\npara two", 100), "para one\n\npara two");
    EXPECT_EQ(marked_context("x\nx\nx", 100), "x\nx\nx");
}

TEST(MarkedContext, LaysOutHeadingsAroundTheMarkerWithinTheBudget) {
    const std::string no_marker = marked_context("  just page text  ", 4);
    EXPECT_EQ(no_marker, "ju");  // the first four characters, then trimmed
    const std::string first = marked_context(M + "\nbelow text", 100);
    EXPECT_TRUE(first.starts_with(FIELD_LINE_START)) << first;
    EXPECT_NE(first.find("CONTENT BELOW THE FOCUSED FIELD (document order — the lines closest to the marker come first):\nbelow text"),
              std::string::npos);
    const std::string last = marked_context("above text\n" + M, 100);
    EXPECT_TRUE(last.starts_with("CONTENT ABOVE THE FOCUSED FIELD")) << last;
    EXPECT_TRUE(last.ends_with("◀"));
    EXPECT_EQ(last.find("CONTENT BELOW"), std::string::npos);
    // 200000 characters above keep exactly the last 96000; at most 32000 below.
    const std::string big = marked_context(std::string(200000, 'a') + "\n" + M + "\n" + std::string(50000, 'b'), 128000);
    EXPECT_NE(big.find(std::string(96000, 'a')), std::string::npos);
    EXPECT_EQ(big.find(std::string(96001, 'a')), std::string::npos);
    EXPECT_NE(big.find(std::string(32000, 'b')), std::string::npos);
    EXPECT_EQ(big.find(std::string(32001, 'b')), std::string::npos);
}

TEST(CursorWindow, CutsAroundTheCaretOnlyWhenThereIsSomethingToShow) {
    const std::string line(120, 'x');
    EXPECT_EQ(cursor_window(line, 120, 4000, false), "");
    const std::string with_after = std::string(95, 'x') + std::string(25, 'y');
    const std::string w = cursor_window(with_after, 95, 4000, false);
    EXPECT_TRUE(w.starts_with("FOCUSED FIELD CONTENT AROUND THE CURSOR (▶ CURSOR ◀ marks the cursor;")) << w;
    EXPECT_TRUE(w.ends_with(std::string(95, 'x') + "▶ CURSOR ◀" + std::string(25, 'y')));
    EXPECT_EQ(cursor_window(with_after, std::nullopt, 4000, false), "");
    EXPECT_EQ(cursor_window(with_after, -1, 4000, false), "");
    // A caret between the halves of a surrogate pair cuts after the whole character.
    const std::string emoji = "a\U0001F600" + std::string(30, 'z');
    const std::string e = cursor_window(emoji, 2, 4000, false);
    EXPECT_NE(e.find("a\U0001F600▶ CURSOR ◀z"), std::string::npos) << e;
}

TEST(FieldControls, CleanUpKeepsTheUtf16Length) {
    const std::string in = "a\rb\r\nc\x0B" "d\x07";
    const std::string out = normalize_field_controls(in);
    EXPECT_EQ(out, "a\nb\r\nc\nd\t");
    EXPECT_EQ(text::utf16_len(out), text::utf16_len(in));
    EXPECT_EQ(normalize_field_controls("end\r"), "end\n");
    EXPECT_EQ(utf16_len_without_cr("ab\r\nc"), 4u);
}

TEST(LocateSlice, FindsTheSliceAgainInChangedTextOrNothing) {
    const struct {
        const char* current;
        const char* read;
        std::size_t hint;
        const char* slice;
        std::optional<std::size_t> want;
    } cases[] = {
        {"a\r\nb\r\nc", "a\nb\nc", 2, "b", 3},                               // CR LF now, LF before
        {"hello world", "hello world", 6, "world", 6},                       // at the hint
        {"PREFIX hello world", "hello world", 6, "world", 13},               // moved: found once
        {"world hello world", "hello world", 6, "world", std::nullopt},      // twice, not at the hint
        {"x\U0001F600 world", "\U0001F600 world", 3, "world", 4},            // emoji counts two units
        {"same", "same", 2, "", 2},                                          // empty slice, unchanged text
        {"sa\r\nme", "sa\nme", 3, "", 4},                                    // ... unchanged but for CRs
        {"changed", "same", 2, "", std::nullopt},                            // empty slice, changed text
        {"short", "short", 99, "zzz", std::nullopt},                         // hint past the end, not found
        {"abc", "abc", 99, "abc", 0},                                        // hint past the end, found once
    };
    for (const auto& c : cases)
        EXPECT_EQ(locate_slice(c.current, c.read, c.hint, c.slice), c.want) << c.current << " / " << c.slice;
}

TEST(PageAddresses, CompareInTheirNormalForm) {
    EXPECT_EQ(normalise_page_url(" https://a.example/x/?q=1#frag/?z "), "https://a.example/x#frag");
    EXPECT_FALSE(pages_differ("https://a.example/x/", {"  https://a.example/x"}));
    // A fragment that is only a slash names no part of the page.
    EXPECT_FALSE(pages_differ("https://a.example/x#/", {"https://a.example/x"}));
    EXPECT_TRUE(pages_differ("https://a.example/x", {"https://a.example/y"}));
    EXPECT_FALSE(pages_differ("", {"https://a.example/y"}));
    EXPECT_FALSE(pages_differ("https://a.example/x", {"", "  "}));
    EXPECT_FALSE(pages_differ("https://a.example/x", {}));
    EXPECT_EQ(url_host("https://mail.example.com/u/0?x"), "mail.example.com");
    EXPECT_EQ(url_host("about:blank"), std::nullopt);
}

TEST(SmallHelpers, RolesTitlesAndCells) {
    for (const char* r : {"TextField", "TextArea", "StaticText", "ComboBox"}) EXPECT_TRUE(is_text_input_role(r)) << r;
    for (const char* r : {"Document", "Edit", "Pane"}) EXPECT_FALSE(is_text_input_role(r)) << r;
    EXPECT_TRUE(is_chat_app_title("general – Acme — Slack"));
    EXPECT_FALSE(is_chat_app_title("Slackware notes"));
    EXPECT_TRUE(is_notion("", "My page – Notion"));
    EXPECT_FALSE(is_notion("", "Inbox - Notion Mail"));
    EXPECT_EQ(a1_cell_reference(28, 7), "AB7");
    EXPECT_EQ(a1_cell_reference(703, 1), "AAA1");
    EXPECT_EQ(a1_cell_reference(0, 5), "5");
    EXPECT_EQ(top_left_cell({{3, 2}, {1, 5}, {2, 2}}), std::make_pair(2u, 2u));
    EXPECT_EQ(cut_bytes("ab\xC3\xA9", 3), "ab");
}

// The HTML flavour is read as markup by this desktop's receivers: no
// header of another system's clipboard stands before it, or it reaches the
// field as a line of text.
TEST(Clipboard, HtmlPayloadIsBareHtml) {
    const std::string fragment = "<ul><li>caf\u00e9</li></ul>";
    const std::string p = inline_windows::clip::html_payload(fragment);
    EXPECT_EQ(p.find("Version:"), std::string::npos) << p;
    EXPECT_EQ(p.find("StartHTML"), std::string::npos) << p;
    EXPECT_EQ(p.find("StartFragment"), std::string::npos) << p;
    EXPECT_EQ(p.find('\r'), std::string::npos) << p;
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.front(), '<') << p;
    EXPECT_TRUE(p.ends_with(fragment)) << p;
    EXPECT_NE(p.find("charset=utf-8"), std::string::npos) << p;
}

TEST(Keys, TypingAndChordsFormTheirRecords) {
    namespace k = inline_windows::keys;
    using platform::Key;
    using platform::KeyRecord;
    const auto crlf = k::type_text("a\r\nb", k::Newline::return_key);
    ASSERT_EQ(crlf.size(), 6u);
    EXPECT_EQ(crlf[0], KeyRecord::character(U'a', false));
    EXPECT_EQ(crlf[2], KeyRecord::press(Key::enter));
    EXPECT_EQ(crlf[3], KeyRecord::release(Key::enter));
    // A character beyond the first plane is one character, as X types it.
    const auto emoji = k::type_text("\U0001F600", k::Newline::return_key);
    EXPECT_EQ(emoji, (std::vector<KeyRecord>{KeyRecord::character(U'\U0001F600', false),
                                             KeyRecord::character(U'\U0001F600', true)}));
    EXPECT_EQ(k::type_text("\n", k::Newline::shift_return).size(), 4u);
    const auto sel = k::repeat_with_modifiers({Key::shift}, Key::left, 3);
    ASSERT_EQ(sel.size(), 8u);
    EXPECT_EQ(sel.front(), KeyRecord::press(Key::shift));
    EXPECT_EQ(sel[1], KeyRecord::press(Key::left));
    EXPECT_EQ(sel.back(), KeyRecord::release(Key::shift));
}

TEST(PrefixMapping, ToleratesCarriageReturnsAndCountsPairs) {
    using inline_windows::map_prefix_offset;
    EXPECT_EQ(map_prefix_offset("a\r\nb", "a\n"), 3u);
    EXPECT_EQ(map_prefix_offset("a\r\nb", "a\nb"), 4u);
    EXPECT_EQ(map_prefix_offset("\U0001F600x", "\U0001F600"), 2u);
    EXPECT_EQ(map_prefix_offset("abc", ""), 0u);
    EXPECT_EQ(map_prefix_offset("abc", "abd"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::inline_text
