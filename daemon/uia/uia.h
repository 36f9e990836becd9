// Small accessibility-tree operations shared by the foreground reading, the
// interaction hook and the inline field reader: the client with its
// time-outs, control-type labels and roles, the text field of a focused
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

namespace tarnwick::uia {

// A client with a 2000 ms connection and 3000 ms transaction time-out.
Result<std::shared_ptr<platform::Automation>> create_automation(platform::AutomationFactory& factory);

std::string control_type_label(std::int32_t id);
// Role names: "ComboBox", "TextField", "Link", "StaticText", else the label.
std::string control_type_name(std::int32_t id);
bool is_generic_container(std::string_view role_name);
bool element_is_editable(platform::Element& e);
std::string element_name(platform::Element& e);
// The control-type name, or "TextArea" for an editable document or container.
std::string element_role(platform::Element& e);
platform::ElementPtr find_single_text_descendant(platform::TreeWalker& walker, platform::Element& e, int depth);
platform::ElementPtr find_text_ancestor(platform::Automation& client, platform::Element& e);
// The element's value, document text or legacy value (a text equal to the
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

}  // namespace tarnwick::uia
