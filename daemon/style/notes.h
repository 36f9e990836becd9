// The style notes: short writing rules per surface (a web domain, an
// application, or "all surfaces") in three tiers ("observed", "learned",
// "stated"), as the rest of the daemon reads them, with the user's own
// edits of rules applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/api/style_rule_replies.h"

namespace tarnwick::db {
class Connection;
class Statement;
}

namespace tarnwick::style {

inline constexpr std::string_view kAllSurfaces = "all surfaces";
inline constexpr std::string_view kStated = "stated";
// The retired row the stated-rules task keeps for an instruction that gave
// no rule; never counted or listed as a rule.
inline constexpr std::string_view kNoRuleMarker = "[no rule]";

struct StyleNote {
    // Negative for a note that stands for a user's edit: minus the edit's id.
    std::int64_t note_id = 0;
    std::string source;
    std::string surface;
    std::string bullet;
    std::int64_t updated_at = 0;
    std::string kind;
    std::optional<std::string> spec;  // the check's JSON text
    std::string origin;

    bool operator==(const StyleNote&) const = default;
};

// Reads a note from JSON text: an object with the member names of the
// fields (source, surface, bullet and updated_at required), or an array of
// the eight values in field order whose last three may be left out.
Result<StyleNote> style_note_from_json(std::string_view text);
// The note as its reply record and as that record's object: `spec` only when
// present, `origin` only when not empty.
api::StyleNoteRow style_note_row(const StyleNote& note);
nlohmann::json style_note_to_json(const StyleNote& note);

struct StyleEditKey {
    std::string source;
    std::string surface;  // stored normalised
    std::string bullet;   // stored normalised
};

// The user's version of a rule (or its switching off).
struct StyleEdit {
    std::int64_t edit_id = 0;
    std::string original_source;
    std::string original_surface;
    std::string original_bullet;
    StyleNote note;
    std::vector<StyleEditKey> keys;
    std::int64_t revision = 1;
    bool enabled = true;
};

// Surface comparison of the listings: trimmed, lower-cased, without a
// leading "www.".
std::string normalize_surface(std::string_view surface);
bool same_surface(std::string_view a, std::string_view b);
// Rule-text comparison key: lower-cased words joined by single spaces.
std::string normalize_bullet(std::string_view bullet);

bool hidden_by_edit(const std::vector<StyleEdit>& edits, const StyleNote& note);

// Every edit in ascending id. One edit whose note does not decode fails the
// whole load.
Result<std::vector<StyleEdit>> load_style_edits(db::Connection& c);

// The active notes (live and awake), edits applied, filtered by tier and
// surface when given, in listing order: tier, surface lower-cased, then the
// id of the rule (an edited rule keeps the place of the rule it replaced).
Result<std::vector<StyleNote>> list_active_style_notes(db::Connection& c, std::optional<std::string_view> source,
                                                      std::optional<std::string_view> surface);

// The active stated notes of `surface`, then those of "all surfaces" (once,
// when `surface` is itself "all surfaces" in any ASCII case).
Result<std::vector<StyleNote>> list_stated_rules_for_surface(db::Connection& c, std::string_view surface);

struct OriginNotes {
    std::vector<std::int64_t> live_note_ids;
    std::int64_t latest_updated_at = 0;
};

// The stated notes made from one user instruction ("edit_instruction"
// origin): none when there are no rows; the live ones (not retired, not the
// no-rule marker) in row order, and the latest update of any row.
Result<std::optional<OriginNotes>> find_note_by_origin(db::Connection& c, std::string_view origin_id);

// The ids of the rows (note_id, bullet) whose rule text is `bullet` once
// both are lower-cased and their words joined by single spaces; the walk
// ends at a failing step with the ids found so far, and unreadable rows are
// skipped.
std::vector<std::int64_t> note_ids_matching_bullet(db::Statement& rows, std::string_view bullet);

// The personalization view: {"rules": [{note, revision, enabled, edited}]},
// the active notes with edits applied, then the switched-off edits.
Result<nlohmann::json> list_style_notes_with_edits(db::Connection& c);

}  // namespace tarnwick::style
