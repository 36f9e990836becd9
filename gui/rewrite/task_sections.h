// The task block of a rewrite's opening turn: the field and its surface,
// the captured page around it, the user's recent corrections, and what the
// model is asked to do with the field (rewrite a slice, answer an inline
// instruction, fill an empty field, carry out an edit or a spoken brief).
// A pure function of its inputs.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gui/client/inline_calls.h"
#include "gui/rewrite/records.h"

namespace tarnwick::gui::rewrite {

// What the session's surface tests say of the focused field.
struct SurfaceFacts {
    bool linkedin_dm = false;   // LinkedIn's direct-message composer
    bool google_docs = false;   // a Google Docs document
    bool mail_body = false;     // the body of a mail compose window
    bool messaging = false;     // a chat composer
    bool notion_body = false;   // the editable body of a Notion page
};

// How the model's answer relates to the text already typed.
enum class DraftPlacement : std::uint8_t { none, typed_draft, tarnwick_line };

struct TaskTarget {
    std::string_view text, before, after;
    // Characters of `text` shown for a whole mail body (0: all of it).
    std::size_t char_limit = 0;
    TargetKind kind = TargetKind::whole;
};

struct TaskSectionInputs {
    const client::FocusedField* field = nullptr;
    TaskTarget target;
    std::string_view draft;  // the target text as the session prepared it; may be empty
    bool explicit_command = false;
    DraftPlacement placement = DraftPlacement::none;
    std::optional<std::string_view> edit_instruction;
    std::optional<std::string_view> corrections;
    std::optional<std::string_view> length_hint;
    bool spoken = false;
    SurfaceFacts facts;
    // The instruction of the last inline command line of a draft, when the
    // draft holds text beside that line.
    std::function<std::optional<std::string>(std::string_view draft)> split_instruction_in_draft;
};

std::string task_sections(const TaskSectionInputs& in);

// The text shown for the target: of a whole mail body with a character
// limit below its length, the first `char_limit` characters trimmed (`text`
// when those are blank); otherwise `text`.
std::string shown_target_text(const TaskSectionInputs& in, std::string_view text);

}  // namespace tarnwick::gui::rewrite
