// The read of the focused field of another application: its text, caret and
// selection in UTF-16 offsets, names, the page and window it belongs to, the
// context around it, its rectangles and, for a full read, the retained
// target a later delivery writes into. A password field is refused before
// anything of it is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/api/inline_replies.h"
#include "daemon/inline/runtime.h"
#include "platform/types.h"

namespace tarnwick::inline_windows {

using ComposeHeader = std::vector<std::pair<std::string, std::string>>;

struct FocusedField {
    std::optional<std::uint64_t> selection_offset;
    std::optional<std::uint64_t> selection_length;
    std::optional<std::uint64_t> target_id;
    std::optional<platform::Rect> elem_rect;
    std::optional<platform::Rect> caret_rect;
    std::string app;
    std::string bundle_id;
    std::string role;
    std::string value;
    std::string aria_label;
    std::string axidentifier;
    std::string field_label;
    std::string window_title;
    std::string url;
    std::string local_context;
    std::string context;
    std::string selected_text;
    ComposeHeader compose_header;
    std::int32_t pid = 0;
    std::int32_t frontmost_pid = 0;
    bool browser_class = false;
    bool keyboard_only = false;
    bool caret_above_body = false;
    // A page's editor whose paragraphs are blocks of its tree: one line
    // break between two paragraphs in its text.
    bool lines_are_blocks = false;
};

std::string rect_debug(const std::optional<platform::Rect>& r);
// The read as its reply record.
api::FocusedFieldReply field_reply(const FocusedField& f);

// What the user is told when the program in front shows no accessibility
// tree: a terminal is not written into; a program started after Tarnwick
// is still bringing its accessibility up (Qt's comes a while after the
// window); an older one may need a restart (it was started before
// accessibility was switched on).
std::string unreadable_program_message(std::string_view app, bool started_after_us = false);

// What the user is told when the focus is on an editor a program shows as
// a web page that takes no edits (WebKitGTK's mail composers).
std::string web_editor_message(std::string_view app);

// `with_context`: the context walk, the keyboard read of a field that reads
// empty, and a held target. `hold_target` holds one without the rest (the
// read taken again without the context walk after a slow one): the field's
// caret and a target to write it through, as the whole read gives.
IResult<FocusedField> read_focused_field(Runtime& rt, bool with_context, bool with_rects, bool hold_target);
inline IResult<FocusedField> read_focused_field(Runtime& rt, bool with_context, bool with_rects) {
    return read_focused_field(rt, with_context, with_rects, with_context);
}
// The wake loop of the full read route: a Chromium window whose tree is not
// built yet is waited for and read again.
FocusedField wake_and_reread(Runtime& rt, FocusedField first);

// Small reads shared with the other routes.
std::optional<platform::Rect> caret_rect(platform::Element& e);
std::string automation_id(platform::Element& e);
std::optional<std::string> document_url(platform::Element& e);
// The page a field belongs to: whether a document stands above it (up to
// its window) and that document's web address (the outermost one that
// gives an address), empty when none does.
struct FieldPage {
    bool in_document = false;
    std::string url;
};
FieldPage field_page(platform::Automation& client, platform::Element& field);
std::optional<std::size_t> terminal_caret_offset(platform::Element& e);
std::optional<std::size_t> office_caret_offset(platform::Element& e, std::string& value);

struct KeyboardRead {
    std::optional<std::uint64_t> caret;
    std::optional<std::uint64_t> selection_length;
    std::string value;
    std::string selected;
    // Why the read failed (the text before the user), none when it did not:
    // a field that could not be read for sure is not an empty one.
    std::optional<std::string> failed;
};
// The read of a field that shows its text only to keys and the clipboard:
// its selection, else the text before the caret (else the text after a
// caret at the start), with the caret checked to be back where it was.
KeyboardRead keyboard_read(Runtime& rt);

struct AncestorContext {
    std::string text;
    std::size_t chars = 0;
};
AncestorContext ancestor_context(Runtime& rt, platform::Automation& client, platform::Element& focused,
                                 std::string_view field_text);
ComposeHeader read_compose_header(Runtime& rt, platform::Automation& client, platform::Element& focused,
                                  std::string_view field_name, std::string_view url, std::string_view context);

bool frame_matches_page(const FrameView& f, std::string_view app, std::string_view url);

}  // namespace tarnwick::inline_windows
