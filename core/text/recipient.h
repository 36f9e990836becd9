// Whom a message or a conversation is with: recipient names read from the
// visible text of a window, and the recipient dossier block of a rewrite
// prompt. Pure functions; nothing here fails or keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::recipient {

// Line that marks where the focused field sits in a rendered field context.
inline constexpr std::string_view kFocusMarker = "\u25B6 THE FOCUSED FIELD IS HERE";

// Display names of the people the conversation in `text` is with, in the
// order found; empty when nothing is found.
std::vector<std::string> recipients_from_text(std::string_view text);
// Cleans `candidate` and appends it to `list` unless rejected or already there.
void push_name(std::vector<std::string>& list, std::string_view candidate);
bool looks_like_email(std::string_view text);

struct DossierFact {
    std::string text;
    std::optional<std::string> as_of;
};

struct DossierSend {
    std::string text;
    std::string grade;   // "verbatim", "edited", "replaced" or anything else
    std::string detail;  // may be blank
    std::int64_t sent_at = 0;  // Unix seconds
};

struct RecipientDossier {
    std::string name;
    std::string summary;
    std::vector<DossierFact> facts;
    std::vector<std::string> open_with;
    std::vector<DossierSend> recent_sends;
};

// White space collapsed to single spaces, cut to `limit` characters with a
// trailing ellipsis when longer.
std::string clip(std::string_view text, std::size_t limit);
// The prompt block about the first two people worth mentioning, or none.
std::optional<std::string> render_dossier(const std::vector<RecipientDossier>& people,
                                          std::int64_t now);

}  // namespace tarnwick::recipient
