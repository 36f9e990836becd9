#include "gui/chat/ui_message.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarnwick::gui::chat {

using nlohmann::json;

namespace {

Result<std::string> text_field(const json& v, const char* what) {
    if (!v.is_string()) return fail(fmt::format("invalid type: {}, expected a string for `{}`", v.type_name(), what));
    return v.get<std::string>();
}

Result<std::optional<std::string>> remember_field(const json& v) {
    if (v.is_null()) return std::optional<std::string>();
    return std::optional<std::string>(TW_TRY(text_field(v, "remember")));
}

}  // namespace

Result<UiMessage> decode_ui_message(const json& v) {
    UiMessage m;
    if (v.is_array()) {
        if (v.size() < 2 || v.size() > 3)
            return fail(fmt::format("invalid length {}, expected a message of 2 or 3 elements", v.size()));
        m.role = TW_TRY(text_field(v[0], "role"));
        m.content = TW_TRY(text_field(v[1], "content"));
        if (v.size() == 3) m.remember = TW_TRY(remember_field(v[2]));
        return m;
    }
    if (!v.is_object()) return fail(fmt::format("invalid type: {}, expected a message", v.type_name()));
    // nlohmann keeps the last of two equal keys, so a repeated key cannot be
    // told apart after parsing; the page's own JSON never repeats one.
    auto role = v.find("role");
    if (role == v.end()) return fail("missing field `role`");
    auto content = v.find("content");
    if (content == v.end()) return fail("missing field `content`");
    m.role = TW_TRY(text_field(*role, "role"));
    m.content = TW_TRY(text_field(*content, "content"));
    if (auto r = v.find("remember"); r != v.end()) m.remember = TW_TRY(remember_field(*r));
    return m;
}

Result<std::vector<UiMessage>> decode_ui_messages(const json& v) {
    if (!v.is_array()) return fail(fmt::format("invalid type: {}, expected a list", v.type_name()));
    std::vector<UiMessage> out;
    out.reserve(v.size());
    for (const json& e : v) out.push_back(TW_TRY(decode_ui_message(e)));
    return out;
}

}  // namespace tarnwick::gui::chat
