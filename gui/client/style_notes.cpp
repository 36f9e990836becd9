#include "gui/client/style_notes.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/json_read.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/text/excerpt.h"
#include "core/writing/style_checks.h"
#include "core/writing/style_learn.h"

namespace tarnwick::gui::client {
namespace {

using nlohmann::json;
constexpr auto kStylePost = std::chrono::milliseconds(15000);

constexpr std::array<json_read::Member, 5> kNoteMembers{{
    {"note_id", false, false},
    {"surface", true, false},
    {"bullet", true, false},
    {"updated_at", false, false},
    {"spec", false, false},
}};

// Null (or left out) is none; anything else must read as the value.
template <class T, class Read>
Result<std::optional<T>> nullable(const json* v, Read read) {
    if (!v || v->is_null()) return std::optional<T>{};
    return std::optional<T>{TW_TRY(read(*v))};
}

}  // namespace

style_blocks::Addressee field_addressee(const FocusedField& field) {
    style_blocks::Addressee a;
    for (const auto& [label, value] : field.compose_header) a.aliases.push_back(value);
    a.aliases.push_back(field.window_title);
    return a;
}

std::string url_domain(std::string_view address) {
    std::string_view s = text::trim_ws(address);
    if (auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
    if (auto p = s.find_first_of("#/?"); p != std::string_view::npos) s = s.substr(0, p);
    if (s.starts_with("www.")) s.remove_prefix(4);
    return std::string(text::trim_ws(s));
}

std::vector<std::string> field_scope_keys(const FocusedField& field) {
    return style::scope_keys(url_domain(field.url), field.app);
}

bool note_applies(const StyleNote& note, const FocusedField& field) {
    const std::string surface = style_blocks::normalize_surface(note.surface);
    if (surface != style_blocks::kAllSurfaces) {
        const auto keys = field_scope_keys(field);
        if (std::find(keys.begin(), keys.end(), surface) == keys.end()) return false;
    }
    if (style_blocks::scope_applies(note.bullet, field_addressee(field))) return true;
    // A rule for one person while nobody on screen is that person: why the
    // rule the user wrote did not reach this rewrite.
    static const auto inline_log = log::get("tarnwick_lib::inline");
    if (inline_log.enabled(log::Level::debug))
        inline_log.debug(
            "inline style: person-scoped rule dropped — no recipient signal names {} here (rule={} app={} "
            "window_title={} compose_header_fields={})",
            style_learn::scope_target(note.bullet).value_or(""), text::truncate_chars_with_ellipsis(note.bullet, 60),
            field.app, text::truncate_chars_with_ellipsis(field.window_title, 80), field.compose_header.size());
    return false;
}

std::vector<SurfaceNote> notes_for_surface(const std::vector<StyleNote>& notes, const FocusedField& field) {
    std::vector<SurfaceNote> out;
    for (const auto& n : notes)
        if (note_applies(n, field)) out.push_back({n.surface, n.bullet, n.updated_at});
    return out;
}

Result<StyleNote> read_style_note(const json& v) {
    const auto m = TW_TRY(json_read::members(
        v, json_read::RecordShape{"record StyleNote", "record StyleNote with 5 elements", "fewer elements in array"},
        kNoteMembers));
    StyleNote n;
    n.note_id = TW_TRY(nullable<std::int64_t>(m[0], json_read::read_i64));
    n.surface = TW_TRY(json_read::read_string(*m[1]));
    n.bullet = TW_TRY(json_read::read_string(*m[2]));
    n.updated_at = TW_TRY(nullable<std::int64_t>(m[3], json_read::read_i64));
    n.spec = TW_TRY(nullable<std::string>(m[4], json_read::read_string));
    return n;
}

json to_json(const StyleNote& n) {
    json o = json::object();
    if (n.note_id) o["note_id"] = *n.note_id;
    o["surface"] = n.surface;
    o["bullet"] = n.bullet;
    if (n.updated_at) o["updated_at"] = *n.updated_at;
    if (n.spec) o["spec"] = *n.spec;
    return o;
}

ClientResult<std::vector<StyleNote>> fetch_style_notes(const McpClient& c, const std::string& source,
                                                       const std::optional<std::string>& surface) {
    Query q{{"source", source}};
    if (surface) q.emplace_back("surface", *surface);
    // A note that gives a key twice is refused, not read with its last value.
    auto reply = c.get_records(api::routes::get_style_notes, q);
    if (!reply) return std::unexpected(reply.error());
    std::vector<StyleNote> out;
    if (!reply->is_object()) return out;
    const auto it = reply->find("notes");
    if (it == reply->end()) return out;
    auto items = json_read::read_seq(*it);
    if (!items) return std::unexpected(ClientError::plain(items.error().message()));
    for (const json* item : *items) {
        auto n = read_style_note(*item);
        if (!n) return std::unexpected(ClientError::plain(n.error().message()));
        out.push_back(std::move(*n));
    }
    return out;
}

ClientResult<json> replace_style_notes(const McpClient& c, const std::string& source,
                                       const std::optional<std::string>& surface, const std::vector<StyleNote>& notes) {
    json arr = json::array();
    for (const auto& n : notes) arr.push_back(to_json(n));
    return c.post_json(api::routes::post_style_replace,
                       {{"source", source}, {"surface", surface ? json(*surface) : json(nullptr)}, {"notes", std::move(arr)}},
                       kStylePost);
}

}  // namespace tarnwick::gui::client
