#include "gui/handlers/flag_commands.h"

#include "gui/commands/args.h"

#include <algorithm>

#include "base/log.h"
#include "core/settings/config.h"

namespace tarnwick::gui::handlers {
namespace {

constexpr const char* kRefreshFailed = "PostHog did not answer; showing the last known flags";

}  // namespace

Result<void> store_remote_answers(flags::FlagStore& store, const std::map<std::string, bool>& answers) {
    // Only flags this program knows are stored; the store refuses the rest.
    nlohmann::json answer{{"flags", nlohmann::json::object()}};
    for (const auto& [k, v] : answers) answer["flags"][k] = v;
    const auto now = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    return store.apply_remote_answer(answer, now);
}

bool refresh_remote(const FlagCommandDeps& deps, HostServices* host) {
    static const auto log = log::get("tarnwick_lib::flags");
    auto answers = deps.fetch_remote ? deps.fetch_remote()
                                     : Result<std::map<std::string, bool>>(fail("analytics is not configured"));
    if (!answers) {
        log.debug("flags: remote fetch failed ({}); keeping the cached answers", answers.error().message());
        return false;
    }
    if (auto r = store_remote_answers(*deps.store, *answers); !r) {
        log.warn("flags: could not write the remote cache: {}", r.error().message());
        return false;
    }
    if (host) host->emit("tarnwick:flags-changed", nullptr);
    return true;
}

void run_periodic_refresh(const FlagCommandDeps& deps, HostServices* host, const std::stop_token& stop,
                          const std::function<bool(const std::stop_token&, std::chrono::milliseconds)>& sleep) {
    do {
        (void)refresh_remote(deps, host);
    } while (!stop.stop_requested() && sleep(stop, kFlagRefreshPeriod));
}

std::function<void(bool)> refresh_on_auth_change(FlagCommandDeps deps, HostServices* host,
                                                 std::function<void(std::function<void()>)> spawn) {
    return [deps = std::move(deps), host, spawn = std::move(spawn)](bool) {
        spawn([deps, host] { (void)refresh_remote(deps, host); });
    };
}

void register_flag_commands(CommandTable& table, FlagCommandDeps deps) {
    table.add("flags_panel", [deps](const json&, CommandContext&) -> Result<json> {
        nlohmann::ordered_json on = nlohmann::ordered_json::object();
        auto entries = deps.store->list_effective();
        std::stable_sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
        for (const auto& e : entries) on[e.name] = e.value;
        const auto state = deps.store->snapshot();
        std::string gateway;
        if (auto e2e = config::e2e_llm_base_url()) gateway = *e2e;
        else if (auto cfg = deps.settings()) gateway = cfg->gateway_base_url;
        nlohmann::ordered_json panel;
        panel["visible"] = false;
        panel["on"] = on;
        panel["flags"] = nlohmann::ordered_json::array();
        // The settings pages read (the drop's free-drop look), with where
        // each value comes from.
        panel["settings"] = nlohmann::ordered_json::array();
        for (const auto& st : deps.store->list_settings()) {
            nlohmann::ordered_json choices = nlohmann::ordered_json::array();
            for (const auto& c : st.choices) choices.push_back({{"value", c.value}, {"label", c.label}});
            panel["settings"].push_back({{"key", st.name},
                                         {"name", st.label},
                                         {"description", st.description},
                                         {"value", st.value},
                                         {"default", st.default_value},
                                         {"stored", st.stored ? nlohmann::ordered_json(*st.stored) : nullptr},
                                         {"kind", {{"type", st.choices.empty() ? "text" : "choice"}, {"choices", choices}}}});
        }
        panel["secrets"] = nlohmann::ordered_json::array();
        panel["remote_fetched_at"] = state.remote_fetched_at ? nlohmann::ordered_json(*state.remote_fetched_at) : nullptr;
        panel["build_info"] = "";
        panel["gateway_url"] = gateway;
        return json::parse(panel.dump());
    });
    // The flag debug page is closed in this build: its changes are refused
    // after their arguments are read, and nothing is stored or logged.
    auto refuse = [](const char* second, bool required) {
        return [second, required](const json& a, CommandContext& c) -> Result<json> {
            TW_TRY(args::text(a, c, "key"));
            if (required) TW_TRY(args::text(a, c, second));
            else TW_TRY(args::opt_text(a, c, second));
            return fail("the debug page is not available in this build");
        };
    };
    table.add("flags_set_override", refuse("state", true));
    table.add("flags_set_setting", refuse("value", false));
    table.add("flags_set_secret", refuse("value", false));
    table.add("flags_refresh", [deps](const json&, CommandContext& ctx) -> Result<json> {
        if (!refresh_remote(deps, ctx.host)) return fail(kRefreshFailed);
        return json(nullptr);
    });
}

}  // namespace tarnwick::gui::handlers
