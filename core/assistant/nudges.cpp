#include "core/assistant/nudges.h"

#include <array>

namespace tarnwick::nudges {
namespace {

constexpr std::array<FeatureTourEntry, 7> kTour = {{
    {"write-anywhere", "rewrite", "Try inline rewrite",
     "Click into any text field and tap **{tarnwick_key}**. Tarnwick uses what's on screen to "
     "draft the reply for you.",
     "Try it now", "inline-rewrite-tutorial", 1},
    {"edit-mode", "editmode", "Try edit mode",
     "Hold or double-tap **{tarnwick_key}** to open edit mode. Ask for changes like \"shorter,\" "
     "\"friendlier,\" or \"translate to Swedish.\"",
     "Edit something", "edit-mode-tutorial", 3},
    {"dictation", "dictation", "Try voice dictation",
     "Hold **{dictation_key}**, speak, then release. Tarnwick turns your thoughts into clean, "
     "punctuated writing wherever you are.",
     "Try dictation", "voice-tutorial", 5},
    {"ask-memory", "aquarium", "Try the aquarium",
     "Ask Tarnwick about anything you've seen or worked on: \"What was that link?\" \"Who was "
     "that person?\" or \"What did I promise?\"",
     "Ask Tarnwick", "aquarium-tutorial", 8},
    {"timeline", "timeline", "Try the timeline",
     "Open the Dashboard to browse your timeline, read summaries of each day, and ask questions "
     "about what happened.",
     "Open Timeline", std::nullopt, 11},
    {"reminders", "reminders", "Try reminders",
     "Tell Tarnwick \"remind me to send the invoice at 3\" or \"check in with me every "
     "morning.\" It also keeps track of what you promised and what's still open, so you can ask "
     "\"what did I say I'd do?\"",
     "Set a reminder", std::nullopt, 18},
    {"mcp", "mcp", "Try the MCP",
     "Tarnwick's local MCP server lets Claude Desktop and other AI clients search your memory, "
     "with your permission.",
     "Set up MCP", "mcp-tutorial", 21},
}};

}  // namespace

std::span<const FeatureTourEntry> feature_tour() { return kTour; }

const FeatureTourEntry* feature_by_slug(std::string_view slug) {
    for (const auto& e : kTour)
        if (e.id == slug) return &e;
    return nullptr;
}

}  // namespace tarnwick::nudges
