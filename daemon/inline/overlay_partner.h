// The partner of a messaging-overlay conversation (LinkedIn), worked out
// from the accessible names laid out in the read's marked context: the
// header's "Close your conversation with X and Y" buttons, recipient chips,
// attach buttons and names that recur in the thread below the field.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::inline_windows::overlay {

bool looks_like_person_name(std::string_view s);
bool is_draft_conversation_line(std::string_view line);
std::optional<std::string> text_after_phrase(std::string_view line, const std::vector<std::string_view>& phrases);
bool is_user_name(std::string_view name, std::string_view user);
std::optional<std::string> partner_from_pair_phrase(std::string_view line, const std::optional<std::string>& user);
std::optional<std::string> name_from_overlay_line(std::string_view line, const std::optional<std::string>& user);
std::vector<std::string> name_candidates(std::string_view line);

// The partner's name from the context text, or none.
std::optional<std::string> partner(std::string_view context);

}  // namespace tarnwick::inline_windows::overlay
