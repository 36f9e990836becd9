#include "gui/client/style_notes.h"

#include <array>
#include <chrono>

#include "base/json_read.h"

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

Result<StyleNote> read_style_note(const json& v) {
    const auto m = TW_TRY(json_read::members(
        v, json_read::RecordShape{"struct StyleNote", "struct StyleNote with 5 elements", "fewer elements in array"},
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
    auto reply = c.get_json(api::routes::get_style_notes, q);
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
