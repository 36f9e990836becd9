// The one-time cleanup that takes the output language out of stored learned
// and observed rules: every rewrite follows the language of the
// conversation, so a rule that only chose a language is retired and one
// that chose it among other points is rewritten without it. The model finds
// such rules; the answer is checked and applied surface by surface. Marked
// done in `meta` once it completes. Blocking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/style/language_cleanup.h"
#include "daemon/style/mining.h"

namespace tarnwick::style {

inline constexpr std::string_view kLanguageSweepKey = "language_rules_sweep_v1";

std::string build_language_cleanup_prompt(const std::vector<std::string>& rules);

struct LanguageGate {
    bool marker_set = false;
    bool has_rules = false;
};
Result<LanguageGate> read_language_sweep_gate(db::Db& db);

// Applies one group's fixes in one transaction; a rule changed since it was
// read, or whose rewrite would restate a deleted or remaining rule, is left
// alone or retired as the case may be. Returns the rules changed.
Result<std::size_t> apply_language_changes(db::Db& db, const std::vector<StyleNote>& group,
                                           const std::vector<LanguageFix>& fixes, std::int64_t now);

// Every learned and observed rule group, ten rules a model call; the number
// of rules changed, or an error when a group could not be cleaned.
Result<std::size_t> clean_language_rules(db::Db& db, const VetoModel& model);

}  // namespace tarnwick::style
