// The user's own changes to the writing rules from the personalization
// view: rewording a rule, moving it to another surface, switching it off,
// promoting it to a stated rule, writing a new one, and deleting one. A
// change never rewrites the stored rule; it is kept as an edit that hides
// the rules it stands for, and a deletion leaves a tombstone so that the
// rule does not come back through learning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "daemon/style/notes.h"

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::style {

inline constexpr std::string_view kRuleSizes = "Use a rule of 1–600 bytes and an app or website of 1–200 bytes.";
inline constexpr std::string_view kRuleChangedSave = "This rule changed. Reload it before saving; your draft has been kept.";
inline constexpr std::string_view kRuleChangedDelete = "This rule changed. Reload it before deleting it.";
inline constexpr std::string_view kReloadNewRule = "Reload before saving this rule.";
inline constexpr std::string_view kMissingOriginal = "Missing original rule.";

// A rule is named by the id the listing shows: positive for a stored rule,
// minus the edit's id for an edited rule, 0 for a rule written from scratch.
struct StyleSave {
    std::int64_t note_id = 0;
    std::int64_t revision = 0;
    std::optional<StyleNote> expected;
    std::string bullet;
    std::string surface;
    bool enabled = true;
    bool promote = false;
};

struct StyleDelete {
    std::int64_t note_id = 0;
    std::int64_t revision = 0;
    std::optional<StyleNote> expected;
};

// The comparison key of a surface: trimmed, lower-cased, "www." removed.
std::string surface_key(std::string_view surface);

// The edit's JSON text in its stored member order; `spec` only when present
// and `origin` only when not empty.
std::string style_note_json_text(const StyleNote& note);

// Checks the request against what the client last saw and writes the edit
// in one transaction on `c` (a write connection); a refused or failed save
// changes nothing. Returns the personalization view after the save.
Result<nlohmann::json> save_style_edit(db::Connection& c, const StyleSave& req, std::int64_t now);

// Retires the stored rules the rule stands for, removes its edit and writes
// tombstones, in one transaction. Returns the personalization view after.
Result<nlohmann::json> delete_style_rule(db::Connection& c, const StyleDelete& req, std::int64_t now);

}  // namespace tarnwick::style
