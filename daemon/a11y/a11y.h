// Small accessibility-tree operations shared by the foreground reading, the
// interaction hook and the inline field reader: the client with its
// time-outs, the field kinds of roles, the text field of a focused
// element, its text and its caret.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/automation.h"

namespace tarnwick::a11y {

// A client with a 2000 ms connection and 3000 ms transaction time-out.
Result<std::shared_ptr<platform::Automation>> create_automation(platform::AutomationFactory& factory);

// The element's AT-SPI role, read now; `other` when it tells none.
platform::Role role_of(platform::Element& e);
// The same from the element's cached properties.
platform::Role cached_role_of(platform::Element& e);
// Roles of elements that hold the content rather than being it: the boxes,
// windows and documents (a bare web page, a window without a focused field).
bool is_generic_role(platform::Role r);
// Whether a text field of the role is one line: an entry, a password or
// completion field, or an editable "text" without the multi-line state.
bool is_one_line_field(platform::Element& e);
// The text fields and combo boxes (where a form's labelled values are).
platform::Condition field_condition();
bool element_is_editable(platform::Element& e);
std::string element_name(platform::Element& e);
// The field kind of a text element, in this program's words: "TextField"
// (one line), "TextArea" (several lines, an editable document or box),
// "ComboBox" or "StaticText"; any other element gives its AT-SPI role
// name ("push button", "frame", "panel", ...).
std::string element_role(platform::Element& e);
platform::ElementPtr find_single_text_descendant(platform::TreeWalker& walker, platform::Element& e, int depth);
// The editable element a focused box holds the focus for, found by
// following its one focused child down (Qt marks the boxes around its text
// view focused too); nullptr when the focused children do not lead to one.
platform::ElementPtr focused_text_inside(platform::Automation& client, platform::Element& e);
platform::ElementPtr find_text_ancestor(platform::Automation& client, platform::Element& e);
// The element's value or document text (a document text equal to the
// element's name counts as empty); at most `max_units` UTF-16 units where
// the source allows a limit.
std::string read_element_text(platform::Element& e, std::int32_t max_units);

std::optional<std::size_t> caret_offset(platform::Element& e, std::string_view text, std::int32_t max_units);
// The text from the start of the document to the start of the first
// selection (at most `max_units` UTF-16 units; -1: all of it), or nothing
// when the element gives no text pattern, selection or document range.
std::optional<std::string> text_before_selection(platform::Element& e, std::int32_t max_units = -1);
std::string selection_text(platform::Element& e);
std::optional<std::size_t> selection_length_at(std::string_view text, std::size_t offset, std::string_view selection);
// (caret offset, selection length) in UTF-16 units of `text`.
// Window and browser chrome captions ("minimize", "new tab", "show ...").
bool is_chrome_label(std::string_view caption);

std::optional<std::pair<std::size_t, std::size_t>> focused_text_and_caret(platform::Element& e, std::string_view text,
                                                                          std::int32_t max_units);

}  // namespace tarnwick::a11y
