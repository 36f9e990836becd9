#include "gui/transcription/dictation_commands.h"

#include <nlohmann/json.hpp>

#include "gui/commands/args.h"
#include "gui/transcription/capture.h"
#include "gui/transcription/dictation.h"

namespace tarnwick::gui::transcription {

using nlohmann::json;

void register_dictation_commands(CommandTable& t, std::shared_ptr<Dictation> d,
                                 std::function<std::filesystem::path()> choice_file) {
    register_command(t, "transcription_stop", [d](const json& a, CommandContext& c) -> Result<json> {
        const auto id = TW_TRY(args::text(a, c, "sessionId"));
        d->stop_command(id);
        return nullptr;
    });
    register_command(t, "transcription_cancel", [d](const json& a, CommandContext& c) -> Result<json> {
        const auto id = TW_TRY(args::text(a, c, "sessionId"));
        const auto reason = TW_TRY(args::opt_text(a, c, "reason"));
        d->cancel_command(id, reason);
        return nullptr;
    });
    for (const char* name : {"transcription_finalize", "transcription_stream"}) {
        register_command(t, name, [](const json& a, CommandContext& c) -> Result<json> {
            TW_TRY(args::text(a, c, "sessionId"));
            TW_TRY(args::text(a, c, "text"));
            return nullptr;
        });
    }
    register_command(t, "transcription_token", [](const json&, CommandContext&) -> Result<json> {
        return json{{"ok", true}};
    });
    register_command(t, "dictation_inputs", [choice_file](const json&, CommandContext&) -> Result<json> {
        return audio::dictation_inputs(choice_file());
    });
    register_command(t, "set_dictation_input", [choice_file](const json& a, CommandContext& c) -> Result<json> {
        const auto selected = TW_TRY(args::text(a, c, "selected"));
        std::vector<std::string> devices;
        if (selected.starts_with("device:")) devices = TW_TRY(audio::list_input_devices());
        TW_TRY(audio::write_input_choice(choice_file(), selected, devices));
        return nullptr;
    });
}

}  // namespace tarnwick::gui::transcription
