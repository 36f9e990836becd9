// Reply records of the style-rule routes (the notes a rewrite follows, the
// rules the user can edit, a rule the user stated or forgot) as C++ types
// the daemon writes through one field list (core/api/typed_record.h);
// replies::style_notes() and the others in style_replies.cpp are their
// wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/typed_record.h"

namespace tarnwick::api {

// One style note; `origin` and `spec` are there only when the note has one.
struct StyleNoteRow {
    std::string bullet;
    std::string kind;
    std::int64_t note_id = 0;
    std::optional<std::string> origin;
    std::string source;
    std::optional<std::string> spec;
    std::string surface;
    std::int64_t updated_at = 0;
    bool operator==(const StyleNoteRow&) const = default;
};
constexpr auto record_fields(const StyleNoteRow*) {
    using R = StyleNoteRow;
    return std::tuple{field("bullet", &R::bullet),
                      field("kind", &R::kind),
                      field("note_id", &R::note_id),
                      field_left_out_when_empty("origin", &R::origin),
                      field("source", &R::source),
                      field_left_out_when_empty("spec", &R::spec),
                      field("surface", &R::surface),
                      field("updated_at", &R::updated_at)};
}

// GET /style/notes: the active notes.
struct StyleNotesReply {
    std::vector<StyleNoteRow> notes;
    bool operator==(const StyleNotesReply&) const = default;
};
constexpr auto record_fields(const StyleNotesReply*) { return std::tuple{field("notes", &StyleNotesReply::notes)}; }

// A rule the user can edit: an active note or a switched-off edit (whose
// note id is the edit's, negated), with the edit's revision.
struct EditableRuleRow {
    bool edited = false;
    bool enabled = false;
    StyleNoteRow note;
    std::int64_t revision = 0;
    bool operator==(const EditableRuleRow&) const = default;
};
constexpr auto record_fields(const EditableRuleRow*) {
    using R = EditableRuleRow;
    return std::tuple{field("edited", &R::edited), field("enabled", &R::enabled), field("note", &R::note),
                      field("revision", &R::revision)};
}

// GET /personalization/style and the answer of its edits.
struct StyleRuleEditsReply {
    std::vector<EditableRuleRow> rules;
    bool operator==(const StyleRuleEditsReply&) const = default;
};
constexpr auto record_fields(const StyleRuleEditsReply*) {
    return std::tuple{field("rules", &StyleRuleEditsReply::rules)};
}

// POST /style/stated: a rule saved (whether it was new) or forgotten (how
// many went).
struct StatedRuleReply {
    std::optional<bool> added;
    std::optional<std::int64_t> forgotten;
    bool ok = true;
    bool operator==(const StatedRuleReply&) const = default;
};
constexpr auto record_fields(const StatedRuleReply*) {
    using R = StatedRuleReply;
    return std::tuple{field_left_out_when_empty("added", &R::added),
                      field_left_out_when_empty("forgotten", &R::forgotten), field("ok", &R::ok)};
}

}  // namespace tarnwick::api
