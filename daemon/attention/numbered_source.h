// The reference system between the screen and the model: a capture's text is
// cut into small numbered pieces, the model cites pieces by number instead of
// quoting, and every number is resolved back into the verbatim stretch of
// captured text it names. The model never gets to supply evidence text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"
#include "base/result.h"

namespace tarnwick::attention {

// The first 16,000 characters, cut after every line feed, after every ". "
// and into chunks of at most 1,000 characters; joined they give the cut text.
std::vector<std::string> number_source(std::string_view text);

// The stretch of source named by piece `n` (1-based), widened by following
// (then preceding) pieces until its trimmed form has at least `min_bytes`.
Result<std::string> resolve_piece_ref(const std::vector<std::string>& pieces, std::uint64_t n,
                                      std::size_t min_bytes);

// Numbers (1-based, ascending) of the pieces that mention a cancellation,
// postponement or rescheduling.
std::vector<std::uint64_t> cancellation_piece_numbers(const std::vector<std::string>& pieces);

// The screen as the model sees it: "[n] " before every piece that is not
// blank; blank pieces keep their number but are shown bare.
std::string render_numbered(const std::vector<std::string>& pieces);

// Patterns shared by the reference checks and the time reading.
const Regex& clock_pattern();
const Regex& date_pattern();
const Regex& relative_day_pattern();

}  // namespace tarnwick::attention
