#include "gui/inline/slice.h"

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "gui/inline/text_measures.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

using client::FocusedField;

FocusedField field(std::string value, std::optional<std::int64_t> caret = std::nullopt, std::string app = "gedit",
                   std::string role = "TextArea") {
    FocusedField f;
    f.app = std::move(app);
    f.role = std::move(role);
    f.value = std::move(value);
    f.selection_offset = caret;
    if (caret) f.selection_length = 0;
    f.pid = 4120;
    return f;
}

FocusedField gmail(std::string value, std::optional<std::int64_t> caret = std::nullopt) {
    auto f = field(std::move(value), caret, "chromium", "TextArea");
    f.url = "https://mail.google.com/mail/u/0/#inbox?compose=new";
    f.aria_label = "Message Body";
    return f;
}

TEST(ChooseSlice, TheSelectionAloneIsRewritten) {
    auto f = field("Hi Ann, the plan is fine. Bye", 8);
    f.selected_text = "the plan is fine.";
    f.selection_length = 17;
    auto s = choose_slice(f);
    EXPECT_EQ(s.kind, SliceKind::Selection);
    EXPECT_EQ(s.text, "the plan is fine.");
    EXPECT_EQ(s.before, "Hi Ann, ");
    EXPECT_EQ(s.after, " Bye");
    EXPECT_EQ(s.start_utf16, 8u);
    EXPECT_EQ(s.len_utf16, 17u);

    // A selection of length 0 is looked up as text; one of everything but
    // blanks is the whole field.
    f.selection_length = 0;
    EXPECT_EQ(choose_slice(f).kind, SliceKind::Selection);
    auto all = field("  whole thing \n");
    all.selected_text = "whole thing";
    EXPECT_EQ(choose_slice(all).kind, SliceKind::Whole);
}

TEST(ChooseSlice, SelectionOffsetsCountUtf16Units) {
    // The emoji counts two units before the selection.
    auto f = field("\xF0\x9F\x98\x80 ok then", 3);
    f.selected_text = "ok";
    f.selection_length = 2;
    auto s = choose_slice(f);
    EXPECT_EQ(s.text, "ok");
    EXPECT_EQ(s.before, "\xF0\x9F\x98\x80 ");
    EXPECT_EQ(s.start_utf16, 3u);
}

TEST(ChooseSlice, TerminalCommandAfterThePrompt) {
    struct Case {
        std::string value;
        std::string command;
    } cases[] = {
        {"ann@host:~/src$ git status", "git status"},
        {"C:\\work> npm test", "npm test"},
        {"a % b $ c", "b $ c"},
        {"ann@box ~/x -> ls\nann@box ~/x -> make all", "make all"},
        {"plain words only", "plain words only"},
    };
    for (const auto& c : cases) {
        auto s = choose_slice(field(c.value, std::nullopt, "gnome-terminal-server", "Terminal"));
        EXPECT_EQ(s.text, c.command) << c.value;
        EXPECT_EQ(s.kind, SliceKind::Paragraph) << c.value;
        EXPECT_EQ(s.before + s.text, c.value) << c.value;
    }
}

TEST(ChooseSlice, ParagraphAtTheCaretAndWholeField) {
    const std::string v = "First para.\n\nSecond para here.\n\nThird.";
    auto s = choose_slice(field(v, 16));
    EXPECT_EQ(s.kind, SliceKind::Paragraph);
    EXPECT_EQ(s.text, "Second para here.");
    EXPECT_EQ(s.before, "First para.\n\n");
    EXPECT_EQ(s.after, "\n\nThird.");
    EXPECT_EQ(s.caret_chars, 3u);
    // The caret on the blank line between paragraphs inserts there.
    auto ins = choose_slice(field(v, 12));
    EXPECT_EQ(ins.kind, SliceKind::Insert);
    EXPECT_EQ(ins.start_utf16, 12u);
    // One paragraph alone is the whole field.
    auto whole = choose_slice(field("just one draft line", 5));
    EXPECT_EQ(whole.kind, SliceKind::Whole);
    EXPECT_EQ(whole.text, "just one draft line");
    EXPECT_EQ(whole.caret_chars, 5u);
}

TEST(ChooseSlice, LongParagraphAtItsStartBecomesAnInsert) {
    const std::string long_para(2500, 'x');
    const std::string v = "Intro.\n\n" + long_para;
    EXPECT_EQ(choose_slice(field(v, 8)).kind, SliceKind::Insert);
    auto s = choose_slice(field(v, 9));
    EXPECT_EQ(s.kind, SliceKind::Paragraph);
    EXPECT_EQ(s.text.size(), 2500u);
}

// The cuts around the caret: CR LF pairs separate no paragraphs, offsets
// count UTF-16 units and the caret characters, a mail body's last resort is
// the block of lines that ends with the caret's line, and a cut before
// invisible characters only is none.
TEST(CaretCuts, ParagraphsLineBlocksAndCutPoints) {
    EXPECT_FALSE(paragraph_at_caret(field("One.\r\n\r\nTwo.", 9)));

    const std::string emoji = "\xF0\x9F\x98\x80";
    const auto p = paragraph_at_caret(field("A" + emoji + ".\n\nB" + emoji + " two", 9));
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (RewriteSlice{"B" + emoji + " two", "A" + emoji + ".\n\n", "", 2, 6, 7, SliceKind::Paragraph}));

    auto mail = field("l1\nl2\nl3 x\nl4\nl5", 7, "Evolution", "document web");
    mail.caret_above_body = true;
    EXPECT_EQ(choose_slice(mail), (RewriteSlice{"l1\nl2\nl3 x", "", "\nl4\nl5", 7, 0, 10, SliceKind::Paragraph}));

    EXPECT_FALSE(split_at_caret("\xE2\x80\x8B\nHi", 4));
    EXPECT_EQ(split_at_caret("Hi there", 2), (RewriteSlice{"Hi", "", " there", 2, 0, 2, SliceKind::Draft}));
    EXPECT_EQ(find_signature_line("Hi\nthanks\nok\n-- \nJo"), std::optional<std::size_t>(12));
    EXPECT_EQ(find_signature_line("--\nJo"), std::optional<std::size_t>(0));
    EXPECT_FALSE(find_signature_line("Hi\n --\nJo"));
    // With a limit: only a signature whose line feed lies at or before it.
    EXPECT_EQ(find_signature_line("Hi\nthanks\nok\n-- \nJo", 12), std::optional<std::size_t>(12));
    EXPECT_FALSE(find_signature_line("Hi\nthanks\nok\n-- \nJo", 11));
    EXPECT_EQ(find_signature_line("--\nJo", 0), std::optional<std::size_t>(0));
    EXPECT_FALSE(find_signature_line("draft\n\n> quoted\n--\nsender", 6));

    // Edit mode with a command: one with text besides it holds, one alone does not.
    const auto alone = field("/t make it shorter", 3);
    EXPECT_EQ(slice_hold(alone, whole_field_slice(alone), true), -2);
    const auto with_text = field("Hi Bo, see you then\n/t make it shorter", 3);
    EXPECT_EQ(slice_hold(with_text, whole_field_slice(with_text), true), -1);
}

// The helpers the cuts are made of. Counts are characters where UTF-16
// counts an astral character twice; the 2000-character limit of a paragraph
// holds for two-byte and four-byte characters alike, though it is first
// asked of the bytes.
TEST(SliceHelpers, CountsLimitsAndEndsAsTheCutsUseThem) {
    const std::string emoji = "\xF0\x9F\x98\x80", nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
    const std::string ae = "a" + emoji + "b";  // 6 bytes, 3 characters, 4 UTF-16 units
    EXPECT_EQ(chars_within_limit(ae, 8, 0), std::optional<std::uint64_t>(0));
    EXPECT_EQ(chars_within_limit(ae, 8, 5), std::optional<std::uint64_t>(2));
    EXPECT_EQ(chars_within_limit(ae, 6, 6), std::optional<std::uint64_t>(3));
    EXPECT_EQ(chars_within_limit(ae, 5, 6), std::nullopt);

    struct Cut {
        std::string unit;
        std::size_t count;
        SliceKind at_start;
    };
    for (const auto& c : {Cut{"\xC3\xA9", 2000, SliceKind::Paragraph}, Cut{"\xC3\xA9", 2001, SliceKind::Insert},
                          Cut{emoji, 2000, SliceKind::Paragraph}, Cut{emoji, 2001, SliceKind::Insert}}) {
        std::string para;
        for (std::size_t i = 0; i < c.count; ++i) para += c.unit;
        const auto s = paragraph_at_caret(field("Intro.\n\n" + para, 8));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->kind, c.at_start) << c.unit.size() << "-byte characters, " << c.count;
        EXPECT_EQ(s->text, c.at_start == SliceKind::Paragraph ? para : "");
        const auto block = line_block_at_caret(field(para, static_cast<std::int64_t>(text::utf16_len(para))));
        EXPECT_EQ(block.has_value(), c.at_start == SliceKind::Paragraph) << c.unit.size() << " " << c.count;
    }

    EXPECT_TRUE(range_covers_text(" hi \n", 1, 3));
    EXPECT_TRUE(range_covers_text(nbsp + "hi" + ideographic, 2, 4));
    EXPECT_FALSE(range_covers_text("x hi", 2, 4));
    EXPECT_FALSE(range_covers_text("hi y", 0, 2));

    EXPECT_EQ(line_end("ab\ncd", 0), 2u);
    EXPECT_EQ(line_end("ab\ncd", 2), 2u);
    EXPECT_EQ(line_end("ab\ncd", 3), 5u);
    EXPECT_EQ(line_end("ab", 9), 2u);
    EXPECT_EQ(word_end("ls -la", 0), 2u);
    EXPECT_EQ(word_end("ab" + nbsp + "cd", 0), 2u);
    EXPECT_EQ(word_end("a b", 1), 1u);
    EXPECT_EQ(word_end("abc", 1), 3u);

    EXPECT_EQ(shared_prompt_prefix("ann@box:~$ ls", "ann@box:~$ cd /tmp"), std::optional<std::size_t>(11));
    EXPECT_EQ(shared_prompt_prefix("\xE2\x9D\xAF git status", "\xE2\x9D\xAF git log"), std::optional<std::size_t>(8));
    EXPECT_EQ(shared_prompt_prefix("a \xC3\xA9", "a \xC3\xA8"), std::optional<std::size_t>(2));
    EXPECT_EQ(shared_prompt_prefix("ab", "ac"), std::nullopt);
    EXPECT_EQ(shared_prompt_prefix("ab cd", "ab"), std::nullopt);

    EXPECT_EQ(chars_before_utf16(ae, true, 1), 1u);
    EXPECT_EQ(chars_before_utf16(ae, true, 3), 2u);
    EXPECT_EQ(chars_before_utf16(ae, true, 4), 3u);
    EXPECT_EQ(chars_before_utf16(ae, true, 99), 3u);
    EXPECT_EQ(chars_before_utf16(emoji + emoji + "x", true, 4), 2u);
    EXPECT_EQ(chars_before_utf16(ae, false, 3), 0u);
    EXPECT_EQ(chars_before_utf16(ae, true, -1), 0u);
    // The whole field's caret is counted so.
    auto f = field(emoji + " hi " + emoji + " yo", 6);
    EXPECT_EQ(whole_field_slice(f).caret_chars, 5u);

    // Edit mode's reading of a command: a mail body's draft counts up to the
    // caret; a command with nothing else is no command with a body.
    auto body = gmail("Hi Bo,\n/t warmer\n\nOn Monday Al wrote:\n> ok", 16);
    const auto whole = whole_field_slice(body);
    EXPECT_EQ(mail_body_to_cursor(body, whole, "fallback"), "Hi Bo,\n/t warmer");
    EXPECT_EQ(mail_body_to_cursor(field(body.value, 16), whole, "fallback"), "fallback");
    EXPECT_EQ(inline_command_with_body("Hi Bo,\n/t warmer"), std::optional<std::string>("warmer"));
    EXPECT_EQ(inline_command_with_body("  /t warmer \n"), std::nullopt);
    EXPECT_EQ(inline_command_with_body("Hi Bo, see you"), std::nullopt);
}

TEST(ChooseSlice, MailDraftAboveTheQuotedMessage) {
    const std::string quote = "\n\nOn Mon, 3 Mar 2025 at 10:15, Bo <bo@example.org> wrote:\n> Can you come?\n> Bo";
    // The caret inside the one-line draft: the draft up to the end of its line.
    auto s = choose_slice(gmail("sure thing see you there" + quote, 4));
    EXPECT_EQ(s.kind, SliceKind::Draft);
    EXPECT_EQ(s.text, "sure thing see you there");
    EXPECT_TRUE(s.after.starts_with("\n\nOn Mon"));
    EXPECT_EQ(s.caret_chars, 4u);
    // An empty draft above the quote: insert right before it.
    auto ins = choose_slice(gmail(quote, 0));
    EXPECT_EQ(ins.kind, SliceKind::Insert);
    EXPECT_EQ(ins.after, quote);
    // A long body without quote, caret or instruction: insert at the top.
    const std::string body = "Line one of a long mail body that goes on.\nLine two goes on and on and on, and then "
                             "some more words to pass a hundred.";
    auto top = choose_slice(gmail(body));
    EXPECT_EQ(top.kind, SliceKind::Insert);
    EXPECT_EQ(top.after, body);
    // A one-line body under the same conditions is the draft.
    EXPECT_EQ(choose_slice(gmail("short reply")).kind, SliceKind::Draft);
}

TEST(ChooseSlice, LongFieldsKeepTheirOffsets) {
    std::string v;
    for (int i = 0; i < 200; ++i) v += "Paragraph " + std::to_string(i) + " with \xC3\xA5 some text.\n\n";
    v += "Last one.";
    const auto caret = static_cast<std::int64_t>(text::utf16_len(v));
    auto s = choose_slice(field(v, caret - 3));
    EXPECT_EQ(s.before + s.text + s.after, v);
    EXPECT_EQ(s.text, "Last one.");
}

TEST(CommandTarget, DraftLineOrHighlight) {
    // A command line under two lines of draft: the draft and the command.
    const std::string v = "Dear Bo,\nthe plan is fine.\n\n/t make it formal";
    auto f = field(v, static_cast<std::int64_t>(v.size()));
    auto s = choose_slice(f);
    auto t = resolve_command_target(f, s);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->scope, "draft");
    EXPECT_EQ(t->instruction, "make it formal");
    EXPECT_EQ(t->slice.text, v);
    EXPECT_EQ(t->slice.start_utf16, 0u);

    // A command at the end of a one-line value: from the top in a plain editor.
    const std::string line = "Thanks for the update /t warmer";
    auto f2 = field(line, 3);
    auto t2 = resolve_command_target(f2, choose_slice(f2));
    ASSERT_TRUE(t2);
    EXPECT_EQ(t2->scope, "draft");
    EXPECT_EQ(t2->slice.text, line);
    // In a terminal (no whole-text rewrite) only the command line.
    auto f3 = field(line, 3, "kitty", "Terminal");
    auto t3 = resolve_command_target(f3, whole_field_slice(f3));
    ASSERT_TRUE(t3);
    EXPECT_EQ(t3->scope, "line");
    EXPECT_EQ(t3->slice.text, "/t warmer");
    EXPECT_EQ(t3->slice.before, "Thanks for the update ");

    // A command with an empty instruction is no command.
    auto f4 = field("Draft\n/t", 2);
    EXPECT_FALSE(resolve_command_target(f4, choose_slice(f4)));
}

// A chat box's lines are made with Shift+Enter, each a paragraph to the
// user: a long box of them is rewritten a line at a time, where a text
// area's lines of one paragraph stay one slice.
TEST(ChooseSlice, AChatBoxLineIsAParagraph) {
    std::string lines;
    for (int i = 1; lines.size() < 20 * 1024; ++i) lines += "line " + std::to_string(i) + " of the long message\n";
    const std::string last = "and the last one teh caret is on";
    const std::string v = lines + last;
    const auto caret = static_cast<std::int64_t>(v.size());
    auto chat = field(v, caret, "Chromium", "entry");
    chat.aria_label = "Write a message";
    const auto s = choose_slice(chat);
    EXPECT_EQ(s.kind, SliceKind::Paragraph);
    EXPECT_EQ(s.text, last);
    EXPECT_EQ(s.before, lines);
    EXPECT_TRUE(s.after.empty());
    EXPECT_EQ(s.start_utf16, lines.size());
    EXPECT_EQ(s.caret_chars, last.size());
    // The line in the middle, the caret inside it.
    const auto mid = lines.find("line 7 ");
    auto at_mid = chat;
    at_mid.selection_offset = static_cast<std::int64_t>(mid + 3);
    EXPECT_EQ(choose_slice(at_mid).text, "line 7 of the long message");
    // A blank line in the box takes an insertion.
    auto blank = field("hi ann\n\nsee you", 7, "Chromium", "entry");
    blank.aria_label = "Write a message";
    EXPECT_EQ(choose_slice(blank).kind, SliceKind::Insert);
    // The same text in a text area: one paragraph, the whole field.
    EXPECT_EQ(choose_slice(field(v, caret)).kind, SliceKind::Whole);
}

// A page's editor whose paragraphs are blocks of their own (TipTap,
// Quill, Lexical, a contenteditable of <p>s) shows one line break between
// them: the caret's block is the paragraph, the others are kept. The same
// text in a text area, one paragraph of lines, stays one slice.
TEST(ChooseSlice, ABlockEditorsParagraphIsItsLineAtTheCaret) {
    const std::string v = "FIRST PARAGRAPH IN BOLD.\nthe secnd paragraph with typos\nand teh last one";
    struct Case {
        std::size_t caret;
        SliceKind kind;
        std::string text, before, after;
    };
    const std::size_t second = v.find("the secnd"), last = v.find("and teh");
    const Case cases[] = {
        {v.size(), SliceKind::Paragraph, "and teh last one", v.substr(0, last), ""},
        {second + 4, SliceKind::Paragraph, "the secnd paragraph with typos", v.substr(0, second), v.substr(last - 1)},
        {3, SliceKind::Paragraph, "FIRST PARAGRAPH IN BOLD.", "", v.substr(second - 1)},
    };
    for (const auto& c : cases) {
        auto f = field(v, static_cast<std::int64_t>(c.caret), "Firefox", "entry");
        f.browser_class = true;
        f.lines_are_blocks = true;
        const auto s = choose_slice(f);
        EXPECT_EQ(s.kind, c.kind) << c.caret;
        EXPECT_EQ(s.text, c.text) << c.caret;
        EXPECT_EQ(s.before, c.before) << c.caret;
        EXPECT_EQ(s.after, c.after) << c.caret;
        EXPECT_EQ(s.start_utf16, c.before.size()) << c.caret;
        // Without the blocks (a text area, a <br>-lined editor): the whole field.
        f.lines_are_blocks = false;
        EXPECT_EQ(choose_slice(f).kind, SliceKind::Whole) << c.caret;
    }
    // An empty block at the caret takes an insertion there.
    auto blank = field("one\n\ntwo", 4, "Chromium", "entry");
    blank.lines_are_blocks = true;
    EXPECT_EQ(choose_slice(blank).kind, SliceKind::Insert);
    // A single block is the whole field.
    auto single = field("only one paragraph", 5, "Chromium", "entry");
    single.lines_are_blocks = true;
    EXPECT_EQ(choose_slice(single).kind, SliceKind::Whole);
}

TEST(WidenSlice, ParagraphWithTextAboveRunsFromTheTop) {
    const std::string v = "Hello Bo,\n\nI think we should\nmeet on Monday.";
    auto f = field(v, static_cast<std::int64_t>(v.size()) - 2);
    auto s = choose_slice(f);
    ASSERT_EQ(s.kind, SliceKind::Paragraph);
    auto w = widen_slice_to_top(f, s, false);
    EXPECT_EQ(w.hold, 1);
    EXPECT_EQ(w.slice.text, v);
    // Pieces that no longer join to the value are not widened.
    auto stale = f;
    stale.value += " changed";
    EXPECT_EQ(widen_slice_to_top(stale, s, false).slice.text, s.text);
}

// A message with attachments: the text piece around the caret, or the
// nearest (the one after the caret on a tie); attachments never belong to it.
TEST(ChooseSlice, AMessageWithAttachmentsRewritesThePieceAtTheCaret) {
    const std::string obj = "\xEF\xBF\xBC";
    const std::string v = "see the photo " + obj + " and this one " + obj + obj + " thanks";
    struct Case {
        const char* name;
        std::optional<std::int64_t> caret;  // UTF-16 units
        std::string text;
    } cases[] = {
        {"caret in the first piece", 4, "see the photo "},
        {"caret in the middle piece", 18, " and this one "},
        {"no caret: the end", std::nullopt, " thanks"},
        {"caret between two attachments: the nearest after", 30, " thanks"},
    };
    for (const auto& c : cases) {
        auto s = choose_slice(field(v, c.caret, "signal-desktop"));
        EXPECT_EQ(s.text, c.text) << c.name;
        EXPECT_EQ(s.kind, SliceKind::Whole) << c.name;
        EXPECT_EQ(s.before + s.text + s.after, v) << c.name;
        EXPECT_EQ(s.text.find(obj), std::string::npos) << c.name;
    }
    // Elsewhere, or with nothing but attachments, the rule does not apply.
    EXPECT_NE(choose_slice(field(v, 18, "gedit")).text, " and this one ");
    EXPECT_EQ(choose_slice(field(obj + " " + obj, 0, "signal-desktop")).kind, SliceKind::Whole);
}

// LinkedIn posts and comments and Notion Mail take the whole field even
// where a paragraph at the caret would be cut; LinkedIn's message box does not.
TEST(ChooseSlice, SurfacesThatAlwaysTakeTheWholeField) {
    const std::string v = "First paragraph here.\n\nSecond paragraph with the caret.";
    auto post = field(v, 30, "chromium");
    post.url = "https://www.linkedin.com/feed/";
    EXPECT_EQ(choose_slice(post).text, v);
    auto notion = field(v, 30, "Notion Mail");
    EXPECT_EQ(choose_slice(notion).text, v);
    auto message = field(v, 30, "chromium", "textarea");
    message.url = "https://www.linkedin.com/messaging/thread/1/";
    EXPECT_EQ(choose_slice(message).text, "Second paragraph with the caret.");
    EXPECT_EQ(choose_slice(field(v, 30)).text, "Second paragraph with the caret.");
}

// A desktop mail body whose first paragraph is the user's instruction is
// taken whole (the instruction and the message it is about); without one
// the new text goes in at the top.
TEST(ChooseSlice, AnInstructionParagraphInAMailBodyTakesTheWholeField) {
    const std::string v = "reply to the client and say friday works\n\nHi Ana, thanks for the notes.";
    const auto asked = choose_slice(field(v, std::nullopt, "Evolution", "document web"));
    EXPECT_EQ(asked.kind, SliceKind::Whole);
    EXPECT_EQ(asked.text, v);
    const auto plain = choose_slice(field("Hi Ana\n\nthanks for the notes.", std::nullopt, "Evolution", "document web"));
    EXPECT_EQ(plain.kind, SliceKind::Insert);
    EXPECT_EQ(plain.after, "Hi Ana\n\nthanks for the notes.");
    // The messages program's box without a caret: the caret is at its end.
    const auto messages = whole_field_slice(field("see you at eight", std::nullopt, "Messages", "TextField"));
    EXPECT_EQ(messages.caret_chars, 16u);
    EXPECT_EQ(whole_field_slice(field("see you at eight")).caret_chars, 0u);
}

// Dictated words go in at the caret, in place of a selected range; what the
// model sees is cut from the field as it would read with the words in it.
TEST(DictatedTextSlice, TheWordsGoInAtTheCaret) {
    struct Case {
        const char* name;
        FocusedField f;
        std::string result;  // the field with the words in it
    } cases[] = {
        {"caret inside", field("Hi Ann, bye.", 8), "Hi Ann, see you Friday bye."},
        {"no caret: at the end", field("Hi Ann, ", std::nullopt), "Hi Ann, see you Friday "},
        {"caret past the end", field("Hi Ann, ", 400), "Hi Ann, see you Friday "},
        {"negative caret", field("Hi Ann", -3), "see you Friday Hi Ann"},
        {"caret after a character of two UTF-16 units", field("\xF0\x9F\x98\x80 ok", 2),
         "\xF0\x9F\x98\x80see you Friday  ok"},
    };
    auto selected = field("Hi Ann, the plan is fine.", 8);
    selected.selection_length = 16;
    selected.selected_text = "the plan is fine";
    for (auto& c : cases) {
        const auto s = dictated_text_slice(c.f, "see you Friday ");
        EXPECT_EQ(s.before + s.text + s.after, c.result) << c.name;
        EXPECT_NE(s.text.find("see you Friday"), std::string::npos) << c.name;
    }
    const auto s = dictated_text_slice(selected, "see you Friday");
    EXPECT_EQ(s.before + s.text + s.after, "Hi Ann, see you Friday.");
}

TEST(EditModeSlice, AMailBodysDraftIsCutAtTheQuotedReply) {
    const std::string quote = "\n\nOn Mon, 3 Mar 2025 at 10:15, Bo <bo@example.org> wrote:\n> Can you come?";
    struct Case {
        const char* name;
        FocusedField f;
        std::string text, after;
    } cases[] = {
        // The caret inside the quote still cuts at the reply's start.
        {"caret in the quote", gmail("sure, see you" + quote, 40), "sure, see you", quote},
        {"no caret", gmail("sure, see you" + quote), "sure, see you", quote},
        {"no quote, no caret", gmail("line one\n\nline two"), "line one\n\nline two", ""},
        {"no quote, caret mid-text", gmail("line one\n\nline two", 4), "line one\n\nline two", ""},
        // The caret at the top of a body whose text is all below it.
        {"caret at the top", gmail("\n\nBest,\nBo", 0), "", "\n\nBest,\nBo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = mail_body_edit_slice(c.f);
        EXPECT_EQ(s.kind, SliceKind::Whole);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.after, c.after);
        EXPECT_EQ(s.before, "");
        EXPECT_EQ(s.caret_chars, count_utf8_chars(c.text));
        EXPECT_EQ(s.start_utf16, 0u);
        EXPECT_EQ(s.len_utf16, text::utf16_len(c.text));
    }
}

TEST(EditModeSlice, TheCaretNearTheEndAndTheSelectionWords) {
    EXPECT_TRUE(caret_near_end(field("abcd", 2)));
    EXPECT_FALSE(caret_near_end(field("abcd", 1)));
    EXPECT_TRUE(caret_near_end(field("abcd")));
    EXPECT_FALSE(caret_near_end(field(std::string(), std::optional<std::int64_t>(0))));
    EXPECT_TRUE(caret_near_end(field("ab", -3)));
    for (const char* words : {"fix the highlighted part", "Make THE SELECTION shorter", "gör markerade kortare",
                              "kürze den ausgewählten Satz", "traduis la sélection", "acorta lo seleccionado"})
        EXPECT_TRUE(mentions_selection(words)) << words;
    for (const char* words : {"make it shorter", "select a better word", "fix the highlights"})
        EXPECT_FALSE(mentions_selection(words)) << words;
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite
