// Cutting prompt sections to a budget, and choosing the user's own example
// messages for a prompt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::text {

// At most `limit` characters (Unicode scalar values); a longer text keeps
// its first `limit` characters followed by "…".
std::string truncate_chars_with_ellipsis(std::string_view s, std::size_t limit);

// One reference example the user gave, as the daemon hands it out.
struct ExampleEntry {
    std::string label;
    std::string text;
    std::string created_at;
};

// The first four entries whose text is not blank, in their order; the
// pointers borrow from `entries`.
std::vector<const ExampleEntry*> pick_user_examples(const std::vector<ExampleEntry>& entries);

}  // namespace tarnwick::text
