#include "gui/handlers/import_commands.h"

#include <thread>

#include "gui/commands/args.h"
#include "core/api/import_replies.h"
#include "core/api/memory_requests.h"

namespace tarnwick::gui::handlers {

namespace {

using namespace std::chrono_literals;

// Only "done" and "failed" end an import; anything else is still running.
bool final_state(const json& status) {
    const std::string state = api::record_from_reply<api::ImportStatusReply>(status).state;
    return state == "done" || state == "failed";
}

}  // namespace

void register_import_commands(CommandTable& t, ImportCommandDeps d) {
    if (!d.now) d.now = [] { return std::chrono::steady_clock::now(); };
    if (!d.sleep) d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };

    register_command(t, "import_pick_path", [d](const json& a, CommandContext& c) -> Result<json> {
        const bool directory = TW_TRY(args::boolean(a, c, "directory"));
        auto chosen = d.pick_path ? d.pick_path(directory) : std::nullopt;
        return chosen ? json(*chosen) : json(nullptr);
    });

    register_command(t, "import_data", [d](const json& a, CommandContext& c) -> Result<json> {
        auto path = TW_TRY(args::text(a, c, "path"));
        const bool dry_run = TW_TRY(args::boolean(a, c, "dryRun"));
        auto client = TW_TRY(command_client(d.daemon));
        auto reply = TW_TRY(client::to_result(client.post_json(api::routes::post_import, api::record_to_json(api::ImportRequest{path, dry_run}), 15s)));
        // A refusal (an import already running, a bad path) is the answer.
        if (!api::record_from_reply<api::ImportStartedReply>(reply).ok) return reply;
        const auto deadline = d.now() + d.follow_for;
        for (;;) {
            d.sleep(d.poll_interval);
            auto status = TW_TRY(client::to_result(client.get_json(api::routes::get_import_status)));
            if (final_state(status)) return status;
            if (d.now() > deadline) return fail_text(kImportTooLong);
        }
    });

    register_command(t, "import_status", [d](const json&, CommandContext&) -> Result<json> {
        return forward_get(d.daemon, api::routes::get_import_status);
    });
}

}  // namespace tarnwick::gui::handlers
