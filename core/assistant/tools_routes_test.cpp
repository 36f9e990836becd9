#include "core/assistant/tools_routes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/assistant/tools_catalogue.h"

namespace tarnwick::tools {
namespace {

// Every tool of the catalogue has its routes in the table, and the table
// names no tool the catalogue lacks: a tool added to one and forgotten in
// the other fails here. The two account tools go to the account service,
// not to the daemon.
TEST(ToolRoutes, TheTableCoversTheCatalogueExactly) {
    std::set<std::string> catalogue;
    for (const auto& d : build_tool_catalogue())
        if (d.name != "save_contact_info" && d.name != "submit_referrals") catalogue.insert(d.name);
    EXPECT_EQ(catalogue.size(), build_tool_catalogue().size() - 2);
    std::set<std::string> table;
    for (const ToolRoute& t : tool_routes()) EXPECT_TRUE(table.insert(std::string(t.tool)).second) << t.tool << " twice";
    for (const auto& name : catalogue) EXPECT_TRUE(table.contains(name)) << name << " has no entry in the table";
    for (const auto& name : table) EXPECT_TRUE(catalogue.contains(name)) << name << " is no tool of the catalogue";
}

// A tool that writes calls POST routes only and needs the user's yes; a
// read calls GET routes only.
TEST(ToolRoutes, WritesArePostsAndReadsAreGets) {
    for (const ToolRoute& t : tool_routes()) {
        EXPECT_EQ(is_write_tool(t.tool), t.writes) << t.tool;
        EXPECT_EQ(find_tool_route(t.tool), &t) << t.tool;
        for (const api::Route* r : t.routes) {
            if (!r) continue;
            EXPECT_EQ(r->method, t.writes ? api::Method::post : api::Method::get) << t.tool << " " << r->path;
            EXPECT_EQ(api::find_route(r->method, r->path), r) << t.tool << ": not an entry of the API table";
        }
    }
    struct Case {
        const char* tool;
        const char* first_path;
        bool writes;
    };
    for (const Case& c : {Case{"search_memory", "/search", false}, Case{"get_stats", "/stats/overview", false},
                          Case{"set_blacklist", "/capture/blacklist", true}, Case{"forget_examples", "/inline/examples", true}}) {
        const ToolRoute* t = find_tool_route(c.tool);
        ASSERT_NE(t, nullptr) << c.tool;
        EXPECT_EQ(t->route().path, c.first_path) << c.tool;
        EXPECT_EQ(t->writes, c.writes) << c.tool;
    }
    const ToolRoute* info = find_tool_route("get_tarnwick_info");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->routes[0], nullptr) << "answered by the program itself";
    EXPECT_EQ(find_tool_route("get_recent_rewrite"), nullptr) << "the chat's own tool, not a catalogue tool";
    EXPECT_EQ(find_tool_route("no_such_tool"), nullptr);
    EXPECT_FALSE(is_write_tool("no_such_tool"));
}

}  // namespace
}  // namespace tarnwick::tools
