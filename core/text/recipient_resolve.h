// Whom a field addresses, from what the daemon's field read returns: the
// compose header, the text around the field and the window title; and the
// two keys that tell whether a new read is the same field in the same
// conversation. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::recipient {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct RecipientHints {
    std::vector<std::string> names;
    std::vector<std::string> emails;
};

// Values of the header pairs whose label is not a subject label.
std::vector<std::string> non_subject_header_values(const HeaderPairs& header);
// Everything before the focus marker (all of it without one).
std::string_view text_above_marker(std::string_view local_context);

std::optional<std::string> conversation_with_name(std::string_view text);
std::optional<std::string> profile_label_name(std::string_view text);
bool looks_like_person_name(std::string_view text);
RecipientHints resolve_recipient(const HeaderPairs& header, std::string_view local_context,
                                 std::string_view window_title);

// The part of a focused field that identifies it.
struct FieldIdentity {
    std::string app, role, aria_label, axidentifier, field_label, window_title, url, local_context;
    HeaderPairs compose_header;
};
std::string conversation_key(const HeaderPairs& header, std::string_view local_context);
// "field-v3" and nine fields, each after U+001F.
std::string field_context_key(const FieldIdentity& field);

}  // namespace tarnwick::recipient
