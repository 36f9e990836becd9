// The second group of context a rewrite gathers once the field is read,
// each fetch under a short budget of its own: the user's kept messages on
// this surface (their own voice), what they copied in the last minutes, and
// what the daemon knows of the person addressed. And the note to the daemon
// that an edit instruction was applied to an earlier output.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/workers.h"
#include "core/text/send_diff.h"
#include "gui/client/inline_calls.h"
#include "gui/client/mcp_client.h"
#include "gui/rewrite/records.h"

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

// One earlier inline output and what the user finally sent.
struct OutputExample {
    std::string app, domain, instruction, output, created, sent_grade, drafted;
    std::vector<send_diff::SendHunk> sent_diff;  // what the user changed before sending
    double score = -std::numeric_limits<double>::infinity();
};
std::optional<std::vector<OutputExample>> parse_output_examples(const nlohmann::json& reply);

// The user's examples for this surface, else the template memory of similar
// earlier outputs; with the number of examples shown and of ring rows.
struct References {
    std::optional<std::string> block;
    std::uint64_t examples_rendered = 0, template_ring_rows = 0;
};
References references_from_replies(const std::optional<nlohmann::json>& examples,
                                    const std::optional<nlohmann::json>& similar,
                                    const std::vector<std::string>& scope_keys);
// The text with the first copy of `span` cut out ("before … after").
std::pair<std::string, std::string> cut_echo(std::string_view text, std::string_view span);

struct ReferenceInputs {
    bool skip = false;  // an explicit command, or a draft being polished
    TargetKind kind = TargetKind::whole;
    std::string draft;
    std::optional<std::string> previous_output;
    bool compose_surface = false;
};

struct RewriteContext {
    References references;
    std::optional<std::vector<VoiceExemplar>> voice_exemplars;
    std::optional<std::string> clipboard_block;
    std::uint64_t clipboard_clips_rendered = 0;
    std::optional<std::string> recent_actions;  // the event hot ring (prompt arm "events_ring" only)
    DossierOutcome dossier;
};

// One event of the daemon's recent-events ring as a line of the recent
// actions: sends and copies are salient; new text and window switches are
// not. None for an event without an app, of another kind, or whose text is
// blank.
struct ActivityLine {
    bool salient = false;
    std::string line;
};
std::optional<ActivityLine> render_action_line(const nlohmann::json& event);
// The lines of a recent-events reply in its order, one per usable event;
// nothing when the reply is no array.
std::vector<ActivityLine> activity_lines(const nlohmann::json& events);
// The text of an event: its "delta_head" trimmed, without the daemon's
// marker, on one line, cut to 200 characters; none when blank.
std::optional<std::string> activity_delta_text(const nlohmann::json& event);
// The recent-actions block of a recent-events reply (newest first): at most
// four salient and ten lines in all, within 2000 characters, oldest first;
// none with fewer than two lines.
std::optional<std::string> recent_actions_from_events(const nlohmann::json& events);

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

// How long each fetch of the group may take.
struct ContextBudgets {
    std::chrono::milliseconds references{300}, kept_outputs{300}, events{300}, dossier{400}, template_feedback{300};
};

// Runs the fetches together; each yields nothing when its budget passes.
// The recent actions are fetched for the prompt arm "events_ring" only.
RewriteContext gather_rewrite_context(Workers& workers, const client::McpClient& client,
                                      const client::FocusedField& field, bool explicit_command,
                                      const ReferenceInputs& refs, std::string_view arm, std::stop_token cancel,
                                      const ContextBudgets& budgets = {});

// Tells the daemon an instruction was applied to an earlier output; waits at
// most `budget`.
void send_template_feedback(Workers& workers, const client::McpClient& client, const client::FocusedField& field,
                            const std::string& instruction, const std::string& original_message,
                            std::stop_token cancel, std::chrono::milliseconds budget = std::chrono::milliseconds(300));

}  // namespace tarnwick::gui::rewrite
