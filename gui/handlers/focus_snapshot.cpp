#include "gui/handlers/focus_snapshot.h"

#include <future>

#include "base/unicode.h"
#include "core/api/client_replies.h"
#include "core/api/preference_replies.h"

namespace tarnwick::gui::handlers {
namespace {

std::string str(const json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<json> tutorial_focused_snapshot(const DaemonCommandDeps& deps) {
    auto c = TW_TRY(command_client(deps));
    auto rich = std::async(std::launch::async, [&] { return c.post_json(api::routes::post_inline_focus_rich, json::object()); });
    auto fg = std::async(std::launch::async, [&] { return c.get_json(api::routes::get_capture_foreground_info); });
    auto front = std::async(std::launch::async, [&] { return c.get_json(api::routes::get_capture_frontmost_title); });
    auto field = rich.get();
    auto fore = fg.get();
    auto title = front.get();

    json f = json::object();
    bool rich_ok = field.has_value();
    if (rich_ok) {
        f = *field;
    } else if (auto light = c.post_json(api::routes::post_inline_focus, json::object())) {
        // From the light read only the application and role count.
        f = json{{"app", str(*light, "app")}, {"role", str(*light, "role")}};
    }
    const auto fw = fore ? api::record_from_reply<api::ForegroundReply>(*fore) : api::ForegroundReply{};
    const std::string frontmost =
        title ? api::record_from_reply<api::FrontmostTitleReply>(*title).window_title.value_or("") : std::string();

    nlohmann::ordered_json s;
    const std::string app = str(f, "app");
    s["app"] = app.empty() ? fw.app : app;
    s["role"] = str(f, "role");
    s["url"] = fw.url;
    s["aria_label"] = str(f, "aria_label");
    s["axidentifier"] = str(f, "axidentifier");
    s["field_label"] = str(f, "field_label");
    s["window_title"] = frontmost.empty() ? fw.window_title : frontmost;
    s["value"] = str(f, "value");
    s["selected_text"] = str(f, "selected_text");
    s["local_context"] = str(f, "local_context");
    s["context"] = fw.content;
    s["value_chars"] = text::char_count(s["value"].get<std::string>());
    s["is_editor"] = f.is_object() && f.contains("is_editor") && f["is_editor"].is_boolean() && f["is_editor"].get<bool>();
    return json::parse(s.dump());
}

}  // namespace tarnwick::gui::handlers
