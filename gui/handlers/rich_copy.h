// Clipboard writes the pages cannot make themselves: one plain text, or a
// plain text and an RTF document side by side so that the program the user
// pastes into takes the one it understands.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "gui/commands/command.h"
#include "platform/clipboard.h"

namespace tarnwick::gui::handlers {

// The desktop's clipboard, opened on first use; an error when this session
// has none.
using ClipboardSource = std::function<Result<std::shared_ptr<platform::Clipboard>>()>;

// The clipboard's name for RTF documents.
inline constexpr std::string_view kRichTextFormat = "Rich Text Format";

// Puts `text` on the clipboard as its only content.
Result<void> set_clipboard_text(platform::Clipboard& clipboard, std::string_view text);
// Replaces the clipboard's content by the RTF flavour, then the plain one.
// Two rich copies never interleave.
Result<void> copy_rich_text(platform::Clipboard& clipboard, std::string_view plain, std::string_view rtf,
                            std::optional<std::string_view> html = std::nullopt);

// tutorial_set_clipboard and copy_rich_text.
void register_clipboard_commands(CommandTable& table, ClipboardSource clipboard);

}  // namespace tarnwick::gui::handlers
