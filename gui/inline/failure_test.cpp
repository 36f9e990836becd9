#include "gui/inline/failure.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarnwick::gui::inline_rewrite {
namespace {

using K = client::InlineErrorKind;

TEST(FailureMessage, FirstMatchingPhraseWins) {
    const std::string key = rewrite_key_label(std::nullopt);
    ASSERT_EQ(key, "right Shift");
    struct Case {
        std::string error;
        std::string expected;
    } cases[] = {
        {"user requested cancel: focus changed", ""},
        {"Focus Changed while reading", "Please don't switch windows while Tarnwick is loading \xE2\x80\x94 the rewrite was cancelled."},
        {"no text area found — click into the field and try again", "Click into a text field first, then press right Shift."},
        {"the text box did not take the paste, so the result is on your clipboard: error sending request [timeout]",
         "The text box did not take Tarnwick's paste. The result is on your clipboard, ready to paste (Ctrl+V) wherever "
         "you want it."},
        // The daemon's words when a result it could not deliver is on the
        // clipboard, and the desktop's sentence for each.
        {"daemon 500 Internal Server Error: {\"error\":\"inline deliver: the text box did not take the paste, so the "
         "result is on your clipboard, paste it where you want it\",\"kind\":\"field_lost\",\"detail\":\"paste_unchanged\"}",
         "The text box did not take Tarnwick's paste. The result is on your clipboard, ready to paste (Ctrl+V) wherever "
         "you want it."},
        {"inline deliver: the text box did not take the paste and the text could not be selected with keys, so the "
         "result is on your clipboard, paste it where you want it",
         "The text box did not take Tarnwick's paste. The result is on your clipboard, ready to paste (Ctrl+V) wherever "
         "you want it."},
        {"daemon 500 Internal Server Error: {\"detail\":\"selection_expected_empty\",\"error\":\"inline deliver: the "
         "field's text could not be read to check it, so the result is on your clipboard, paste it where you want "
         "it\",\"kind\":\"field_lost\"}",
         "Tarnwick could not read this text box's text to check it, so it left the text box alone. The result is on "
         "your clipboard, ready to paste (Ctrl+V) wherever you want it."},
        {"daemon 500 Internal Server Error: {\"detail\":\"structure_outside_span\",\"error\":\"inline deliver: "
         "AbiWord's document would lose the tables, lists or formatting between its paragraphs, so the result is on "
         "your clipboard, paste it where you want it\",\"kind\":\"field_lost\"}",
         "AbiWord would lose the tables, lists or formatting between your paragraphs if Tarnwick wrote across them, "
         "so it left your text alone. The result is on your clipboard, ready to paste (Ctrl+V) wherever you want it."},
        {"inline deliver: you moved on to another window before the rewrite finished, so the result is on your "
         "clipboard, paste it where you want it",
         "You moved on to another window before the rewrite finished, so Tarnwick left it alone. The result is on your "
         "clipboard, ready to paste (Ctrl+V) wherever you want it."},
        {"daemon 500 Internal Server Error: {\"error\":\"inline deliver: your draft changed while the rewrite was "
         "running, so the result is on your clipboard, paste it where you want it\",\"kind\":\"field_lost\"}",
         "You kept typing while the rewrite was running, so Tarnwick left your draft alone. The result is on your "
         "clipboard, ready to paste (Ctrl+V) wherever you want it."},
        // A field that takes fewer characters than the rewrite has: its
        // limit said, never a cut-off rewrite.
        {"daemon 500 Internal Server Error: {\"detail\":\"over_length_limit\",\"error\":\"inline deliver: the text box "
         "takes no more than 45 characters and the rewrite would make it 63, so the result is on your clipboard, "
         "paste it where you want it\",\"kind\":\"field_lost\"}",
         "This text box takes no more than 45 characters, fewer than the rewrite has, so Tarnwick left it as it was. "
         "The result is on your clipboard, ready to paste (Ctrl+V) wherever you want it."},
        // A code editor's copy of its line with nothing selected, taken at
        // first for the user's selection: said as it is.
        {"daemon 500 Internal Server Error: {\"detail\":\"selection_none\",\"error\":\"inline deliver: the text box "
         "copies its whole line when nothing is selected, so what was selected could not be told, and the result is "
         "on your clipboard, paste it where you want it\",\"kind\":\"field_lost\"}",
         "This editor copies its whole line when nothing is selected, so Tarnwick could not tell what you had selected "
         "and left your text alone. Select the words you want rewritten and try again. The result is on your "
         "clipboard, ready to paste (Ctrl+V) wherever you want it."},
        // The focus in an editor that shows no text (a canvas): not told to
        // click into a text field, which the user did.
        {"no text area found — what has the focus shows no text to other programs",
         "Tarnwick can't read any text in what has the focus (this app shows none of it to other programs), so it "
         "changed nothing."},
        // Keys that selected other text than was read, while nobody typed:
        // not told as typing.
        {"daemon 500 Internal Server Error: {\"detail\":\"selection_mismatch\",\"error\":\"inline deliver: the text "
         "the keys selected was not the text that was read, so the result is on your clipboard, paste it where you "
         "want it\",\"kind\":\"field_lost\"}",
         "The text Tarnwick selected to replace was not the text it had read, so it left your text alone. The result "
         "is on your clipboard, ready to paste (Ctrl+V) wherever you want it."},
        {"inline deliver: the text box took another text than the rewrite when it pasted, so it was put back as it "
         "was and the result is on your clipboard, paste it where you want it",
         "The app pasted another text than Tarnwick's rewrite, so Tarnwick put your text back as it was. The result is "
         "on your clipboard, ready to paste (Ctrl+V) wherever you want it."},
        {"inline deliver: the text box took another text than the rewrite when it pasted and could not be put back "
         "safely, so check the text box; the result is on your clipboard, paste it where you want it",
         "The app pasted another text than Tarnwick's rewrite, and Tarnwick could not take it out safely: check your "
         "text. The result is on your clipboard, ready to paste (Ctrl+V) wherever you want it."},
        {"daemon 500 Internal Server Error: {\"error\":\"Tarnwick couldn't read the text at your cursor, and the text "
         "it selected to read may still be selected. Click into the editor text before you type, then try again.\"}",
         "Tarnwick couldn't read the text at your cursor, and the text it selected to read may still be selected. "
         "Click into the editor text before you type, then try again."},
        {"daemon 500 Internal Server Error: {\"error\":\"inline deliver: the rewrite was pasted but the first character "
         "of the old text could not be removed from before it\",\"kind\":\"field_lost\",\"detail\":\"kept_char_unselected\"}",
         "Tarnwick put the rewrite in, but could not take out the first character of your old text in front of it: "
         "check the start of the rewritten line."},
        {"error sending request [timeout] 127.0.0.1", "Tarnwick took too long reading this field. Press right Shift to try again."},
        {"error sending request [connect]",
         "Tarnwick's background service isn't responding \xE2\x80\x94 it may be starting up or restarting. Wait a couple "
         "of seconds, then press right Shift again."},
        {"daemon 409 Conflict: {\"error\":\"focused element is a password field — Tarnwick never reads or rewrites "
         "password fields\",\"kind\":\"password_field\"}",
         "This looks like a password field. Tarnwick will not write here."},
        // What reads as a log line never reaches the user: the product's
        // own sentence stands for it.
        {"highlight was lost: daemon 409: {\"error\": \"  \"}",
         "Couldn't rewrite: Tarnwick could not finish this rewrite. Press right Shift to try again."},
        {"inline type: no focused element to verify (window 35651833 does not exist): refusing destructive keystrokes",
         "Couldn't rewrite: Tarnwick could not finish this rewrite. Press right Shift to try again."},
        {"daemon 500: {\"error\": \"select_slice failed at offset 1234\"}",
         "Couldn't rewrite: Tarnwick could not finish this rewrite. Press right Shift to try again."},
        {"daemon 500: {\"error\": \"  the disk is full \"}", "Couldn't rewrite: the disk is full"},
        {"daemon 409 Conflict: {\"error\":\"Tarnwick doesn't write into xterm: text written into a terminal runs as "
         "commands, so nothing was changed.\",\"kind\":\"terminal\"}",
         "Couldn't rewrite: Tarnwick doesn't write into xterm: text written into a terminal runs as commands, so "
         "nothing was changed."},
        {"something odd", "Couldn't rewrite: something odd"},
        {"Tarnwick couldn't read the text at your cursor. Click into the editor text and try again.",
         "Tarnwick couldn't read the text at your cursor. Click into the editor text and try again."},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_message(SessionError::plain(c.error), key, ""), c.expected) << c.error;
}

TEST(FailureMessage, EndpointFailuresGetTheEndpointSentence) {
    const auto m = failure_message(SessionError::plain("byok endpoint error 503: upstream down"), "right Shift", "");
    EXPECT_FALSE(m.starts_with("Couldn't rewrite"));
    EXPECT_FALSE(m.empty());
    EXPECT_EQ(failure_message(SessionError::plain("no LLM API key configured"), "right Shift", ""),
              failure_message(SessionError::plain("no llm api key configured"), "left Ctrl", ""));
}

TEST(FailureMessage, KeyLabelsNameThisKeyboard) {
    EXPECT_EQ(rewrite_key_label(2), "right Alt");
    EXPECT_EQ(rewrite_key_label(3), "left Super");
    EXPECT_EQ(rewrite_key_label(7), "left Ctrl");
    EXPECT_EQ(failure_message(SessionError::plain("accessibility not ready"), rewrite_key_label(2), ""),
              "Accessibility is still waking up for this app \xE2\x80\x94 wait a moment, then press right Alt again.");
}

TEST(ClassifyFailure, RowsThenStage) {
    struct Case {
        const char* stage;
        const char* text;
        K kind;
    } cases[] = {
        {"read_focus", "SECURE INPUT is on", K::SecureInput},
        {"orchestrator", "secure event input timed out", K::SecureInput},
        {"orchestrator", "rewrite cancelled by user", K::Cancelled},
        {"read_focus", "error sending request [timeout]", K::DaemonTimeout},
        {"read_focus", "error sending request [connect]", K::DaemonUnreachable},
        {"finalize", "inline deliver: the edit didn't apply cleanly", K::EditBlocksFailed},
        {"finalize", "the target expired", K::FieldLost},
        {"finalize", "session expired", K::WriteRejected},
        {"read_focus", "503 Service Unavailable", K::DaemonStarting},
        {"config", "", K::ConfigError},
        {"invoked", "", K::Other},
        {"orchestrator", "stream timed out", K::LlmTimeout},
        {"orchestrator", "bad json", K::LlmError},
        {"read_focus", "focused element is a password field", K::PasswordField},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_failure(c.stage, c.text, ""), c.kind) << c.text;
    EXPECT_TRUE(is_expected_abort("The focused app changed while edit mode was open"));
    EXPECT_FALSE(is_expected_abort("accessibility not ready"));
}

TEST(SessionError, UserCancelByKindFlagOrText) {
    EXPECT_TRUE(is_user_cancel(SessionError::user_cancel()));
    EXPECT_TRUE(is_user_cancel(SessionError::plain("Cancelled before paste")));
    client::ClientError daemon{"daemon 409", client::DaemonError{"409 Conflict", "{}", K::Cancelled, {}, false}, {}};
    EXPECT_TRUE(is_user_cancel(SessionError::from_client(daemon)));
    EXPECT_FALSE(is_user_cancel(SessionError::plain("focus changed")));
    auto wrapped = SessionError::from_error(Error("inner").context("middle").context("outer"));
    EXPECT_EQ(wrapped.message, "outer");
    EXPECT_EQ(wrapped.chain(), "outer: middle: inner");
}

TEST(NoticeGate, SameTextWithinAMinuteIsShownOnce) {
    NoticeGate gate;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    EXPECT_TRUE(gate.should_show("Click in", 7, t0));
    EXPECT_FALSE(gate.should_show("  Click in \n", 7, t0 + std::chrono::seconds(59)));
    EXPECT_TRUE(gate.should_show("Click in", 7, t0 + std::chrono::seconds(60)));
    EXPECT_TRUE(gate.should_show("Other", 7, t0 + std::chrono::seconds(61)));
    EXPECT_TRUE(gate.should_show("Click in", 7, t0 + std::chrono::seconds(62)));
    EXPECT_FALSE(gate.should_show("   ", 7, t0));
    // The same words about another rewrite are news: each is shown, and the
    // later one is what a repeat is then measured against.
    EXPECT_TRUE(gate.should_show("Click in", 8, t0 + std::chrono::seconds(63)));
    EXPECT_FALSE(gate.should_show("Click in", 8, t0 + std::chrono::seconds(64)));
    EXPECT_TRUE(gate.should_show("Click in", std::nullopt, t0 + std::chrono::seconds(65)));
    EXPECT_FALSE(gate.should_show("Click in", std::nullopt, t0 + std::chrono::seconds(66)));
    EXPECT_TRUE(gate.should_show_secure(t0));
    EXPECT_FALSE(gate.should_show_secure(t0 + std::chrono::seconds(599)));
    EXPECT_TRUE(gate.should_show_secure(t0 + std::chrono::seconds(600)));
}

TEST(ClaimOnceMarker, CreatedOnceOnly) {
    tarnwick::testing::TempDir dir;
    EXPECT_TRUE(claim_once_marker(dir.path() / "app", "miss-hint.done"));
    EXPECT_FALSE(claim_once_marker(dir.path() / "app", "miss-hint.done"));
    EXPECT_FALSE(claim_once_marker({}, "miss-hint.done"));
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite
