// The read side of the stored inline outputs and examples: past sends
// similar to the rewrite about to be made, the active examples of surfaces,
// and surface names in their normal form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/api/rewrite_replies.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::inline_windows {

struct SimilarOutput {
    std::string app, domain, instruction, text, send_grade, drafted, sent_diff, via;
    std::int64_t created_at = 0;
    double score = 0;
};

struct InlineExample {
    std::int64_t example_id = 0;
    std::string surface, label, text;
    std::int64_t created_at = 0;
};

Result<std::vector<SimilarOutput>> recent_examples_context(db::Connection& c, std::string_view query, std::size_t limit,
                                                           std::int64_t now, std::string_view app,
                                                           std::string_view domain, bool ring);
api::OutputExampleReply output_example_reply(const SimilarOutput& o);
nlohmann::json to_json(const SimilarOutput& o);

// Samples of the user's own voice on a surface: sends that the user edited
// or replaced before sending, same domain first, then same application, at
// most `limit`, with `via` "kept".
Result<std::vector<SimilarOutput>> kept_outputs(db::Connection& c, std::string_view app, std::string_view domain,
                                                std::size_t limit, std::int64_t now);

std::string normalize_surface(std::string_view surface);
std::string normalize_space_join(std::string_view text);
Result<std::vector<InlineExample>> list_inline_examples(db::Connection& c, std::string_view surface);
Result<std::vector<InlineExample>> list_inline_examples_for_api(db::Connection& c,
                                                                const std::vector<std::string>& surfaces);

}  // namespace tarnwick::inline_windows
