#include "gui/client/tool_dispatch.h"

#include "gui/client/memory_calls.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <limits>

#include "base/json_read.h"
#include "base/unicode.h"
#include "core/assistant/tools_routes.h"

namespace tarnwick::gui::client {
namespace {

using nlohmann::json;

const json kNull;

const json& at(const json& args, const char* key) {
    if (!args.is_object()) return kNull;
    auto it = args.find(key);
    return it == args.end() ? kNull : *it;
}
bool has_key(const json& args, const char* key) { return args.is_object() && args.contains(key); }

std::string text_arg(const json& a, const char* key, std::string dflt = {}) {
    const json& v = at(a, key);
    return v.is_string() ? v.get<std::string>() : dflt;
}
std::optional<std::string> opt_text(const json& a, const char* key) {
    const json& v = at(a, key);
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
}
std::optional<std::string> trimmed_opt_text(const json& a, const char* key) {
    auto t = opt_text(a, key);
    if (!t) return std::nullopt;
    std::string s(text::trim_ws(*t));
    if (s.empty()) return std::nullopt;
    return s;
}
std::optional<std::uint64_t> opt_unsigned(const json& a, const char* key) {
    const json& v = at(a, key);
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}
std::uint64_t unsigned_arg(const json& a, const char* key, std::uint64_t d) { return opt_unsigned(a, key).value_or(d); }
std::uint64_t count_arg(const json& a, const char* key, std::uint64_t d, std::uint64_t m) {
    auto v = opt_unsigned(a, key);
    return v ? std::min(*v, m) : d;
}
bool bool_arg(const json& a, const char* key) {
    const json& v = at(a, key);
    return v.is_boolean() && v.get<bool>();
}
json text_value(const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); }
std::string num(std::int64_t v) { return std::to_string(v); }
std::string num(std::uint64_t v) { return std::to_string(v); }

using Reply = ClientResult<json>;
const auto kToolDispatchPost = std::chrono::milliseconds(15000);

}  // namespace

std::optional<std::int64_t> arg_integer(const json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
}

std::optional<std::int64_t> arg_lenient_integer(const json& v) {
    if (auto i = arg_integer(v)) return i;
    if (!v.is_string()) return std::nullopt;
    std::string_view s = text::trim_ws(v.get_ref<const std::string&>());
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s == "-") return std::nullopt;
    std::int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return out;
}

std::optional<std::string> arg_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return std::nullopt;
}

std::optional<std::vector<std::string>> arg_text_list(const json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::optional<std::vector<std::string>> single_text_list(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::vector<std::string>{*text};
}

namespace {
std::optional<std::string> example_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_object())
        for (const char* k : {"text", "example", "message"})
            if (auto it = v.find(k); it != v.end()) return it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
    return std::nullopt;
}
}  // namespace

std::vector<std::string> arg_examples(const json* v) {
    std::vector<std::string> out;
    if (!v || v->is_null()) return out;
    if (!v->is_array()) {
        if (auto t = example_text(*v)) out.push_back(*t);
        return out;
    }
    for (const auto& e : *v)
        if (auto t = example_text(e)) out.push_back(*t);
    return out;
}

std::optional<json> arg_blacklist_rules(const json& v) {
    if (v.is_array()) return v;
    if (!v.is_object()) return std::nullopt;
    json out = json::array();
    bool any = false;
    for (auto [key, kind] : {std::pair{"apps", "app"}, {"domains", "domain"}, {"urls", "url_contains"},
                             {"titles", "title_contains"}}) {
        auto it = v.find(key);
        if (it == v.end() || !it->is_array()) continue;
        any = true;
        for (const auto& e : *it)
            if (e.is_string()) out.push_back({{"kind", kind}, {"pattern", e}});
    }
    if (!any) return std::nullopt;
    return out;
}

const std::vector<std::string_view>& dispatched_tools() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const tools::ToolRoute& t : tools::tool_routes()) out.push_back(t.tool);
        return out;
    }();
    return names;
}

bool is_offered(const std::vector<llm::ToolSpec>& offered, std::string_view name) {
    return std::any_of(offered.begin(), offered.end(), [&](const llm::ToolSpec& t) { return t.name == name; });
}

std::string not_offered_error(std::string_view name) {
    return "`" + std::string(name) + "` is not one of the tools offered here; it did not run. Use only the tools "
           "you were given.";
}

bool is_write_tool(std::string_view name) { return tools::is_write_tool(name); }

std::optional<std::string> repeated_argument(std::string_view tool, std::string_view arguments) {
    if (!json::accept(arguments)) return std::nullopt;
    std::optional<std::string> key;
    json_read::DocumentRules rules;
    rules.repeated = [&key](const json_read::RepeatedKey& k) -> std::optional<std::string> {
        key = std::string(k.key);
        return "repeated";
    };
    (void)json_read::parse_document(arguments, rules);
    if (!key) return std::nullopt;
    return fmt::format("invalid arguments for `{}`: duplicate field `{}`; it did not run. Give each argument once.",
                       tool, *key);
}

ClientResult<std::string> dispatch_tool(const McpClient& c, std::string_view name, std::string_view arguments,
                                        bool include_chat, const ShortcutSettings& sc, UserConsent consent) {
    if (is_write_tool(name) && consent != UserConsent::given)
        return std::unexpected(ClientError::plain("`" + std::string(name) +
                                                  "` changes the user's settings or data and runs only after the "
                                                  "user's yes; it did not run."));
    Reply r = std::unexpected(ClientError::plain("unknown tool: " + std::string(name)));
    // Which route a tool calls is the shared table's; how its arguments
    // become the query or body is this dispatcher's.
    const tools::ToolRoute* tool = tools::find_tool_route(name);
    if (!tool) return std::unexpected(std::move(r).error());
    if (auto twice = repeated_argument(name, arguments)) return std::unexpected(ClientError::plain(std::move(*twice)));
    json a = json::parse(arguments, nullptr, false);
    if (a.is_discarded()) a = json::object();

    if (name == "search_memory") {
        r = search(c, text_arg(a, "query"), count_arg(a, "limit", 20, 30));
    } else if (name == "get_chronicle") {
        r = fetch_chronicle(c, text_arg(a, "level", "day"), text_arg(a, "period"));
    } else if (name == "get_working_memory") {
        r = fetch_working_memory(c, unsigned_arg(a, "limit", 40), include_chat);
    } else if (name == "get_recent_activity") {
        r = fetch_recent_activity(c, unsigned_arg(a, "minutes", 30), count_arg(a, "limit", 12, 20), include_chat);
        if (r) r = cap_excerpts_for_chat(std::move(*r));
    } else if (name == "get_attention_context") {
        r = c.get_json(tool->route(), {{"q", text_arg(a, "query")}, {"limit", num(count_arg(a, "limit", 20, 30))}});
    } else if (name == "get_nudge_history") {
        const auto limit = std::clamp<std::uint64_t>(unsigned_arg(a, "limit", 3), 1, 10);
        r = c.get_json(tool->route(), {{"q", text_arg(a, "query")},
                                           {"since", num(arg_integer(at(a, "since")).value_or(0))},
                                           {"limit", num(limit)}});
    } else if (name == "get_promises") {
        r = c.get_json(tool->route(),
                       {{"q", text_arg(a, "query")}, {"include_closed", bool_arg(a, "include_closed") ? "true" : "false"}});
    } else if (name == "get_work_context") {
        r = c.get_json(tool->route(), {{"q", text_arg(a, "query")}, {"summary", text_arg(a, "summary")}});
    } else if (name == "get_memory_facts") {
        Query q{{"q", text_arg(a, "query")}};
        if (auto k = arg_integer(at(a, "known_at"))) q.emplace_back("known_at", num(*k));
        r = c.get_json(tool->route(), q);
    } else if (name == "get_snapshots") {
        const json& ids = has_key(a, "ids") ? at(a, "ids") : at(a, "snapshot_ids");
        std::string joined;
        for (const auto& id : arg_text_list(ids).value_or(std::vector<std::string>{}))
            joined += (joined.empty() ? "" : ",") + id;
        r = c.get_json(tool->route(), {{"ids", joined}});
    } else if (name == "read_session") {
        r = c.get_json(tool->route(),
                       {{"app", text_arg(a, "app")},
                        {"from", num(arg_lenient_integer(at(a, "from")).value_or(0))},
                        {"to", num(arg_lenient_integer(at(a, "to")).value_or(std::numeric_limits<std::int64_t>::max()))},
                        {"limit", num(count_arg(a, "limit", 10, 20))}});
    } else if (name == "search_wiki") {
        r = search_wiki(c, text_arg(a, "query"), count_arg(a, "limit", 10, 30));
    } else if (name == "get_wiki_page") {
        r = fetch_wiki_page(c, text_arg(a, "slug"));
    } else if (name == "list_wiki") {
        r = list_wiki_pages(c, opt_text(a, "type"), count_arg(a, "limit", 50, 200));
    } else if (name == "list_followups") {
        r = c.get_json(tool->route(), {{"limit", num(count_arg(a, "limit", 20, 50))}});
    } else if (name == "get_capture_status") {
        r = c.get_json(tool->route());
    } else if (name == "get_blacklist") {
        r = c.get_json(tool->route());
        if (r) {
            const json& reply = *r;
            auto member = [&](const char* k) {
                return reply.is_object() && reply.contains(k) ? reply[k] : json::array();
            };
            r = json{{"rules", member("rules")}, {"managed", member("managed")}};
        }
    } else if (name == "get_stats") {
        const std::int64_t days = arg_integer(at(a, "days")).value_or(7);
        auto part = [](std::future<Reply>& f) { auto v = f.get(); return v ? *v : json(nullptr); };
        auto overview = std::async(std::launch::async, [&] { return c.get_json(*tool->routes[0]); });
        auto entities = std::async(std::launch::async, [&] { return fetch_entity_stats(c, days, 20); });
        auto places = std::async(std::launch::async, [&] { return fetch_place_stats(c, days, std::nullopt, 10); });
        auto focus = std::async(std::launch::async, [&] { return fetch_focus_stats(c, "today", 8); });
        r = json{{"overview", part(overview)},
                 {"entities", part(entities)},
                 {"places", part(places)},
                 {"focus", part(focus)},
                 {"days_window", days}};
    } else if (name == "list_reminders") {
        r = fetch_rules(c, bool_arg(a, "include_disabled"));
    } else if (name == "get_time_report") {
        r = fetch_time_report(c, opt_text(a, "period"), opt_text(a, "from"), opt_text(a, "to"));
    } else if (name == "list_time_rules") {
        r = c.get_json(tool->route());
    } else if (name == "list_style_rules") {
        Query q;
        if (auto s = trimmed_opt_text(a, "surface")) q.emplace_back("surface", *s);
        r = c.get_json(tool->route(), q);
    } else if (name == "list_examples") {
        r = fetch_inline_examples(c, single_text_list(trimmed_opt_text(a, "surface")).value_or(std::vector<std::string>{}));
    } else if (name == "get_tarnwick_info") {
        const auto key = modifier_key(sc.tarnwick_key);
        const auto dict = modifier_key(sc.dictation_key);
        r = json{{"version", kAppVersion},
                 {"platform", "linux"},
                 {"shortcuts",
                  {{"tarnwick_key", key.id},
                   {"tarnwick_key_label", key.label},
                   {"tarnwick_key_enabled", sc.tarnwick_key_enabled},
                   {"second_tarnwick_key", nullptr},
                   {"fallback_chord", chord_text(sc.fallback_chord)},
                   {"fallback_chord_enabled", sc.fallback_chord_enabled},
                   {"dictation_key", dict.id},
                   {"dictation_key_label", dict.label},
                   {"voice_dictation_enabled", sc.voice_dictation_enabled}}},
                 {"guide_markdown", guide::render_self_guide(sc.surface)}};
    } else if (name == "update_promise") {
        r = c.post_json(tool->route(), {{"loop_id", text_arg(a, "loop_id")}, {"action", text_arg(a, "action")}},
                        kToolDispatchPost);
    } else if (name == "update_work") {
        r = c.post_json(tool->route(), a, kToolDispatchPost);
    } else if (name == "update_identity") {
        r = c.post_json(tool->route(), {{"heading", text_arg(a, "heading")}, {"note", text_arg(a, "note")}}, kToolDispatchPost);
    } else if (name == "remember_style_rule") {
        r = post_stated_style(c, {{"action", "remember"},
                         {"bullet", text_arg(a, "bullet")},
                         {"surface", text_arg(a, "surface")},
                         {"kind", text_arg(a, "kind")},
                         {"check", text_value(opt_text(a, "check"))},
                         {"arg", text_value(arg_text(at(a, "arg")))},
                         {"origin_id", ""}});
    } else if (name == "forget_style_rule") {
        r = post_stated_style(c, {{"action", "forget"}, {"bullet", text_arg(a, "needle")}, {"surface", text_arg(a, "surface")}});
    } else if (name == "remember_examples") {
        r = post_inline_examples(c, {{"action", "remember"},
                                     {"surface", text_arg(a, "surface")},
                                     {"label", text_arg(a, "label")},
                                     {"examples", arg_examples(has_key(a, "examples") ? &at(a, "examples") : nullptr)}});
    } else if (name == "forget_examples") {
        auto id = arg_lenient_integer(at(a, "example_id"));
        r = post_inline_examples(
            c, {{"action", "forget"}, {"surface", text_arg(a, "surface")}, {"example_id", id ? json(*id) : json()}});
    } else if (name == "pause_capture") {
        r = pause_capture(c, opt_unsigned(a, "duration_s"));
    } else if (name == "resume_capture") {
        r = resume_capture(c);
    } else if (name == "set_blacklist") {
        auto rules = arg_blacklist_rules(at(a, "rules"));
        if (!rules)
            return std::unexpected(
                ClientError::plain("set_blacklist needs `rules`: the full list of {kind, pattern} objects"));
        r = set_capture_blacklist(c, *rules);
    } else if (name == "create_reminder") {
        auto fire_at = arg_integer(at(a, "fire_at"));
        r = create_rule(c, {{"label", text_arg(a, "label")},
                         {"prompt", text_arg(a, "prompt")},
                         {"schedule_kind", text_arg(a, "schedule_kind", "once")},
                         {"hour", arg_integer(at(a, "hour")).value_or(9)},
                         {"minute", arg_integer(at(a, "minute")).value_or(0)},
                         {"fire_at", fire_at ? json(*fire_at) : json()},
                         {"interval_minutes", arg_integer(at(a, "interval_minutes")).value_or(0)},
                         {"days_of_week", text_arg(a, "days_of_week")}});
    } else if (name == "delete_reminder") {
        r = delete_rule(c, text_arg(a, "rule_id"));
    } else if (name == "assign_time_project") {
        r = c.post_json(tool->route(),
                        {{"project", text_arg(a, "project")},
                         {"app", text_value(opt_text(a, "app"))},
                         {"domain", text_value(opt_text(a, "domain"))},
                         {"title_contains", text_value(opt_text(a, "title_contains"))}},
                        kToolDispatchPost);
    } else if (name == "delete_time_rule") {
        r = c.post_json(tool->route(), {{"rule_id", arg_integer(at(a, "rule_id")).value_or(0)}}, kToolDispatchPost);
    }
    if (!r) return std::unexpected(std::move(r).error());
    return r->dump();  // compact; the generic JSON value keeps its keys in byte order
}

}  // namespace tarnwick::gui::client
