#include "gui/updater/message_action.h"

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/log.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::updater {

using nlohmann::json;

Result<void> decode_message_action(const json& action) {
    if (action.is_string()) {
        if (action == "install_update") return {};
        return fail(fmt::format("unknown variant `{}`, expected `install_update`", action.get<std::string>()));
    }
    if (action.is_object() && action.size() == 1) {
        const auto it = action.begin();
        const std::string& key = it.key();
        const json& value = it.value();
        if (key != "install_update") return fail(fmt::format("unknown variant `{}`, expected `install_update`", key));
        if (!value.is_null()) return fail(json_read::invalid_type(value, "unit variant").message());
        return {};
    }
    return fail(json_read::invalid_type(action, "enum MessageAction").message());
}

void register_message_action(CommandTable& t, MessageActionDeps d) {
    register_command(t, "run_message_action", [d](const json& a, CommandContext& c) -> Result<json> {
        auto action = TW_TRY(args::value(a, c, "action"));
        if (auto ok = decode_message_action(action); !ok)
            return fail(fmt::format("invalid args `action` for command `{}`: {}", c.command, ok.error().message()),
                        "invalid_args");
        if (d.record_event) d.record_event("update_install_requested", {{"current_version", d.current_version}});
        if (!d.update_lock->try_lock()) return fail(kUpdateInProgress);
        Result<Outcome> outcome;
        {
            MutexLock lock(*d.update_lock, std::adopt_lock);
            outcome = d.run_update();
        }
        if (!outcome) {
            log::get("tarnwick_lib::updater").warn("updater: requested update failed: {}", outcome.error().to_string());
            return fail(outcome.error().to_string());
        }
        switch (*outcome) {
            case Outcome::UpToDate: d.post_message(kAlreadyUpToDate); break;
            case Outcome::ManagedOff: d.post_message(kManagedUpdates); break;
            case Outcome::Installed: d.installed(); break;
            // Without an update server nothing can be installed: saying so
            // beats claiming the program is up to date.
            case Outcome::NotConfigured: return fail("no update server is configured on this computer");
        }
        return nullptr;
    });
}

}  // namespace tarnwick::gui::updater
