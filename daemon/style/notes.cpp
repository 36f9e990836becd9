#include "daemon/style/notes.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_read.h"

#include "base/unicode.h"
#include "core/writing/style_learn.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::style {

using nlohmann::json;

namespace {

constexpr const char* kShape = "record StyleNote with 8 elements";

Result<std::string> text_field(const json& v, std::string_view name) {
    if (!v.is_string())
        return fail("invalid type: " + json_read::describe(v) + ", expected a string for field `" + std::string(name) + "`");
    return v.get<std::string>();
}

Result<std::int64_t> int_field(const json& v, std::string_view name) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    return fail("invalid value: " + json_read::describe(v) + ", expected a whole number for field `" + std::string(name) + "`");
}

Result<std::optional<std::string>> spec_field(const json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    auto s = TW_TRY(text_field(v, "spec"));
    return std::optional<std::string>{std::move(s)};
}

Result<StyleNote> note_from_array(const json& a) {
    if (a.size() < 5 || a.size() > 8)
        return fail("invalid length " + std::to_string(a.size()) + ", expected " + kShape);
    StyleNote n;
    n.note_id = TW_TRY(int_field(a[0], "note_id"));
    n.source = TW_TRY(text_field(a[1], "source"));
    n.surface = TW_TRY(text_field(a[2], "surface"));
    n.bullet = TW_TRY(text_field(a[3], "bullet"));
    n.updated_at = TW_TRY(int_field(a[4], "updated_at"));
    if (a.size() > 5) n.kind = TW_TRY(text_field(a[5], "kind"));
    if (a.size() > 6) n.spec = TW_TRY(spec_field(a[6]));
    if (a.size() > 7) n.origin = TW_TRY(text_field(a[7], "origin"));
    return n;
}

Result<StyleNote> note_from_object(const json& o) {
    StyleNote n;
    for (const char* required : {"source", "surface", "bullet", "updated_at"})
        if (!o.contains(required)) return fail(std::string("missing field `") + required + "`");
    n.source = TW_TRY(text_field(o.at("source"), "source"));
    n.surface = TW_TRY(text_field(o.at("surface"), "surface"));
    n.bullet = TW_TRY(text_field(o.at("bullet"), "bullet"));
    n.updated_at = TW_TRY(int_field(o.at("updated_at"), "updated_at"));
    if (auto it = o.find("note_id"); it != o.end()) n.note_id = TW_TRY(int_field(*it, "note_id"));
    if (auto it = o.find("kind"); it != o.end()) n.kind = TW_TRY(text_field(*it, "kind"));
    if (auto it = o.find("spec"); it != o.end()) n.spec = TW_TRY(spec_field(*it));
    if (auto it = o.find("origin"); it != o.end()) n.origin = TW_TRY(text_field(*it, "origin"));
    return n;
}

std::int64_t order_key(const StyleNote& n, const std::map<std::int64_t, const StyleEdit*>& by_id) {
    if (n.note_id < 0) {
        if (auto it = by_id.find(-n.note_id); it != by_id.end()) {
            const auto recorded = it->second->note.note_id;
            return recorded == 0 ? std::numeric_limits<std::int64_t>::max() : recorded;
        }
    }
    return n.note_id;
}

}  // namespace

Result<StyleNote> style_note_from_json(std::string_view text) {
    auto parsed = json_read::parse_checked(
        text, {"note_id", "source", "surface", "bullet", "updated_at", "kind", "spec", "origin"});
    if (!parsed) return fail(parsed.error().message() + ", expected " + kShape);
    if (parsed->is_array()) return note_from_array(*parsed);
    if (parsed->is_object()) return note_from_object(*parsed);
    return fail("invalid type: " + json_read::describe(*parsed) + ", expected " + kShape);
}

api::StyleNoteRow style_note_row(const StyleNote& n) {
    api::StyleNoteRow r{.bullet = n.bullet,
                        .kind = n.kind,
                        .note_id = n.note_id,
                        .source = n.source,
                        .spec = n.spec,
                        .surface = n.surface,
                        .updated_at = n.updated_at};
    if (!n.origin.empty()) r.origin = n.origin;
    return r;
}

json style_note_to_json(const StyleNote& n) { return api::record_to_json(style_note_row(n)); }

std::string normalize_surface(std::string_view surface) {
    auto lowered = text::to_lower(text::trim_ws(surface));
    if (lowered.starts_with("www.")) lowered.erase(0, 4);
    return lowered;
}

bool same_surface(std::string_view a, std::string_view b) { return normalize_surface(a) == normalize_surface(b); }

std::string normalize_bullet(std::string_view bullet) { return style_learn::normalize_text(bullet); }

bool hidden_by_edit(const std::vector<StyleEdit>& edits, const StyleNote& note) {
    if (edits.empty()) return false;
    const auto bullet = normalize_bullet(note.bullet);
    auto covers = [&](std::string_view source, std::string_view surface) {
        return note.source == source && same_surface(note.surface, surface);
    };
    for (const auto& e : edits) {
        for (const auto& k : e.keys)
            if (covers(k.source, k.surface) && bullet == k.bullet) return true;
        if (covers(e.original_source, e.original_surface) && bullet == normalize_bullet(e.original_bullet))
            return true;
        if (covers(e.note.source, e.note.surface) && bullet == normalize_bullet(e.note.bullet)) return true;
    }
    return false;
}

Result<std::vector<StyleEdit>> load_style_edits(db::Connection& c) {
    std::map<std::int64_t, std::vector<StyleEditKey>> keys;
    {
        auto st = TW_TRY(c.prepare("SELECT edit_id,source,surface,bullet FROM personalization_style_keys"));
        while (true) {
            bool row = TW_TRY(st.step());
            if (!row) break;
            auto id = TW_TRY(st.int64(0));
            StyleEditKey k;
            k.source = TW_TRY(st.text(1));
            k.surface = TW_TRY(st.text(2));
            k.bullet = TW_TRY(st.text(3));
            keys[id].push_back(std::move(k));
        }
    }
    std::vector<StyleEdit> edits;
    auto st = TW_TRY(c.prepare("SELECT edit_id, original_source, original_surface, original_bullet, note_json, "
                              "enabled, revision FROM personalization_style ORDER BY edit_id"));
    while (true) {
        bool row = TW_TRY(st.step());
        if (!row) break;
        StyleEdit e;
        e.edit_id = TW_TRY(st.int64(0));
        e.original_source = TW_TRY(st.text(1));
        e.original_surface = TW_TRY(st.text(2));
        e.original_bullet = TW_TRY(st.text(3));
        auto note_json = TW_TRY(st.text(4));
        auto enabled = TW_TRY(st.int64(5));
        e.revision = TW_TRY(st.int64(6));
        e.enabled = enabled != 0;
        auto note = style_note_from_json(note_json);
        if (!note)
        {
            auto err = std::move(note).error();
            err.context("style edit " + std::to_string(e.edit_id) + " has an unreadable note");
            return fail(std::move(err));
        }
        e.note = std::move(*note);
        if (auto it = keys.find(e.edit_id); it != keys.end()) e.keys = std::move(it->second);
        edits.push_back(std::move(e));
    }
    return edits;
}

Result<std::vector<StyleNote>> list_active_style_notes(db::Connection& c, std::optional<std::string_view> source,
                                                      std::optional<std::string_view> surface) {
    std::vector<StyleNote> stored;
    {
        auto st = TW_TRY(c.cached("SELECT source, surface, bullet, updated_at, kind, spec, note_id, origin "
                                 "FROM style_notes WHERE invalid_at IS NULL AND dormant_at IS NULL "
                                 "ORDER BY source, surface COLLATE NOCASE, note_id"));
        while (true) {
            bool row = TW_TRY(st.step());
            if (!row) break;
            StyleNote n;
            n.source = TW_TRY(st.text(0));
            n.surface = TW_TRY(st.text(1));
            n.bullet = TW_TRY(st.text(2));
            n.updated_at = TW_TRY(st.int64(3));
            n.kind = TW_TRY(st.text(4));
            n.spec = TW_TRY(st.opt_text(5));
            n.note_id = TW_TRY(st.int64(6));
            n.origin = TW_TRY(st.text(7));
            stored.push_back(std::move(n));
        }
    }
    auto edits = TW_TRY(load_style_edits(c));

    std::vector<StyleNote> notes;
    for (auto& n : stored)
        if (!hidden_by_edit(edits, n)) notes.push_back(std::move(n));
    for (const auto& e : edits) {
        if (!e.enabled) continue;
        StyleNote n = e.note;
        n.note_id = -e.edit_id;
        notes.push_back(std::move(n));
    }
    std::erase_if(notes, [&](const StyleNote& n) {
        return (source && n.source != *source) || (surface && !same_surface(n.surface, *surface));
    });

    std::map<std::int64_t, const StyleEdit*> by_id;
    for (const auto& e : edits) by_id.emplace(e.edit_id, &e);
    struct Keyed {
        std::string surface;
        std::int64_t order;
        StyleNote note;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(notes.size());
    for (auto& n : notes) {
        auto order = order_key(n, by_id);
        keyed.push_back({text::to_lower(n.surface), order, std::move(n)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.note.source != b.note.source) return a.note.source < b.note.source;
        if (a.surface != b.surface) return a.surface < b.surface;
        return a.order < b.order;
    });
    std::vector<StyleNote> out;
    out.reserve(keyed.size());
    for (auto& k : keyed) out.push_back(std::move(k.note));
    return out;
}

Result<std::vector<StyleNote>> list_stated_rules_for_surface(db::Connection& c, std::string_view surface) {
    auto own = TW_TRY(list_active_style_notes(c, kStated, surface));
    if (text::to_lower_ascii(surface) == kAllSurfaces) return own;
    auto everywhere = TW_TRY(list_active_style_notes(c, kStated, kAllSurfaces));
    own.insert(own.end(), std::make_move_iterator(everywhere.begin()), std::make_move_iterator(everywhere.end()));
    return own;
}

Result<std::optional<OriginNotes>> find_note_by_origin(db::Connection& c, std::string_view origin_id) {
    auto st = TW_TRY(c.cached("SELECT note_id, updated_at, (invalid_at IS NULL AND bullet <> ?3) FROM style_notes "
                              "WHERE source = ?1 AND origin = 'edit_instruction' AND origin_id = ?2"));
    TW_TRY(st.bind_all(kStated, origin_id, kNoRuleMarker));
    std::optional<OriginNotes> out;
    while (TW_TRY(st.step())) {
        if (!out) out.emplace();
        const auto id = TW_TRY(st.int64(0));
        const auto updated = TW_TRY(st.int64(1));
        const auto live = TW_TRY(st.int64(2));
        out->latest_updated_at = std::max(out->latest_updated_at, updated);
        if (live != 0) out->live_note_ids.push_back(id);
    }
    return out;
}

std::vector<std::int64_t> note_ids_matching_bullet(db::Statement& rows, std::string_view bullet) {
    const auto want = normalize_bullet(bullet);
    std::vector<std::int64_t> out;
    while (true) {
        auto row = rows.step();
        if (!row || !*row) break;
        auto id = rows.int64(0);
        auto text = rows.text(1);
        if (!id || !text) continue;
        if (normalize_bullet(*text) == want) out.push_back(*id);
    }
    return out;
}

Result<json> list_style_notes_with_edits(db::Connection& c) {
    auto edits = TW_TRY(load_style_edits(c));
    auto notes = TW_TRY(list_active_style_notes(c, std::nullopt, std::nullopt));
    std::map<std::int64_t, const StyleEdit*> by_id;
    for (const auto& e : edits) by_id.emplace(e.edit_id, &e);
    api::StyleRuleEditsReply out;
    for (const auto& n : notes) {
        const StyleEdit* e = nullptr;
        if (auto it = by_id.find(-n.note_id); n.note_id < 0 && it != by_id.end()) e = it->second;
        out.rules.push_back(
            {.edited = e != nullptr, .enabled = true, .note = style_note_row(n), .revision = e ? e->revision : 0});
    }
    for (const auto& e : edits) {
        if (e.enabled) continue;
        StyleNote n = e.note;
        n.note_id = -e.edit_id;
        out.rules.push_back({.edited = true, .enabled = false, .note = style_note_row(n), .revision = e.revision});
    }
    return api::record_to_json(out);
}

}  // namespace tarnwick::style
