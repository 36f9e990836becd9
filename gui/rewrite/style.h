// The user's style notes as the rewrite uses them: which notes apply to the
// focused field, the three prompt blocks (stated, learned, observed), the
// machine-checkable rules among the stated notes, and their enforcement on
// the model's answer without a second model call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/writing/style_learn_checks.h"
#include "gui/client/inline_calls.h"
#include "gui/client/style_notes.h"

namespace tarnwick::gui::rewrite {

using client::StyleNote;

// The notes as the rewrite's trace record keeps them.
nlohmann::json style_notes_to_json(const std::vector<StyleNote>& notes);

using client::field_scope_keys;
using client::url_domain;

// The whole notes (with their ids and checkable specs) that
// `client::note_applies` keeps, in list order.
std::vector<StyleNote> applicable_style_notes(const std::vector<StyleNote>& notes, const client::FocusedField& field);

struct StyleBlocks {
    std::string stated, learned, observed;
    std::vector<std::int64_t> rendered_note_ids;
};
// The three blocks of "## Who the user is" and the ids of the stated and
// learned notes they show; the four block metrics go into `metrics`.
StyleBlocks build_style_blocks(const std::vector<StyleNote>& stated, const std::vector<StyleNote>& learned,
                               const std::vector<StyleNote>& observed, const client::FocusedField& field,
                               nlohmann::json& metrics);

// The check a note's spec text names, when it reads and its own bullet bears
// it out; in note order.
std::vector<std::pair<std::string, style::Spec>> checkable_style_rules(const std::vector<StyleNote>& notes);
std::optional<style::Spec> read_spec(std::string_view text);

// A stated "no colons" rule turns word-ending colons before a space or the
// end into full stops.
std::string enforce_no_colon_rule(std::string text, const std::vector<StyleNote>& applicable);
// Repairs emoji and line-break rules; other broken rules are reported.
std::string enforce_stated_specs(std::string text, const std::vector<StyleNote>& applicable);

}  // namespace tarnwick::gui::rewrite
