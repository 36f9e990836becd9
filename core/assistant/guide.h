// The desktop program's own manual, compiled in, rendered for the chat
// surface of this run: passages between "<!-- chat:drop -->" or
// "<!-- chat:panel -->" and "<!-- /chat -->" are kept only for that surface.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::guide {

enum class ChatSurface { drop = 0, panel = 1 };

std::string_view manual_text();
// Renders `text` (the manual by default) for a surface; LF line ends, one
// final line feed.
std::string render_self_guide(ChatSurface surface);
std::string render_guide_text(std::string_view text, ChatSurface surface);

}  // namespace tarnwick::guide
