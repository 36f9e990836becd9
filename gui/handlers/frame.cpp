#include "gui/handlers/frame.h"

#include "core/api/preference_replies.h"

#include "gui/commands/args.h"

namespace tarnwick::gui::handlers {

Result<client::McpClient> command_client(const DaemonCommandDeps& deps) {
    auto cfg = deps.daemons->settings();
    if (!cfg) return fail_text(cfg.error().message());
    auto c = daemon_client(deps, cfg->mcp_port);
    if (!c) return fail_text(c.error().message);
    return *c;
}

client::ClientResult<client::McpClient> daemon_client(const DaemonCommandDeps& deps, std::uint16_t configured) {
    auto c = deps.daemons->for_port(configured);
    if (c && deps.proof) c->keep_proof(deps.proof);
    return c;
}

Result<json> forward_get(const DaemonCommandDeps& deps, const api::Route& path, const client::Query& query) {
    auto c = TW_TRY(command_client(deps));
    return client::to_result(c.get_json(path, query));
}

Result<json> forward_post(const DaemonCommandDeps& deps, const api::Route& path, const json& body,
                          std::chrono::milliseconds timeout) {
    auto c = TW_TRY(command_client(deps));
    return client::to_result(c.post_json(path, body, timeout));
}

Result<std::optional<std::uint64_t>> opt_unsigned(const json& args, const CommandContext& ctx, std::string_view key) {
    const json* v = args::lookup(args, key);
    if (!v) return std::optional<std::uint64_t>{};
    if (v->is_number_unsigned()) return std::optional<std::uint64_t>(v->get<std::uint64_t>());
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v->get<std::int64_t>()));
    return fail(args::type_error(ctx.command, key, *v, "u64"), "invalid_args");
}

void capture_paused_changed(CommandContext& ctx, bool paused, std::optional<long long> recheck_s) {
    if (ctx.host) ctx.host->capture_paused_changed(paused, recheck_s);
}

Result<bool> fetch_capture_pause_state(const DaemonCommandDeps& deps, CommandContext& ctx) {
    const std::uint64_t started = ctx.host ? ctx.host->capture_pause_read_started() : 0;
    auto status = TW_TRY(forward_get(deps, api::routes::get_capture_status));
    const auto state = api::record_from_reply<api::CapturePauseState>(status);
    const bool paused = state.paused;
    std::optional<long long> recheck;
    if (state.paused_until) {
        const auto until = *state.paused_until;
        const auto now = std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count());
        std::int64_t remaining;
        if (__builtin_sub_overflow(until, now, &remaining)) remaining = until > 0 ? INT64_MAX : 0;
        recheck = std::max<std::int64_t>(0, remaining);
    }
    if (ctx.host) ctx.host->capture_pause_read(started, paused, recheck);
    return paused;
}

}  // namespace tarnwick::gui::handlers
