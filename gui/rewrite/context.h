// The second group of context a rewrite gathers once the field is read,
// each fetch under a short budget of its own: the user's kept messages on
// this surface (their own voice), what they copied in the last minutes, and
// what the daemon knows of the person addressed. And the note to the daemon
// that an edit instruction was applied to an earlier output.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/workers.h"
#include "gui/client/inline_calls.h"
#include "gui/client/mcp_client.h"

namespace tarnwick::gui::rewrite {

// One message the user sent on this kind of surface.
struct VoiceExemplar {
    std::string surface, ask, sent, heading, kind;
};

struct DossierOutcome {
    std::optional<std::string> block, slug;
    std::string status = "no_partner";
    std::uint64_t facts = 0, last_sends = 0;
};

struct RewriteContext {
    std::optional<std::vector<VoiceExemplar>> voice_exemplars;
    std::optional<std::string> clipboard_block;
    std::uint64_t clipboard_clips_rendered = 0;
    DossierOutcome dossier;
};

// Replies read into records (pure).
std::optional<std::vector<VoiceExemplar>> voice_exemplars_from_reply(const nlohmann::json& reply);
std::pair<std::optional<std::string>, std::uint64_t> clipboard_from_events(const nlohmann::json& events,
                                                                           std::int64_t now_unix);
DossierOutcome dossier_from_reply(const nlohmann::json& reply);

// The "## The user's own voice" section: exemplars already in the template
// memory and over-long ones left out.
std::optional<std::string> own_voice_section(const std::vector<VoiceExemplar>& exemplars,
                                             const std::optional<std::string>& template_memory,
                                             std::string_view field_surface);

// Runs the fetches together; each yields nothing when its budget passes.
RewriteContext gather_rewrite_context(Workers& workers, const client::McpClient& client,
                                      const client::FocusedField& field, bool explicit_command,
                                      std::stop_token cancel);

// Tells the daemon an instruction was applied to an earlier output; waits at
// most 300 ms.
void send_template_feedback(Workers& workers, const client::McpClient& client, const client::FocusedField& field,
                            const std::string& instruction, const std::string& original_message,
                            std::stop_token cancel);

}  // namespace tarnwick::gui::rewrite
