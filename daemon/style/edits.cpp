#include "daemon/style/edits.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/text/invisible.h"
#include "core/writing/style_learn.h"
#include "daemon/db/sqlite.h"
#include "daemon/style/rule_check.h"
#include "daemon/server/reply.h"

namespace tarnwick::style {

namespace {

constexpr std::size_t kMaxBullet = 600;
constexpr std::size_t kMaxSurface = 200;
constexpr std::string_view kSettingsOrigin = "settings";

const StyleEdit* find_edit(const std::vector<StyleEdit>& edits, std::int64_t note_id) {
    if (note_id >= 0) return nullptr;
    auto it = std::find_if(edits.begin(), edits.end(), [&](const StyleEdit& e) { return e.edit_id == -note_id; });
    return it == edits.end() ? nullptr : &*it;
}

// The listed rule with this id, when it still equals the client's copy.
Result<std::optional<StyleNote>> stored_rule_as_seen(db::Connection& c, std::int64_t note_id, const StyleNote& expected) {
    for (auto& n : TW_TRY(list_active_style_notes(c, std::nullopt, std::nullopt))) {
        if (n.note_id != note_id) continue;
        if (style_note_to_json(n) != style_note_to_json(expected)) return std::optional<StyleNote>();
        return std::optional<StyleNote>(std::move(n));
    }
    return std::optional<StyleNote>();
}

struct Triple {
    std::string source, surface, bullet;
};

Result<void> add_key(db::Connection& c, std::int64_t edit_id, const Triple& t) {
    auto st = TW_TRY(c.prepare(
        "INSERT OR IGNORE INTO personalization_style_keys(edit_id,source,surface,bullet) VALUES (?1,?2,?3,?4)"));
    TW_TRY(st.bind_all(edit_id, t.source, surface_key(t.surface), normalize_bullet(t.bullet)));
    TW_TRY(st.run());
    return {};
}

Result<void> retire_note(db::Connection& c, std::int64_t note_id, std::int64_t now) {
    auto st = TW_TRY(c.prepare("UPDATE style_notes SET invalid_at = ?1 WHERE note_id = ?2 AND invalid_at IS NULL"));
    TW_TRY(st.bind_all(now, note_id));
    TW_TRY(st.run());
    return {};
}

Result<void> add_tombstone(db::Connection& c, const Triple& t, std::int64_t now) {
    const std::string surface = text::strip_invisible_chars(t.surface);
    const std::string bullet(text::trim_ws(t.bullet));
    if (surface.empty() || bullet.empty()) return {};
    auto st = TW_TRY(c.prepare("INSERT INTO style_deleted (source, surface, bullet, deleted_at) VALUES (?1, ?2, ?3, ?4)"));
    TW_TRY(st.bind_all(t.source, surface, bullet, now));
    TW_TRY(st.run());
    return {};
}

}  // namespace

std::string surface_key(std::string_view surface) { return normalize_surface(surface); }

std::string style_note_json_text(const StyleNote& n) {
    nlohmann::ordered_json o;
    o["note_id"] = n.note_id;
    o["source"] = n.source;
    o["surface"] = n.surface;
    o["bullet"] = n.bullet;
    o["updated_at"] = n.updated_at;
    o["kind"] = n.kind;
    if (n.spec) o["spec"] = *n.spec;
    if (!n.origin.empty()) o["origin"] = n.origin;
    return o.dump();
}

Result<nlohmann::json> save_style_edit(db::Connection& c, const StyleSave& req, std::int64_t now) {
    const std::string bullet(text::trim_ws(req.bullet));
    const std::string surface = text::strip_invisible_chars(req.surface);
    if (bullet.empty() || bullet.size() > kMaxBullet || surface.empty() || surface.size() > kMaxSurface)
        return fail(std::string(kRuleSizes), std::string(server::kBadRequestCode));

    auto tx = TW_TRY(db::Transaction::begin(c));
    const auto edits = TW_TRY(load_style_edits(c));

    StyleNote working;
    Triple original;
    std::optional<std::int64_t> update_id;
    if (const StyleEdit* e = find_edit(edits, req.note_id)) {
        if (e->revision != req.revision) return fail(std::string(kRuleChangedSave), std::string(server::kStateConflictCode));
        working = e->note;
        original = {e->original_source, e->original_surface, e->original_bullet};
        update_id = e->edit_id;
    } else if (req.note_id == 0) {
        if (req.revision != 0) return fail(std::string(kReloadNewRule), std::string(server::kStateConflictCode));
        working = StyleNote{0, std::string(kStated), surface, bullet, now, "tone", std::nullopt, std::string(kSettingsOrigin)};
        original = {working.source, working.surface, working.bullet};
    } else {
        if (!req.expected) return fail(std::string(kMissingOriginal), std::string(server::kBadRequestCode));
        auto stored = TW_TRY(stored_rule_as_seen(c, req.note_id, *req.expected));
        if (!stored) return fail(std::string(kRuleChangedSave), std::string(server::kStateConflictCode));
        working = std::move(*stored);
        original = {working.source, working.surface, working.bullet};
    }

    const bool reworded = normalize_bullet(working.bullet) != normalize_bullet(bullet);
    working.bullet = bullet;
    working.surface = surface;
    if (req.promote) {
        working.source = std::string(kStated);
        working.origin = std::string(kSettingsOrigin);
    }
    if (working.spec) {
        // A check stays only while the new words still state it.
        auto spec = deserialize_spec(*working.spec);
        if (!spec || reworded || !style_learn::spec_fits_text(*spec, bullet))
            working.spec.reset();
        else
            working.spec = spec_to_json(*spec);
    }
    const std::string note_json = style_note_json_text(working);

    std::int64_t edit_id = 0;
    if (update_id) {
        auto st = TW_TRY(
            c.prepare("UPDATE personalization_style SET note_json=?1, enabled=?2, revision=revision+1 WHERE edit_id=?3"));
        TW_TRY(st.bind_all(note_json, std::int64_t{req.enabled ? 1 : 0}, *update_id));
        TW_TRY(st.run());
        edit_id = *update_id;
    } else {
        auto st = TW_TRY(c.prepare(
            "INSERT INTO personalization_style(original_source, original_surface, original_bullet, note_json, enabled) "
            "VALUES (?1,?2,?3,?4,?5)"));
        TW_TRY(st.bind_all(original.source, original.surface, original.bullet, note_json,
                           std::int64_t{req.enabled ? 1 : 0}));
        TW_TRY(st.run());
        edit_id = c.last_insert_rowid();
    }
    TW_TRY(add_key(c, edit_id, original));
    TW_TRY(add_key(c, edit_id, {working.source, working.surface, working.bullet}));
    TW_TRY(tx.commit());
    return list_style_notes_with_edits(c);
}

Result<nlohmann::json> delete_style_rule(db::Connection& c, const StyleDelete& req, std::int64_t now) {
    auto tx = TW_TRY(db::Transaction::begin(c));
    const auto edits = TW_TRY(load_style_edits(c));

    StyleNote target;
    const StyleEdit* edit = find_edit(edits, req.note_id);
    if (edit) {
        if (edit->revision != req.revision) return fail(std::string(kRuleChangedDelete), std::string(server::kStateConflictCode));
        target = edit->note;
    } else {
        if (!req.expected) return fail(std::string(kMissingOriginal), std::string(server::kBadRequestCode));
        auto stored = TW_TRY(stored_rule_as_seen(c, req.note_id, *req.expected));
        if (!stored) return fail(std::string(kRuleChangedDelete), std::string(server::kStateConflictCode));
        target = std::move(*stored);
    }

    if (req.note_id >= 1) TW_TRY(retire_note(c, req.note_id, now));
    if (edit) {
        // Every stored copy of the wording the edit started from goes too,
        // whatever its letter case or spacing.
        std::vector<std::int64_t> ids;
        {
            auto rows = TW_TRY(c.prepare("SELECT note_id, bullet FROM style_notes\n"
                                         "WHERE source = ?1 AND surface = ?2 COLLATE NOCASE AND invalid_at IS NULL"));
            TW_TRY(rows.bind_all(edit->original_source, edit->original_surface));
            ids = note_ids_matching_bullet(rows, edit->original_bullet);
        }
        for (auto id : ids) TW_TRY(retire_note(c, id, now));
        auto keys = TW_TRY(c.prepare("DELETE FROM personalization_style_keys WHERE edit_id = ?1"));
        TW_TRY(keys.bind(1, edit->edit_id));
        TW_TRY(keys.run());
        auto row = TW_TRY(c.prepare("DELETE FROM personalization_style WHERE edit_id = ?1"));
        TW_TRY(row.bind(1, edit->edit_id));
        TW_TRY(row.run());
    }
    TW_TRY(add_tombstone(c, {target.source, target.surface, target.bullet}, now));
    if (edit) TW_TRY(add_tombstone(c, {edit->original_source, edit->original_surface, edit->original_bullet}, now));
    TW_TRY(tx.commit());
    return list_style_notes_with_edits(c);
}

}  // namespace tarnwick::style
