#include "core/assistant/tools_routes.h"

namespace tarnwick::tools {

namespace {

namespace r = api::routes;

constexpr ToolRoute read(std::string_view tool, const api::Route& route) { return ToolRoute{tool, {&route}, false}; }
constexpr ToolRoute write(std::string_view tool, const api::Route& route) { return ToolRoute{tool, {&route}, true}; }

constexpr std::array kTools = {
    read("search_memory", r::get_search),
    read("get_chronicle", r::get_chronicle),
    read("get_working_memory", r::get_working_memory),
    read("get_recent_activity", r::get_recent_activity),
    read("get_attention_context", r::get_attention),
    read("get_nudge_history", r::get_nudges_history),
    read("get_promises", r::get_promises),
    read("get_work_context", r::get_work_context),
    read("get_memory_facts", r::get_work_facts),
    read("get_snapshots", r::get_snapshots),
    read("read_session", r::get_session),
    read("search_wiki", r::get_wiki_search),
    read("get_wiki_page", r::get_wiki_page),
    read("list_wiki", r::get_wiki_list),
    read("list_followups", r::get_followups),
    read("get_capture_status", r::get_capture_status),
    read("get_blacklist", r::get_capture_blacklist),
    ToolRoute{"get_stats", {&r::get_stats_overview, &r::get_stats_entities, &r::get_stats_places, &r::get_stats_focus}},
    read("list_reminders", r::get_rules),
    read("get_time_report", r::get_time_report),
    read("list_time_rules", r::get_time_rules),
    read("list_style_rules", r::get_style_rules),
    read("list_examples", r::get_inline_examples),
    ToolRoute{"get_tarnwick_info", {}},
    write("update_promise", r::post_promises_update),
    write("update_work", r::post_work_update),
    write("update_identity", r::post_identity_append),
    write("remember_style_rule", r::post_style_stated),
    write("forget_style_rule", r::post_style_stated),
    write("remember_examples", r::post_inline_examples),
    write("forget_examples", r::post_inline_examples),
    write("pause_capture", r::post_capture_pause),
    write("resume_capture", r::post_capture_resume),
    write("set_blacklist", r::post_capture_blacklist),
    write("create_reminder", r::post_rules),
    write("delete_reminder", r::post_rules_delete),
    write("assign_time_project", r::post_time_rules),
    write("delete_time_rule", r::post_time_rules_delete),
};

}  // namespace

std::span<const ToolRoute> tool_routes() { return kTools; }

const ToolRoute* find_tool_route(std::string_view tool) {
    for (const ToolRoute& t : kTools)
        if (t.tool == tool) return &t;
    return nullptr;
}

bool is_write_tool(std::string_view tool) {
    const ToolRoute* t = find_tool_route(tool);
    return t && t->writes;
}

}  // namespace tarnwick::tools
