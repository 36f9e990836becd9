// What a rewrite prompt is told about the person written to, in small steps:
// a filter that keeps only useful, non-repeating excerpt lines, and a cursor
// over a wiki page's aliases that yields its alternative full names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::inline_windows {

struct ContextExcerpt {
    std::string text;
    std::optional<std::string> label;
};

// Appends the cleaned `candidate` with `label` to `excerpts` (and its word
// key to `seen_keys`) unless it is too short, reads as screen chrome, holds
// something credential-like or repeats an excerpt already kept.
void clean_screen_context(std::vector<std::string>& seen_keys, std::string_view candidate,
                          std::optional<std::string> label, std::vector<ContextExcerpt>& excerpts);

struct AliasCursor {
    const std::vector<std::string>* aliases = nullptr;
    std::size_t pos = 0;
    std::string reference;  // the page title, trimmed
    std::size_t remaining = 0;
};

// The next alias that reads as another full name: several words, no
// address, at most 40 characters, not the title itself.
std::optional<std::string> next_alias_full_name(AliasCursor& cursor);

}  // namespace tarnwick::inline_windows
