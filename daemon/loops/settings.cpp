#include "daemon/loops/settings.h"

#include <date/tz.h>

#include <chrono>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "daemon/db/sqlite.h"
#include "daemon/loops/store.h"

namespace tarnwick::loops {

namespace {

using nlohmann::json;

std::optional<std::int64_t> opt_i64(const json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

WorkSettings parse_work_settings(std::string_view text) {
    WorkSettings s;
    static constexpr const char* names[6] = {"deferred_until", "owner", "note", "priority", "due_at", "due_cleared"};
    // A known key given twice is ambiguous: the record reads as untouched
    // rather than taking whichever copy came last.
    auto parsed = json_read::parse_checked(
        text, {names[0], names[1], names[2], names[3], names[4], names[5]});
    if (!parsed) return s;
    const json& v = *parsed;
    const json* f[6] = {};
    if (v.is_object()) {
        for (int i = 0; i < 6; ++i)
            if (auto it = v.find(names[i]); it != v.end()) f[i] = &*it;
    } else if (v.is_array()) {
        if (v.size() > 6) return s;
        for (std::size_t i = 0; i < v.size(); ++i) f[i] = &v[i];
    } else {
        return s;
    }
    WorkSettings out;
    if (f[0] && !f[0]->is_null()) {
        if (!(out.deferred_until = opt_i64(*f[0]))) return s;
    }
    if (f[1] && !f[1]->is_null()) {
        if (!f[1]->is_string()) return s;
        out.owner = f[1]->get<std::string>();
    }
    if (f[2]) {
        if (!f[2]->is_string()) return s;
        out.note = f[2]->get<std::string>();
    }
    if (f[3]) {
        if (!f[3]->is_number_integer() || f[3]->get<std::int64_t>() < 0 || f[3]->get<std::int64_t>() > 255) return s;
        out.priority = static_cast<std::uint8_t>(f[3]->get<std::int64_t>());
    }
    if (f[4] && !f[4]->is_null()) {
        if (!(out.due_at = opt_i64(*f[4]))) return s;
    }
    if (f[5]) {
        if (!f[5]->is_boolean()) return s;
        out.due_cleared = f[5]->get<bool>();
    }
    return out;
}

std::string work_settings_text(const WorkSettings& s) {
    nlohmann::ordered_json o;
    o["deferred_until"] = s.deferred_until ? nlohmann::ordered_json(*s.deferred_until) : nlohmann::ordered_json(nullptr);
    o["owner"] = s.owner ? nlohmann::ordered_json(*s.owner) : nlohmann::ordered_json(nullptr);
    o["note"] = s.note;
    o["priority"] = s.priority;
    o["due_at"] = s.due_at ? nlohmann::ordered_json(*s.due_at) : nlohmann::ordered_json(nullptr);
    o["due_cleared"] = s.due_cleared;
    return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

json work_settings_json(const WorkSettings& s) { return json::parse(work_settings_text(s)); }

Result<WorkSettings> load_work_settings(db::Connection& c, std::string_view item_id) {
    const auto id = TW_TRY(resolve_canonical_loop_id(c, item_id));
    auto st = TW_TRY(c.cached("SELECT value FROM meta WHERE key=?1"));
    TW_TRY(st.bind_all("work_settings:" + id));
    if (!TW_TRY(st.step())) return WorkSettings{};
    auto text = st.text(0);
    if (!text) return WorkSettings{};
    return parse_work_settings(*text);
}

std::optional<std::int64_t> effective_due(const WorkSettings& s, std::optional<std::int64_t> own) {
    if (s.due_cleared) return std::nullopt;
    return s.due_at ? s.due_at : own;
}

std::optional<std::string> due_local_text(std::int64_t due_at) {
    try {
        const auto* zone = date::current_zone();
        const auto sys = date::sys_seconds{std::chrono::seconds{due_at}};
        const auto local = zone->to_local(sys);
        const auto day = date::floor<date::days>(local);
        if ((local - day).count() == kDateOnlySecondOfDay) return date::format("%Y-%m-%d", day);
        const auto info = zone->get_info(sys);
        const auto off = std::chrono::duration_cast<std::chrono::minutes>(info.offset).count();
        char sign = off < 0 ? '-' : '+';
        const auto a = off < 0 ? -off : off;
        char buf[40];
        std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(a / 60), static_cast<long long>(a % 60));
        return date::format("%Y-%m-%dT%H:%M:%S", local) + buf;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tarnwick::loops
