// Writing what one user instruction meant for the stated rules: its
// classified rules merged into the style notes (each new one reported), a
// tombstone when it gave none so the instruction counts as handled, and in
// one transaction the retirement of stored rules the new ones contradict or
// duplicate. Also the retirement by id and the touch of restated rules.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "daemon/style/notes.h"
#include "daemon/style/stated_classify.h"
#include "daemon/style/stated_conflict.h"

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::style {

using EventProps = std::vector<std::pair<std::string, std::string>>;
// Analytics events of the stated rules; may be empty.
using StatedEvents = std::function<void(std::string_view, EventProps)>;

struct SupersededNote {
    std::string surface;
    std::int64_t note_id = 0;  // negative: minus a personalization edit id
    ConflictKind relation = ConflictKind::Contradiction;
    bool operator==(const SupersededNote&) const = default;
};

// The number of rules that became new rows; a tombstone when none did.
Result<std::uint64_t> store_classified_rules(db::Connection& c, const std::vector<ClassifiedRule>& rules,
                                             std::string_view surface, std::string_view origin,
                                             std::string_view origin_id, std::int64_t now, const StatedEvents& events);

// (stored, retired). No rules: a tombstone (its failure ignored).
Result<std::pair<std::uint64_t, std::uint64_t>> store_stated_outcome(
    db::Connection& c, const std::vector<ClassifiedRule>& rules, std::string_view surface, std::string_view origin,
    std::string_view origin_id, std::int64_t now, const std::vector<SupersededNote>& superseded,
    const StatedEvents& events);

// Retires live stated rules (and switches off stated personalization edits
// for negative ids); the number of rows changed.
Result<std::uint64_t> retire_stated_rule(db::Connection& c, const std::vector<std::int64_t>& note_ids, std::int64_t now);

// Moves `updated_at` of live notes forward to `now` and wakes dormant ones.
Result<void> touch_stated_rules(db::Connection& c, const std::vector<std::int64_t>& note_ids, std::int64_t now);

// The stored rules (the first |stored| indices of the checked list) that
// confirmed pairs name against new rules.
std::vector<SupersededNote> select_superseded_rules(const std::vector<StyleNote>& stored,
                                                    const std::vector<ClassifiedRule>& rules,
                                                    const std::vector<Conflict>& pairs);

}  // namespace tarnwick::style
