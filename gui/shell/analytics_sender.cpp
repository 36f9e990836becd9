#include "gui/shell/analytics_sender.h"

#include "base/unicode.h"
#include "base/uuid.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::analytics_sender {

namespace {
constexpr std::size_t kMaxEventName = 200;
}  // namespace

nlohmann::json native_event(const std::string& name, const std::string& distinct_id, const nlohmann::json& base,
                            const nlohmann::json& properties) {
    nlohmann::json props = base.is_object() ? base : nlohmann::json::object();
    if (properties.is_object())
        for (const auto& [k, v] : properties.items()) props[k] = v;
    nlohmann::json e{{"event", name}, {"distinct_id", distinct_id}, {"properties", std::move(props)}};
    if (auto id = new_uuid_v4()) e["uuid"] = *id;
    return e;
}

void register_analytics_send(CommandTable& table, std::shared_ptr<analytics::Analytics> analytics) {
    register_command(table, "analytics_send", [analytics](const nlohmann::json& a, CommandContext& c) -> Result<nlohmann::json> {
        auto event = TW_TRY(args::text(a, c, "event"));
        auto distinct = TW_TRY(args::text(a, c, "distinctId"));
        if (text::trim_ws(event).empty() || event.size() > kMaxEventName)
            return fail("analytics_send: the event name must be 1 to 200 bytes");
        if (text::trim_ws(distinct).empty()) return fail("analytics_send: the distinct id is empty");
        nlohmann::json props = nlohmann::json::object();
        if (a.is_object() && a.contains("properties") && !a["properties"].is_null()) {
            if (!a["properties"].is_object()) return fail("analytics_send: properties must be an object");
            props = a["properties"];
        }
        if (analytics) analytics->enqueue(native_event(event, distinct, nlohmann::json::object(), props));
        return nullptr;
    });
}

}  // namespace tarnwick::gui::analytics_sender
