// Reflection on one surface's corrections: the model is shown what the user
// changed in up to eight delivered outputs, with the user's standing
// instructions, and its few rules go through the stated-rule veto into the
// learned tier. The outcome tells the scheduler how to acknowledge the
// pairs. Blocking: model calls and database work on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/style/mining.h"
#include "core/text/send_diff.h"

namespace tarnwick::style {

// One line per hunk of the first ten: `"old" → "new"`, `removed "old"` or
// `added "new"`, each side cut to 160 characters.
std::vector<std::string> change_lines(const std::vector<send_diff::SendHunk>& hunks);

// The whole prompt for a surface's pairs (the first eight are shown).
std::string reflection_prompt(std::string_view surface, const std::vector<EditPair>& pairs,
                              const std::vector<std::string>& standing);

// The rule texts of a reply {"rules": [...]} (or [[...]]), code fences
// allowed; nothing when the reply has any other shape.
std::optional<std::vector<std::string>> parse_reflection_reply(std::string_view reply);

struct ReflectModels {
    VetoModel veto;              // the stated-rule checks
    std::string reflect_model;   // the reflection call itself
};

PairOutcome reflect_surface(db::Db& db, std::string_view surface, const std::vector<EditPair>& pairs,
                            const ReflectModels& models, const StatedEvents& events);

}  // namespace tarnwick::style
