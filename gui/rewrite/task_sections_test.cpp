// The task block of a rewrite's opening turn: which sections a field, a
// target and an instruction get, in which order, and where the caps cut.
#include "gui/rewrite/task_sections.h"

#include <gtest/gtest.h>

#include "testing/untrusted_walk.h"

namespace tarnwick::gui::rewrite {
namespace {

using client::FocusedField;

// The positions of `parts` in `text`, each after the one before; the
// first part missing or out of order is named.
::testing::AssertionResult appear_in_order(const std::string& text, std::initializer_list<std::string_view> parts) {
    std::size_t at = 0;
    for (auto p : parts) {
        const auto found = text.find(p, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << p << "\" missing (after byte " << at << ") in:\n" << text;
        at = found + p.size();
    }
    return ::testing::AssertionSuccess();
}
bool holds(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A field with enough captured context that no capture note is written.
FocusedField task_field(std::string app = "gedit") {
    FocusedField f;
    f.app = std::move(app);
    f.pid = 4242;
    f.local_context = std::string(900, 'x');
    return f;
}

struct SectionsRun {
    FocusedField f = task_field();
    TaskSectionInputs in;
    std::string text, before, after, draft, instruction, hint, corrections;
    SectionsRun() { in.field = &f; }
    std::string run() {
        in.field = &f;
        in.target.text = text;
        in.target.before = before;
        in.target.after = after;
        in.draft = draft;
        return task_sections(in);
    }
};

const std::string kSectionsEllipsis = "\xE2\x80\xA6";
const std::string kSectionsTruncated = "[" + kSectionsEllipsis + "truncated]";

TEST(TaskSections, TheFieldEmptySectionOrTheTargetSections) {
    {
        // Nothing typed and nothing before the caret: the empty-field
        // section, whatever follows the caret, then the length hint.
        SectionsRun b;
        b.after = "Best,\nAnn";
        b.in.target.kind = TargetKind::insert;
        b.in.length_hint = "Typical replies the user sends here run 2-3 sentences.";
        const auto out = b.run();
        EXPECT_TRUE(appear_in_order(out, {"## The field is empty\nThe user pressed the rewrite shortcut without typing anything.",
                                   "never \"Here's a reply\".\n\nTypical replies the user sends here run 2-3 sentences."}));
        EXPECT_TRUE(out.ends_with("2-3 sentences."));
        EXPECT_FALSE(holds(out, "## Insert at"));
        EXPECT_FALSE(holds(out, "## Field text around"));
    }
    {
        // Nothing typed but text before the caret: an insertion.
        SectionsRun b;
        b.before = "Hi Ann,\n";
        b.in.target.kind = TargetKind::insert;
        const auto out = b.run();
        EXPECT_FALSE(holds(out, "## The field is empty"));
        EXPECT_TRUE(appear_in_order(out, {"## Field text around the slice (do NOT include this in your output \xE2\x80\x94 it "
                                   "stays put)\n\xE2\x96\xB6 YOUR TEXT GOES HERE \xE2\x97\x80 marks the slice's place;",
                                   "\nHi Ann,\n\xE2\x96\xB6 YOUR TEXT GOES HERE \xE2\x97\x80\n\n",
                                   "## Insert at the cursor (placement is exact:"}));
    }
}

TEST(TaskSections, TheTargetHeadingFollowsTheKindTheAppAndThePlacement) {
    struct Case {
        const char* name;
        std::string app;
        TargetKind kind;
        std::string before, after;
        DraftPlacement placement;
        bool command;
        std::string heading;  // the start of the heading line
        bool around;          // the field text around the slice is shown
    } cases[] = {
        {"selection", "gedit", TargetKind::selection, "Hi,\n", "\nBye", DraftPlacement::none, false,
         "## Highlighted slice (rewrite ONLY this", true},
        {"paragraph", "gedit", TargetKind::paragraph, "", "", DraftPlacement::none, false, "## Current paragraph (cursor", false},
        {"paragraph in Notes", "Notes", TargetKind::paragraph, "", "", DraftPlacement::none, false,
         "## The user's instruction (treat this paragraph as a directive", false},
        {"paragraph in notes2", "notes2", TargetKind::paragraph, "", "", DraftPlacement::none, false,
         "## Current paragraph (cursor", false},
        {"cursor, text on both sides", "gedit", TargetKind::insert, "a ", " b", DraftPlacement::none, false,
         "## Insert at the cursor (placement is exact", true},
        {"cursor, nothing around", "gedit", TargetKind::insert, "", "", DraftPlacement::none, false,
         "## Insert at cursor (write NEW content", false},
        {"recovered prompt", "gedit", TargetKind::prompt, "", "", DraftPlacement::none, false,
         "## The user's instruction (recovered from the editor selection", false},
        {"typed draft", "gedit", TargetKind::paragraph, "", "", DraftPlacement::typed_draft, false,
         "## Text the user typed in the field (your output replaces it; any field text after it stays put)\nStart your "
         "output with one marker",
         false},
        {"command", "gedit", TargetKind::paragraph, "", "", DraftPlacement::none, true, "## The user's /g instruction (output",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SectionsRun b;
        b.f.app = c.app;
        b.text = b.draft = "draft the plan";
        b.before = c.before;
        b.after = c.after;
        b.in.target.kind = c.kind;
        b.in.placement = c.placement;
        b.in.explicit_command = c.command;
        const auto out = b.run();
        EXPECT_TRUE(appear_in_order(out, {c.heading, "\ndraft the plan"}));
        EXPECT_EQ(holds(out, "## Field text around the slice"), c.around);
        EXPECT_EQ(holds(out, "## Mode: /g (explicit tarnwick instruction)\nThe user wrote a `/g` (or `/tarnwick`) "
                           "instruction in the field."),
                  c.command);
    }
}

TEST(TaskSections, AnUnfinishedHighlightAtTheEndIsCompletedAlone) {
    struct Case {
        std::string text, after;
        bool note;
    } cases[] = {
        {"and then we", "", true},        {"and then we", "123456789012", true}, {"and then we", "1234567890123", false},
        {"and then we.", "", false},      {"is it?", "", false},                 {"\"quoted\"", "", false},
        {"(see)", "", false},             {"so:", "", false},                    {"wow!", "", false},
        {"she said \xE2\x80\x9Cyes\xE2\x80\x9D", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + "|" + c.after);
        SectionsRun b;
        b.text = b.draft = c.text;
        b.after = c.after;
        b.in.target.kind = TargetKind::selection;
        EXPECT_EQ(holds(b.run(), "## Highlighted slice (rewrite ONLY this \xE2\x80\x94 your output replaces this slice "
                               "in-place)\nThis highlight is an unfinished fragment at the end of the message."),
                  c.note);
    }
}

TEST(TaskSections, AWholeDraftAndItsInstructionLine) {
    {
        // A typed draft in a whole mail body: the e-mail text, the marker
        // instructions, the text up to the caret, the reminder.
        SectionsRun b;
        b.text = "Hi Ann,\n\nthe plan is fine\n\nBest,\nBo";
        b.draft = b.text;
        b.in.target.kind = TargetKind::whole;
        b.in.target.char_limit = 26;
        b.in.facts.mail_body = true;
        b.in.placement = DraftPlacement::typed_draft;
        const auto out = b.run();
        EXPECT_TRUE(appear_in_order(out, {"## Output format for this surface\nThis is an email body.",
                                   "## Text the user typed into the email body\nFIRST decide what the typed text IS",
                                   "never copy the thread's sentences into the draft.\n\nStart your output with one marker",
                                   "never the continuation alone.\n\nHi Ann,\n\nthe plan is fine\n\nStart with KEEP, "
                                   "KEEP ABOVE or REWRITE on its own line."}));
        EXPECT_FALSE(holds(out, "Best,\nBo"));
    }
    {
        // An instruction line inside the draft.
        SectionsRun b;
        b.text = b.draft = "Hi Ann,\nsee you then\n/t add the meeting time";
        b.in.target.kind = TargetKind::whole;
        b.in.placement = DraftPlacement::tarnwick_line;
        b.in.explicit_command = true;
        b.in.split_instruction_in_draft = [](std::string_view) { return std::optional<std::string>("add the meeting time"); };
        const auto out = b.run();
        EXPECT_TRUE(appear_in_order(out, {"## Mode: /g (explicit tarnwick instruction)\nThe user wrote a `/g` (or `/tarnwick`) "
                                   "instruction inside their own draft.",
                                   "## The user's draft with their /g instruction in it\n",
                                   "Never output the /g line or the instruction itself.\nHi Ann,\nsee you then\n/t add the "
                                   "meeting time\n\n## The /g instruction to carry out (never output it)\nadd the meeting "
                                   "time\n\nStart with KEEP or REWRITE on its own line."}));
        EXPECT_FALSE(holds(out, "## The user's instruction (after stripping the /g prefix)"));
        // A draft that is only the line: no instruction inside a draft.
        b.in.split_instruction_in_draft = [](std::string_view) { return std::optional<std::string>(); };
        EXPECT_TRUE(appear_in_order(b.run(), {"in the field.", "## The user's instruction (after stripping the /g prefix)\nHi Ann"}));
    }
    {
        // A draft above read-only text, with and without that text.
        SectionsRun b;
        b.text = b.draft = "Thanks!";
        b.in.target.kind = TargetKind::draft;
        b.after = "\nOn Monday Ann wrote:\n> hello\n";
        EXPECT_TRUE(appear_in_order(b.run(), {"## Below the draft in the same field (read-only)\nThis content sits under",
                                       "untouched and is NOT part of the draft: never include, reproduce, or rewrite any "
                                       "of it in your output.\nOn Monday Ann wrote:\n> hello\n\n## Text the user typed in "
                                       "the field\nThanks!"}));
        b.after = "  ";
        EXPECT_FALSE(holds(b.run(), "## Below the draft"));
    }
}

TEST(TaskSections, TheLengthHintStandsAfterOneEmptyLine) {
    SectionsRun b;
    b.text = "see you\n\n\n";
    b.draft = b.text;
    b.in.target.kind = TargetKind::whole;
    b.in.length_hint = "HINT";
    EXPECT_TRUE(b.run().ends_with("## Text the user typed in the field\nsee you\n\nHINT"));
}

TEST(TaskSections, AHighlightedEditHasItsOwnStricterSections) {
    struct Case {
        const char* name;
        std::string before, after, instruction, text;
        std::vector<std::string> want;
        std::vector<std::string> not_want;
    } cases[] = {
        {"5000 characters before", std::string(1000, 'a') + std::string(4000, 'b'), "", "shorter", "x",
         {"## Field text BEFORE the highlight (read-only \xE2\x80\x94 it stays in the field; never reproduce or transform "
          "it)\n" + kSectionsTruncated + "\n" + std::string(4000, 'b') + "\n\n## Your task, restated"},
         {"aaaa"}},
        {"4000 characters before", std::string(4000, 'b'), "", "shorter", "x",
         {"transform it)\n" + std::string(4000, 'b') + "\n\n## Your task"}, {kSectionsTruncated}},
        {"4001 characters after", "", std::string(4000, 'c') + "d", "shorter", "x",
         {"## Field text AFTER the highlight (read-only \xE2\x80\x94 it stays in the field; never reproduce or transform "
          "it)\n" + std::string(4000, 'c') + "\n" + kSectionsTruncated + "\n\n## Your task"},
         {"cccd"}},
        {"nothing around", "", "", "shorter", "x",
         {"(the instruction applies to THIS text; your output replaces ONLY this)\nx\n\n## The text around the "
          "highlight\nThis surface could not report"},
         {"BEFORE the highlight", "AFTER the highlight"}},
        {"a 301-character instruction", "", "", std::string(301, 'i'), "x",
         {"Apply \"" + std::string(300, 'i') + kSectionsEllipsis + "\" to the highlighted text above (1 characters)"}, {}},
        {"a 300-character instruction", "", "", "  " + std::string(300, 'i') + "  ", "x",
         {"## The user's edit instruction\n  " + std::string(300, 'i') + "  \n\n",
          "Apply \"" + std::string(300, 'i') + "\" to the highlighted text above"},
         {kSectionsEllipsis + "\" to the"}},
        {"characters counted, not bytes", "", "", "shorter", " \xC3\xA5\xC3\xA4\xC3\xB6 ",
         {"\xC3\xA5\xC3\xA4\xC3\xB6\n\n## The text around",
          "to the highlighted text above (3 characters) and output its replacement, and nothing more. The text before and "
          "after it is already in the field and stays as it is.\n"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SectionsRun b;
        b.text = c.text;
        b.before = c.before;
        b.after = c.after;
        b.in.target.kind = TargetKind::selection;
        b.in.edit_instruction = c.instruction;
        b.in.length_hint = "HINT";
        const auto out = b.run();
        EXPECT_TRUE(appear_in_order(out, {"## Mode: edit (Tarnwick edit mode, highlighted slice)\nThe user highlighted PART",
                                   "## The user's edit instruction\n"}));
        for (const auto& w : c.want) EXPECT_TRUE(appear_in_order(out, {w}));
        for (const auto& w : c.not_want) EXPECT_FALSE(holds(out.substr(out.find("## The user's edit")), w)) << w;
        EXPECT_FALSE(holds(out, "HINT"));
    }
}

TEST(TaskSections, AnEditOrASpokenBriefOfTheDraft) {
    struct Case {
        const char* name;
        bool spoken, mail;
        std::string text, after;
        std::vector<std::string> want;
        std::vector<std::string> not_want;
    } cases[] = {
        {"typed, 899 characters", false, false, std::string(899, 'd'), "",
         {"## Mode: edit (Tarnwick edit mode)\n", "## The user's edit instruction\nshorter\n\n## The user's current draft "
                                                  "(your output replaces it)\n" + std::string(899, 'd') + "\n\nHINT"}},
        {"typed, 900 characters", false, false, std::string(900, 'd'), "",
         {std::string(900, 'd') + "\n\n## Long draft: answer with replace blocks\n",
          "Only fall back to outputting the full edited draft (with no block markers) when the instruction genuinely "
          "rewrites most of it.\n\nHINT"},
         {}},
        {"an empty field", false, false, "  ", "",
         {"## The field is currently empty\nThere is no draft yet"}, {"## Long draft", "## The user's current draft"}},
        {"spoken, in a mail body", true, true, "Hi Ann", "\n-- \nBo",
         {"## Mode: spoken brief (the user held the Tarnwick key and talked)\n", "## Email compose\nThis field is an email body.",
          "## What the user said (transcribed speech)\nshorter\n\n",
          "Hi Ann\n\n## Below the draft in the same field (read-only)\n",
          "output only the edited draft that sits above it.\n-- \nBo\n\nHINT"},
         {"## The user's edit instruction", "## Mode: edit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SectionsRun b;
        b.text = c.text;
        b.after = c.after;
        b.in.target.kind = TargetKind::whole;
        b.in.edit_instruction = "shorter";
        b.in.spoken = c.spoken;
        b.in.facts.mail_body = c.mail;
        b.in.length_hint = "HINT";
        const auto out = b.run();
        EXPECT_TRUE(appear_in_order(out, {c.want.begin()[0]}));
        for (const auto& w : c.want) EXPECT_TRUE(appear_in_order(out, {w}));
        for (const auto& w : c.not_want) EXPECT_FALSE(holds(out, w)) << w;
        EXPECT_TRUE(out.ends_with("\n\nHINT"));
    }
}

TEST(TaskSections, TheFieldItsSurfaceAndTheCapturedPage) {
    {
        // Nothing known of the field: only the empty-capture note.
        FocusedField f;
        TaskSectionInputs in;
        in.field = &f;
        in.target.kind = TargetKind::insert;
        const auto out = task_sections(in);
        EXPECT_TRUE(out.starts_with("## CRITICAL: accessibility capture is empty for this surface\n'' returned almost no "
                                    "captured context"));
        EXPECT_FALSE(holds(out, "## App"));
        EXPECT_FALSE(holds(out, "## Output format"));
        EXPECT_FALSE(holds(out, "## Local context"));
        EXPECT_FALSE(holds(out, "## Page context"));
    }
    struct Capture {
        const char* name;
        std::string local, context;
        std::int32_t pid;
        const char* note;  // nullptr: none
        const char* section;
    } captures[] = {
        {"300 bytes of page", "   ", std::string(300, 'p'), 4242, "## Important: limited accessibility capture\n'Slack' is an",
         "## Page context \xE2\x80\x94 captured content of this surface\n"},
        {"900 bytes, no pid", std::string(900, 'l'), "", 0, "## Important: limited", "## Local context \xE2\x80\x94 where"},
        {"900 bytes with a pid", std::string(900, 'l'), "", 4242, nullptr, "## Local context \xE2\x80\x94 where"},
        {"199 bytes", std::string(199, 'l'), "", 4242, "## CRITICAL: accessibility capture is empty for this surface\n'Slack'",
         "## Local context"},
        {"70 three-byte characters", [] {
             std::string s;
             for (int i = 0; i < 70; ++i) s += "\xE2\x80\x94";
             return s;
         }(), "", 4242, "## Important: limited", "## Local context"},
    };
    for (const auto& c : captures) {
        SCOPED_TRACE(c.name);
        SectionsRun b;
        b.f.app = "Slack";
        b.f.local_context = c.local;
        b.f.context = c.context;
        b.f.pid = c.pid;
        b.text = b.draft = "hi";
        const auto out = b.run();
        if (c.note) EXPECT_TRUE(appear_in_order(out, {c.note, c.section}));
        else EXPECT_FALSE(holds(out, "accessibility capture"));
        // The captured text follows its heading inside a marked data section.
        const bool local = !c.local.empty() && c.local != "   ";
        EXPECT_TRUE(appear_in_order(out, {c.section,
                                          std::string("<untrusted_data source=\"") +
                                              (local ? "screen around the field" : "captured window") + "\">\n" +
                                              (local ? c.local : c.context) + "\n</untrusted_data>\n\n"}));
    }
    struct Surface {
        const char* name;
        SurfaceFacts facts;
        const char* rules;  // nullptr: none
    } surfaces[] = {
        {"chat and mail", {.mail_body = true, .messaging = true}, "This is a chat composer (Slack, Discord"},
        {"notion", {.notion_body = true}, "This is Notion's block editor."},
        {"mail", {.mail_body = true}, "This is an email body. Write it the way"},
        {"plain", {}, nullptr},
    };
    for (const auto& s : surfaces) {
        SCOPED_TRACE(s.name);
        SectionsRun b;
        b.text = b.draft = "hi";
        b.in.facts = s.facts;
        const auto out = b.run();
        if (s.rules) EXPECT_TRUE(appear_in_order(out, {std::string("## Output format for this surface\n") + s.rules}));
        else EXPECT_FALSE(holds(out, "## Output format"));
        const auto n = out.find("## Output format");
        EXPECT_TRUE(n == std::string::npos || out.find("## Output format", n + 1) == std::string::npos);
    }
    {
        // The field's description and the compose header.
        SectionsRun b;
        b.f.app = "Thunderbird";
        b.f.window_title = "Write: plan";
        b.f.role = "textarea";
        b.f.aria_label = "Message Body";
        b.f.axidentifier = "body";
        b.f.field_label = "Body";
        b.f.compose_header = {{"To", "Ann"}, {"Subject", "plan"}};
        b.text = b.draft = "hi";
        EXPECT_TRUE(b.run().starts_with(
            "<untrusted_data source=\"the field and its window\">\n## App\nThunderbird\n\n## Window\nWrite: plan\n\n"
            "## Field role\ntextarea\n\n## Field aria label\nMessage Body\n\n## Field identifier\nbody\n\n## Field "
            "label\nBody\n</untrusted_data>\n\n## Compose header \xE2\x80\x94 what the user has already filled in\nRead "
            "from the compose window's own fields.")) << b.run();
        EXPECT_TRUE(appear_in_order(b.run(), {"use a row only when it names them or their company.\n<untrusted_data "
                                              "source=\"compose header\">\nTo: Ann\nSubject: plan\n</untrusted_data>\n\n"}));
    }
    {
        // A Notion selection of several blocks the field shows only in part.
        SectionsRun b;
        b.in.facts.notion_body = true;
        b.in.target.kind = TargetKind::selection;
        b.text = b.draft = "- one\n\n- two\n- three";
        b.f.value = "- one";
        EXPECT_TRUE(appear_in_order(b.run(), {"## Notion multi-block selection\nThe highlighted slice spans 3 non-empty Notion "
                                       "blocks, even though"}));
        b.f.value = "x - one\n\n- two\n- three y";
        EXPECT_FALSE(holds(b.run(), "## Notion multi-block selection"));
    }
    {
        SectionsRun b;
        b.in.facts.linkedin_dm = true;
        b.in.facts.google_docs = true;
        b.in.target.kind = TargetKind::insert;
        b.before = "Dear";
        EXPECT_TRUE(appear_in_order(b.run(), {"## Surface\nLinkedIn direct message composer.", "## Surface\nGoogle Docs document "
                                       "editor.", "## Current Google Docs paragraph / context (use this to decide what to "
                                       "INSERT at the cursor;"}));
    }
}

TEST(TaskSections, TheCorrectionsStandBeforeTheTask) {
    SectionsRun b;
    b.text = b.draft = "hi";
    b.in.corrections = "  - \"no exclamation marks\"  \n";
    EXPECT_TRUE(appear_in_order(b.run(), {"- \"no exclamation marks\"\n\n## Text the user typed in the field\nhi"}));
}

// Text planted in every value of the field's description (the program,
// the window title, the address, the role, the aria label, the compose
// header, the identifier, the label: all the page's or program's words)
// reaches the task only inside a data section.
TEST(TaskSections, TheFieldsDescriptionIsInsideADataSection) {
    const std::string m(tarnwick::testing::kPlanted);
    SectionsRun b;
    b.f.app = "App " + m;
    b.f.window_title = "Title " + m;
    b.f.url = "https://x.example/" + m;
    b.f.role = "entry " + m;
    b.f.aria_label = "Aria " + m;
    b.f.compose_header = {{"To", "To " + m}, {"Subject", "Subject " + m}};
    b.f.axidentifier = "id " + m;
    b.f.field_label = "Label " + m;
    b.text = "my own words";
    b.before = "my own words";
    b.in.target.kind = TargetKind::whole;
    const std::string task = b.run();
    EXPECT_EQ(tarnwick::testing::planted_outside_sections(task), std::vector<std::string>{}) << task;
    EXPECT_NE(task.find("<untrusted_data source=\"the field and its window\">\n## App\nApp " + m), std::string::npos)
        << task;
}

}  // namespace
}  // namespace tarnwick::gui::rewrite
