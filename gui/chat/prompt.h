// The companion's system prompt for one chat turn: the fixed text (who the
// companion is, tone, length, tools, when to fetch, memory, privacy,
// capabilities, limits), the user's local date, and what the daemon knows
// of the user (the identity document and the writing rules they stated).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace date {
class time_zone;
}

namespace tarnwick::config {
struct Config;
}

namespace tarnwick::gui::chat {

// "## Right now (user's local clock)" with today, yesterday (the calendar
// day before today in `zone`) and the zone's offset from UTC. A null zone
// means UTC.
std::string date_block(std::chrono::system_clock::time_point now, const date::time_zone* zone);

// "\n## Who the user is\n{document}\n", or "" for an empty document or one
// that says "no identity".
std::string identity_block(std::string_view document);

// The user's stated writing rules, one "- [{surface}] {bullet}" line each;
// "" for anything but a non-empty list.
std::string stated_rules_block(const nlohmann::json& notes);

// Where model calls go, as the privacy section states it: the user's own
// endpoint or the hosted gateway, by the settings' route.
struct ModelRoute {
    bool hosted_gateway = false;
    std::string host;  // empty: not known
};
ModelRoute model_route(const config::Config& cfg);

struct PromptParts {
    std::string date_block;
    std::string identity_block;
    std::string rules_block;
    ModelRoute route;
    // The links of the "what can you do" answer; empty ones are not offered.
    std::string demo_url;
    std::string about_url;
};

std::string system_prompt(const PromptParts& parts);

}  // namespace tarnwick::gui::chat
