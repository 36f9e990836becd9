// The rewrites the user received, `inline_outputs`, as the features that
// read them and are not their writer see them: the shared rewrite trace's
// evidence of what was sent after a delivery, the voice samples' check
// against the user's own recent rewrites, and the style's samples of what
// the user sent and its sweep of learned examples.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

// One delivered rewrite with what became of it: the outcome's verdict, the
// text the user sent after it (where it was found), when and from where it
// was found, how alike the two were, and when a later rewrite of the same
// field replaced it.
struct InlineOutputRow {
    std::int64_t output_id = 0;
    std::optional<std::string> verdict;
    std::optional<std::string> sent_text;
    std::optional<std::int64_t> sent_at;
    std::optional<std::string> sent_source;
    std::optional<double> sent_similarity;
    std::optional<std::int64_t> superseded_at;
};

// The rewrite recorded for `app` (lower case) with exactly `output` at
// `created_at`; none when there is no such row.
Result<std::optional<InlineOutputRow>> delivered_output(Connection& c, std::string_view app, std::string_view output,
                                                        std::int64_t created_at);

// The texts of the rewrites created at or after `since` of at least
// `min_length` characters, newest first, at most `limit`; a row whose text
// cannot be read is left out.
Result<std::vector<std::string>> output_texts_since(Connection& c, std::int64_t since, std::int64_t min_length,
                                                    std::int64_t limit);

// The texts of the newest rewrites holding `needle` (lower case) in their
// lower-cased text, newest first, at most `limit`.
Result<std::vector<std::string>> outputs_containing(Connection& c, std::string_view needle, std::int64_t limit);

// A rewrite and the text the user sent after it, with the surface it was
// made on and how the send was graded.
struct SentOutput {
    std::string app;
    std::optional<std::string> domain;
    std::string output;
    std::string sent_text;
    std::optional<std::string> send_grade;
};
// The rewrites created at or after `since` with a non-empty text sent after
// them, the latest send first. Read as far as the rows can be read: a row
// with a field that cannot be read is left out, and a failed step ends the
// list there.
Result<std::vector<SentOutput>> sent_outputs_since(Connection& c, std::int64_t since);

}  // namespace tarnwick::db
