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
        // The Debug page is open: without a flag service it is the one
        // switch a user has for an unreleased feature.
        panel["visible"] = true;
        panel["on"] = on;
        panel["flags"] = nlohmann::ordered_json::array();
        for (const auto& e : entries) {
            auto maybe = [](const std::optional<bool>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
            panel["flags"].push_back({{"key", e.name},
                                      {"name", e.label},
                                      {"description", e.description},
                                      {"enabled", e.value},
                                      {"override", maybe(e.override_value)},
                                      {"remote", maybe(e.remote_value)},
                                      {"default", e.default_value},
                                      {"source", std::string(flags::source_name(e.source))}});
        }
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
    // Each change is stored in flags.json and announced, so every window's
    // panel (and the settings that read it) follows.
    auto changed = [](CommandContext& c) -> Result<json> {
        if (c.host) c.host->emit("tarnwick:flags-changed", nullptr);
        return json(nullptr);
    };
    table.add("flags_set_override", [deps, changed](const json& a, CommandContext& c) -> Result<json> {
        const auto key = TW_TRY(args::text(a, c, "key"));
        const auto state = TW_TRY(args::text(a, c, "state"));
        std::optional<bool> value;
        if (state == "on") value = true;
        else if (state == "off") value = false;
        else if (state != "remote") return fail("unknown override `" + state + "`: expected remote, on or off");
        TW_TRY(deps.store->set_override(key, value));
        return changed(c);
    });
    table.add("flags_set_setting", [deps, changed](const json& a, CommandContext& c) -> Result<json> {
        const auto key = TW_TRY(args::text(a, c, "key"));
        const auto value = TW_TRY(args::opt_text(a, c, "value"));
        TW_TRY(deps.store->set_setting(key, value));
        return changed(c);
    });
    // No experimental integration of this build takes a key; the value is
    // read only to check the request and is neither kept nor logged.
    table.add("flags_set_secret", [](const json& a, CommandContext& c) -> Result<json> {
        const auto key = TW_TRY(args::text(a, c, "key"));
        TW_TRY(args::opt_text(a, c, "value"));
        return fail("no key named `" + key + "` in this build");
    });
    table.add("flags_refresh", [deps](const json&, CommandContext& ctx) -> Result<json> {
        if (!refresh_remote(deps, ctx.host)) return fail(kRefreshFailed);
        return json(nullptr);
    });
}

}  // namespace tarnwick::gui::handlers
