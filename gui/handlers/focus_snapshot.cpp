#include "gui/handlers/focus_snapshot.h"

#include <future>

#include "base/unicode.h"
#include "core/api/client_replies.h"
#include "core/api/inline_replies.h"
#include "core/api/preference_replies.h"

namespace tarnwick::gui::handlers {
namespace {

}  // namespace

Result<json> tutorial_focused_snapshot(const DaemonCommandDeps& deps) {
    auto c = TW_TRY(command_client(deps));
    auto rich = std::async(std::launch::async, [&] { return c.post_json(api::routes::post_inline_focus_rich, json::object()); });
    auto fg = std::async(std::launch::async, [&] { return c.get_json(api::routes::get_capture_foreground_info); });
    auto front = std::async(std::launch::async, [&] { return c.get_json(api::routes::get_capture_frontmost_title); });
    auto field = rich.get();
    auto fore = fg.get();
    auto title = front.get();

    api::FocusRichReply f;
    if (field) {
        f = api::record_from_reply<api::FocusRichReply>(*field);
    } else if (auto light = c.post_json(api::routes::post_inline_focus, json::object())) {
        // From the light read only the application and role count.
        const auto l = api::record_from_reply<api::FocusInfoReply>(*light);
        f.app = l.app;
        f.role = l.role;
    }
    const auto fw = fore ? api::record_from_reply<api::ForegroundReply>(*fore) : api::ForegroundReply{};
    const std::string frontmost =
        title ? api::record_from_reply<api::FrontmostTitleReply>(*title).window_title.value_or("") : std::string();

    nlohmann::ordered_json s;
    const std::string app = f.app.value_or("");
    s["app"] = app.empty() ? fw.app : app;
    s["role"] = f.role;
    s["url"] = fw.url;
    s["aria_label"] = f.aria_label.value_or("");
    s["axidentifier"] = f.axidentifier.value_or("");
    s["field_label"] = f.field_label.value_or("");
    s["window_title"] = frontmost.empty() ? fw.window_title : frontmost;
    s["value"] = f.value.value_or("");
    s["selected_text"] = f.selected_text.value_or("");
    s["local_context"] = f.local_context.value_or("");
    s["context"] = fw.content;
    s["value_chars"] = text::char_count(f.value.value_or(""));
    s["is_editor"] = f.is_editor;
    return json::parse(s.dump());
}

}  // namespace tarnwick::gui::handlers
