#include "core/api/focus_frame.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarnwick::api {

using nlohmann::json;

namespace {

json coordinate(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

std::string text_of(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<bool> bool_of(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// A JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> i64_of(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return it->get<std::int64_t>();
}

}  // namespace

json screen_rect_json(const ScreenRect& r) {
    return json{{"x", coordinate(r.x)}, {"y", coordinate(r.y)}, {"w", coordinate(r.w)}, {"h", coordinate(r.h)}};
}

std::optional<ScreenRect> read_screen_rect(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return std::nullopt;
    ScreenRect r;
    for (auto [name, slot] : std::array<std::pair<const char*, double*>, 4>{{{"x", &r.x}, {"y", &r.y}, {"w", &r.w}, {"h", &r.h}}}) {
        auto v = it->find(name);
        if (v == it->end() || !v->is_number()) return std::nullopt;
        *slot = v->get<double>();
        if (!std::isfinite(*slot)) return std::nullopt;
    }
    return r;
}

json focus_frame_json(const FocusFrame& f) {
    auto rect_or_null = [](const std::optional<ScreenRect>& r) { return r ? screen_rect_json(*r) : json(nullptr); };
    json out{{"pid", f.pid}, {"elem_rect", rect_or_null(f.elem_rect)}, {"caret_rect", rect_or_null(f.caret_rect)}};
    for (auto [key, value] : {std::pair<const char*, const std::string*>{"app", &f.app}, {"role", &f.role},
                              {"descriptor", &f.descriptor}, {"domain", &f.domain}})
        if (!value->empty()) out[key] = *value;
    if (f.password) out["password"] = true;
    if (f.char_count) out["char_count"] = *f.char_count;
    for (auto [key, value] : {std::pair<const char*, const std::optional<bool>*>{"caret_at_end", &f.caret_at_end},
                              {"editable", &f.editable}, {"browser_chrome", &f.browser_chrome}})
        if (*value) out[key] = **value;
    if (f.anchor_rect) out["anchor_rect"] = screen_rect_json(*f.anchor_rect);
    return out;
}

FocusFrame read_focus_frame(const json& j) {
    FocusFrame f;
    if (!j.is_object()) return f;
    if (auto pid = i64_of(j, "pid")) f.pid = static_cast<std::int32_t>(*pid);
    f.app = text_of(j, "app");
    f.role = text_of(j, "role");
    f.password = bool_of(j, "password").value_or(false);
    f.descriptor = text_of(j, "descriptor");
    f.domain = text_of(j, "domain");
    f.char_count = i64_of(j, "char_count");
    f.browser_chrome = bool_of(j, "browser_chrome");
    f.caret_at_end = bool_of(j, "caret_at_end");
    f.editable = bool_of(j, "editable");
    f.elem_rect = read_screen_rect(j, "elem_rect");
    f.caret_rect = read_screen_rect(j, "caret_rect");
    f.anchor_rect = read_screen_rect(j, "anchor_rect");
    return f;
}

}  // namespace tarnwick::api
