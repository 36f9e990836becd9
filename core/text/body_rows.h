// Message rows out of the lines of a captured chat window: the rules of the
// chat applications whose text the learned dictionaries cannot describe
// (Slack, Discord, Messages), a first line naming the conversation, and
// stand-alone "Name 10:42" headers merged with the message that follows.
// Every row is rendered in one of a few fixed forms ("Sender [10:42]: text")
// that later readers split back into sender and text. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/row_templates.h"

namespace tarnwick::body {

enum class ChatSurface { Slack, Discord, Messages, WhatsApp, Other };

ChatSurface chat_surface_of(std::string_view app, const std::optional<std::string>& domain);

// "Conversation: <title>" or "DM with <name>", with " — user is <name>" when
// the user's name is known; none for a title that cleans up to nothing.
std::optional<std::string> conversation_label(std::string_view title, ChatSurface surface,
                                              const std::optional<std::string>& user_name);

// A line holding only a sender of up to three words and a clock time.
bool is_standalone_header(std::string_view line);

struct ExtractedRows {
    std::vector<std::string> lines;
    bool changed = false;
};

// The surface pass, the pass of the surface's learned row templates (none
// when `templates` is null or empty), then the header pass, over lines whose
// boilerplate was already removed.
ExtractedRows extract_message_rows(std::vector<std::string> lines, ChatSurface surface, std::string_view title,
                                   const std::optional<std::string>& user_name,
                                   const std::vector<row_templates::RowTemplate>* templates = nullptr);

}  // namespace tarnwick::body
