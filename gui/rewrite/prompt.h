// The conversation a rewrite opens with the model: the system prompt (the
// standing instructions, who the user is, the language boundary, today's
// date), the opening user turn (the field, its surface and context, what
// the output replaces, the appended memory), the memory tools offered, the
// turns of earlier attempts on the same field, and the effort and lookup
// budget the rewrite runs with.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "core/llm/types.h"
#include "gui/client/inline_calls.h"
#include "gui/rewrite/records.h"
#include "gui/rewrite/succession_records.h"
#include "gui/rewrite/task_sections.h"

namespace tarnwick::gui::rewrite {

std::string_view base_instructions();

// Base instructions, the LinkedIn override, "## Who the user is" (when an
// identity or a style block is present), the language boundary and today's
// date formatted "%A, %Y-%m-%d".
std::string build_system_prompt(std::string_view identity, std::string_view stated, std::string_view learned,
                                 std::string_view observed, std::string_view today);

// The memory blocks that travel inside the opening turn, in their fixed
// order, followed by the session corrections; none when all are absent.
struct AppendedBlocks {
    std::optional<std::string> recent_actions, chronicle, recipient_dossier, template_memory, own_voice,
        recent_activity, clipboard;
};
std::optional<std::string> build_appended_context(const AppendedBlocks& blocks, std::string_view corrections);

// What the opening turn describes and asks for.
struct UserMessageInput {
    const client::FocusedField* field = nullptr;
    const FieldSlice* slice = nullptr;
    std::string_view typed_text;
    bool tarn_mode = false;
    std::optional<MarkerForm> marker_form;
    std::optional<std::string> edit_instruction;
    std::optional<std::string> appended_context;
    std::optional<std::string> length_prior;
    bool spoken = false;
    SurfaceFacts facts;
    std::function<std::optional<std::string>(std::string_view draft)> split_instruction_in_draft;
};
std::string build_user_message(const UserMessageInput& in);
// "\n\n## Current local time\nHH:MM (24-hour clock; ...)\n"
std::string current_time_note(std::string_view hh_mm);

// The sixteen read-only memory tools, in the order they are offered.
std::vector<llm::ToolSpec> rewrite_tools();

// The opening turn of the last edit-mode pass on a field, reusable for 180
// seconds by follow-up instructions on the unchanged draft.
class EditThreadSlot {
public:
    std::optional<std::string> lookup_opening_turn(std::string_view field_key,
                                                   std::chrono::system_clock::time_point now) const;
    void store(std::string field_key, std::chrono::system_clock::time_point now, std::string opening_turn);

private:
    mutable Mutex m_;
    std::string key_ GUARDED_BY(m_);
    std::chrono::system_clock::time_point stored_at_ GUARDED_BY(m_){};
    std::string turn_ GUARDED_BY(m_);
    bool set_ GUARDED_BY(m_) = false;
};

// The system message, the opening turn, then for each earlier attempt its
// output and what the user did next.
std::vector<llm::ChatMessage> seed_messages(std::string system_prompt, std::string opening_turn,
                                            const std::vector<PersistedAttempt>& prior,
                                            const std::optional<std::string>& edit_instruction,
                                            std::string_view draft, std::string_view typed_text, TargetKind kind);

struct EffortChoice {
    bool research_shaped = false;
    bool empty_field_needs_lookup = false;
    std::string effort;  // "none", "low" or "medium"
    std::uint32_t tool_round_budget = 1;
};
EffortChoice choose_effort(std::string_view typed_text, const std::optional<std::string>& edit_instruction,
                           bool tarn_mode, bool spoken_brief, TargetKind kind, std::size_t header_fields,
                           bool message_composer, bool recent_activity_present);

// A chat composer, a mail body, or a field whose role is a web area or text area.
bool is_message_composer(const client::FocusedField& field, bool messaging, bool mail_body);

}  // namespace tarnwick::gui::rewrite
