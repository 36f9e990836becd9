#include "bridge/dispatch.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "bridge/daemon_client.h"
#include "bridge/launcher.h"
#include "bridge/log.h"
#include "core/text/untrusted.h"
#include "bridge/numbers.h"
#include "bridge/usage.h"
#include "core/assistant/tools_routes.h"

namespace tarnwick::bridge {

using nlohmann::json;

namespace {

const json& member(const json& args, const char* name) {
    static const json none;
    if (!args.is_object()) return none;
    const auto it = args.find(name);
    return it == args.end() ? none : *it;
}

std::string text_arg(const json& args, const char* name) {
    const json& v = member(args, name);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// An unsigned JSON integer; fractions, negatives and strings give the default.
std::uint64_t count_arg(const json& args, const char* name, std::uint64_t fallback) {
    const json& v = member(args, name);
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return fallback;
}

std::optional<std::int64_t> signed_arg(const json& args, const char* name) {
    const json& v = member(args, name);
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// Like signed_arg, and also a string holding a decimal integer.
std::optional<std::int64_t> lenient_integer_arg(const json& args, const char* name) {
    if (auto n = signed_arg(args, name)) return n;
    const json& v = member(args, name);
    if (!v.is_string()) return std::nullopt;
    return parse_signed(text::trim_ws(v.get_ref<const std::string&>()));
}

bool bool_arg(const json& args, const char* name) {
    const json& v = member(args, name);
    return v.is_boolean() && v.get<bool>();
}

// Strings of an array member, the first 20 of them; other elements skipped.
std::optional<std::vector<std::string>> string_items(const json& args, const char* name) {
    const json& v = member(args, name);
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const json& e : v) {
        if (out.size() == 20) break;
        if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
}

std::string enc(const std::string& s) { return encode_query_value(s); }
std::string num(std::uint64_t n) { return std::to_string(n); }
std::string num(std::int64_t n) { return std::to_string(n); }

}  // namespace

Route route_for_tool(const std::string& name, const json& a) {
    // The bridge serves the read tools; their routes come from the one table.
    const tools::ToolRoute* tool = tools::find_tool_route(name);
    if (!tool || tool->writes || !tool->routes[0]) return UnknownTool{};
    const std::string path(tool->route().path);
    if (name == "search_memory")
        return RoutePath{path + "?q=" + enc(text_arg(a, "query")) + "&limit=" + num(count_arg(a, "limit", 20))};
    if (name == "get_snapshots") {
        std::optional<std::vector<std::string>> ids;
        if (a.is_object() && a.contains("ids"))
            ids = string_items(a, "ids");
        else
            ids = string_items(a, "snapshot_ids");
        if (!ids || ids->empty()) return NoIds{};
        std::string joined;
        for (const auto& id : *ids) {
            if (!joined.empty()) joined += ',';
            joined += id;
        }
        return RoutePath{path + "?ids=" + enc(joined)};
    }
    if (name == "read_session") {
        const std::int64_t from = lenient_integer_arg(a, "from").value_or(0);
        const std::int64_t to = lenient_integer_arg(a, "to").value_or(std::numeric_limits<std::int64_t>::max());
        return RoutePath{path + "?app=" + enc(text_arg(a, "app")) + "&from=" + num(from) + "&to=" + num(to) +
                         "&limit=" + num(count_arg(a, "limit", 10))};
    }
    if (name == "search_wiki")
        return RoutePath{path + "?q=" + enc(text_arg(a, "query")) + "&limit=" + num(count_arg(a, "limit", 10))};
    if (name == "get_wiki_page") return RoutePath{path + "?slug=" + enc(text_arg(a, "slug"))};
    if (name == "list_wiki") {
        std::string query = path + "?limit=" + num(count_arg(a, "limit", 50));
        if (const std::string type = text_arg(a, "type"); !type.empty()) query += "&type=" + enc(type);
        return RoutePath{query};
    }
    if (name == "get_recent_activity")
        return RoutePath{path + "?minutes=" + num(count_arg(a, "minutes", 30)) +
                         "&limit=" + num(count_arg(a, "limit", 20))};
    if (name == "get_working_memory") return RoutePath{path + "?limit=" + num(count_arg(a, "limit", 40))};
    if (name == "get_promises")
        return RoutePath{path + "?q=" + enc(text_arg(a, "query")) +
                         "&include_closed=" + (bool_arg(a, "include_closed") ? "true" : "false")};
    if (name == "get_chronicle") {
        // The level is encoded like every other value, so no argument can
        // add parameters of its own to the query.
        const json& level = member(a, "level");
        const std::string lv = level.is_string() ? level.get<std::string>() : std::string("day");
        return RoutePath{path + "?level=" + enc(lv) + "&period=" + enc(text_arg(a, "period"))};
    }
    if (name == "get_time_report") {
        std::string query = path;
        char sep = '?';
        for (const char* key : {"period", "from", "to"}) {
            const std::string v = text_arg(a, key);
            if (v.empty()) continue;
            query += sep;
            query += key;
            query += '=';
            query += enc(v);
            sep = '&';
        }
        return RoutePath{query};
    }
    if (name == "list_time_rules") return RoutePath{path};
    if (name == "get_nudge_history") {
        const std::uint64_t limit = std::clamp<std::uint64_t>(count_arg(a, "limit", 3), 1, 10);
        return RoutePath{path + "?q=" + enc(text_arg(a, "query")) +
                         "&since=" + num(signed_arg(a, "since").value_or(0)) + "&limit=" + num(limit)};
    }
    if (name == "get_attention_context") {
        const std::uint64_t limit = std::min<std::uint64_t>(count_arg(a, "limit", 20), 30);
        return RoutePath{path + "?q=" + enc(text_arg(a, "query")) + "&limit=" + num(limit)};
    }
    if (name == "get_memory_facts") {
        std::string query = path + "?q=" + enc(text_arg(a, "query"));
        if (const auto known = signed_arg(a, "known_at")) query += "&known_at=" + num(*known);
        return RoutePath{query};
    }
    if (name == "get_work_context")
        return RoutePath{path + "?q=" + enc(text_arg(a, "query")) + "&summary=" + enc(text_arg(a, "summary"))};
    return UnknownTool{};
}

Result<json> call_tool(const json& request, DispatchContext& ctx) {
    const json* name_value = nullptr;
    if (request.is_object()) {
        const auto params = request.find("params");
        if (params != request.end() && params->is_object()) {
            const auto n = params->find("name");
            if (n != params->end() && n->is_string()) name_value = &*n;
        }
    }
    if (!name_value) return fail(std::string("missing tool name"));
    const std::string name = name_value->get<std::string>();
    const json& params = request["params"];
    const json arguments = params.contains("arguments") ? params["arguments"] : json::object();

    // The arguments hold the user's words: only their size is logged, since
    // MCP clients keep this log in their own files.
    log_line("tool call: " + std::string(text::truncate_chars(name, 64)) + " (arguments: " +
             std::to_string(arguments.dump(-1, ' ', false, json::error_handler_t::replace).size()) + " bytes)");

    const auto deadline = std::chrono::steady_clock::now() + ctx.ready_wait;
    if (auto ready = ensure_daemon_ready(ctx.daemon, deadline, ctx.exe_folder); !ready)
        return fail(ready.error());

    ctx.usage.count_mcp_call();

    const Route route = route_for_tool(name, arguments);
    std::string text;
    if (std::holds_alternative<UnknownTool>(route)) return fail("Unknown tool: " + name);
    if (std::holds_alternative<NoIds>(route)) {
        text = "(no ids provided)";
    } else {
        auto answer = ctx.daemon.get(std::get<RoutePath>(route).path);
        if (!answer) return fail(answer.error());
        // The answer holds text captured from pages and mails: it goes to
        // the assistant inside the marked data section the server's
        // instructions declare untrusted.
        text = untrusted::untrusted_section("tarnwick " + std::string(text::truncate_chars(name, 64)) + " result", *answer);
    }
    return json{{"content", json::array({json{{"type", "text"}, {"text", std::move(text)}}})}};
}

}  // namespace tarnwick::bridge
