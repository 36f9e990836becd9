// The write side of the user's example messages per surface: storing them
// (a repeated text refreshes its row, at most 12 stay active per surface),
// retiring them, and listing every active one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "daemon/db/sqlite.h"
#include "daemon/inline/outputs.h"

namespace tarnwick::inline_windows {

inline constexpr std::size_t kMaxExamplesPerSurface = 12;
inline constexpr std::size_t kExampleTextChars = 6000;
inline constexpr std::size_t kExampleLabelChars = 120;

struct SavedExample {
    std::int64_t example_id = 0;
    std::string label;
    std::size_t chars = 0;
    std::string head;  // the first 80 characters
};

struct StoredExamples {
    std::vector<SavedExample> saved;
    std::size_t active_on_surface = 0;
};

// Every active example: named surfaces by name ignoring case, "all
// surfaces" last, newest first within a surface.
Result<std::vector<InlineExample>> list_active_inline_examples(db::Connection& c);

// Stores `examples` (already trimmed and non-empty) for the canonical
// `surface` in one transaction: nothing is stored when one fails.
Result<StoredExamples> store_inline_examples(db::Connection& c, const std::vector<std::string>& examples,
                                             std::string_view surface, std::string_view label, std::int64_t now);

// Retires the example `example_id` when given, else every active example of
// the canonical `surface`; the number retired.
Result<std::int64_t> retire_inline_examples(db::Connection& c, std::optional<std::int64_t> example_id,
                                            std::string_view surface, std::int64_t now);

std::vector<api::InlineExampleReply> inline_example_replies(const std::vector<InlineExample>& examples);
nlohmann::json inline_examples_json(const std::vector<InlineExample>& examples);
api::SavedExampleReply saved_example_reply(const SavedExample& e);
nlohmann::json to_json(const SavedExample& e);

}  // namespace tarnwick::inline_windows
