// The one prompt of an extraction call: fixed instructions, one line of JSON
// context, and the capture's text as numbered pieces inside a frame that
// marks it as untrusted screen content the model must not obey.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace date {
class time_zone;
}

namespace tarnwick::attention {

struct BuiltPrompt {
    std::string prompt;
    std::vector<std::string> pieces;  // the numbered screen pieces the reply cites
};

// `zone` is the machine's time zone for `observed_at` (null: the current one).
BuiltPrompt build_prompt(std::string_view app, std::string_view window_title, std::string_view content,
                         std::int64_t captured_at, std::string_view identity_text, std::string_view known_items,
                         const date::time_zone* zone = nullptr);

}  // namespace tarnwick::attention
