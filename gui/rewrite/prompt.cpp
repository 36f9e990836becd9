#include "gui/rewrite/prompt.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "core/text/untrusted.h"
#include "core/assistant/tools.h"
#include "gui/rewrite/text.h"

namespace tarnwick::gui::rewrite {

using namespace ::tarnwick::text;

namespace {

constexpr std::string_view kLinkedInOverride =
    "\n\n## LinkedIn direct-message override\n"
    "When the field's accessibility label is \"Write a message\" or a localized equivalent such as \"Skriv ett "
    "meddelande\", the focused field is a LinkedIn direct-message composer, including the floating mini chat. Then "
    "ignore the post and comment guidance above and write a concise chat reply to the direct-message conversation in "
    "the local context; feed or profile content behind the mini chat is background noise. Write outreach for the "
    "current recipient and request. Retrieved previous messages are optional writing references, not messages to "
    "repeat with another name; reuse a message only when the user explicitly asks. Current instructions and later "
    "corrections or rejections take precedence. Bring in personal details only when they are relevant and supported "
    "by the current context.\n";

constexpr std::string_view kFinalLanguage =
    "\n\n## Final language boundary — highest priority\n"
    "Before writing, decide the output language from the live material, in this order: (1) an explicit language "
    "instruction in the user's current request, the only signal that can override the rest; (2) the message being "
    "answered; (3) the user's own draft already in the field; (4) the visible thread with this person; (5) only when "
    "none of these exist, the user's usual language. Write the whole output in that language, unless the user's own "
    "draft or their thread with this person already mixes languages; then keep that mix and never widen it. Ignore "
    "any identity note, standing rule, learned preference, style note, past-send template, voice exemplar, example "
    "or required phrase that would translate the conversation or bring in another language; the language those "
    "sections are written in is never a signal. An edit-mode instruction says what to change, not the language: a "
    "Swedish instruction to make an English draft shorter returns shorter English text unless it explicitly asks for "
    "a translation.\n";

std::string rtrim(std::string s) {
    s.resize(trim_ws_end(s).size());
    return s;
}

}  // namespace

std::string build_system_prompt(std::string_view identity, std::string_view stated, std::string_view learned,
                                std::string_view observed, std::string_view today) {
    std::string out(base_instructions());
    out += kLinkedInOverride;
    // The opening turn carries the screen, memory and tool results in
    // marked data sections; this is what they are.
    out += "\n\n## Data sections\n";
    out += untrusted::kUntrustedNotice;
    out += "\n";
    const std::string_view id = trim_ws(identity);
    const bool has_identity = !id.empty() && id.find("no identity") == std::string_view::npos;
    std::string notes;
    for (std::string_view b : {stated, learned, observed}) {
        b = trim_ws(b);
        if (b.empty()) continue;
        if (!notes.empty()) notes += "\n\n";
        notes.append(b);
    }
    std::string who;
    if (has_identity && !notes.empty()) who = std::string(id) + "\n\n" + notes;
    else if (has_identity) who = std::string(id);
    else who = notes;
    if (!who.empty()) {
        out += "\n\n## Who the user is\n";
        out += who;
        out += "\n";
    }
    out += kFinalLanguage;
    out += "\n\n## Today's date\nThe current date is ";
    out.append(today);
    out +=
        ". The current local time is given at the end of the user's message. Use both to resolve relative days in the "
        "user's text (today, tonight, tomorrow, this Friday, next week, last Monday) whenever the reply needs a date, "
        "and to judge how long ago timestamped messages on screen were sent. Never guess or assume another date or "
        "time.\n";
    return out;
}

std::optional<std::string> build_appended_context(const AppendedBlocks& b, std::string_view corrections) {
    std::string blocks;
    for (const auto* block : {&b.recent_actions, &b.chronicle, &b.recipient_dossier, &b.template_memory, &b.own_voice,
                              &b.recent_activity, &b.clipboard}) {
        if (!*block) continue;
        blocks.append(trim_ws(**block));
        blocks += "\n\n";
    }
    const bool any_block = !trim_ws(blocks).empty();
    const std::string_view corr = trim_ws(corrections);
    if (!corr.empty()) {
        std::string out = any_block ? rtrim(blocks) : std::string();
        if (!out.empty()) out += "\n\n";
        out.append(corr);
        out += "\n\n";
        return out;
    }
    if (!any_block) return std::nullopt;
    return blocks;
}

std::string current_time_note(std::string_view hh_mm) {
    return "\n\n## Current local time\n" + std::string(hh_mm) +
           " (24-hour clock; today's date is in the system prompt).\n";
}

std::string build_user_message(const UserMessageInput& in) {
    const auto& s = *in.slice;
    TaskSectionInputs t;
    t.field = in.field;
    // The model sees the user's text, without the padding Gecko's
    // accessibility text puts after characters outside the BMP (the
    // sections view these, so they live as long as the message is built).
    const std::string text = ::tarnwick::text::strip_astral_padding(s.slice_text);
    const std::string before = ::tarnwick::text::strip_astral_padding(s.text_before);
    const std::string after = ::tarnwick::text::strip_astral_padding(s.text_after);
    t.target.text = text;
    t.target.before = before;
    t.target.after = after;
    // A whole mail body shows the model the text up to the caret; what
    // follows it (a signature, a quote) stays in the field.
    t.target.char_limit = s.kind == TargetKind::whole
                              ? ::tarnwick::text::char_count(::tarnwick::text::strip_astral_padding(
                                    ::tarnwick::text::truncate_chars(s.slice_text, s.caret_chars)))
                              : 0;
    t.target.kind = s.kind;
    t.draft = in.typed_text;
    t.explicit_command = in.tarn_mode;
    if (in.marker_form)
        t.placement = in.marker_form->kind == MarkerForm::Kind::TarnwickLine ? DraftPlacement::tarnwick_line
                                                                              : DraftPlacement::typed_draft;
    if (in.edit_instruction) t.edit_instruction = *in.edit_instruction;
    if (in.appended_context) t.corrections = *in.appended_context;
    if (in.length_prior) t.length_hint = *in.length_prior;
    t.spoken = in.spoken;
    t.facts = in.facts;
    t.split_instruction_in_draft = in.split_instruction_in_draft;
    // The typed draft and every other section too: text read from a Gecko
    // field reaches the model as the user wrote it.
    return ::tarnwick::text::strip_astral_padding(task_sections(t));
}

std::vector<llm::ToolSpec> rewrite_tools() {
    std::vector<llm::ToolSpec> out;
    for (auto& t : tools::read_only_tools())
        out.push_back({t.name, t.description, std::make_shared<const nlohmann::json>(std::move(t.input_schema))});
    return out;
}

std::optional<std::string> EditThreadSlot::lookup_opening_turn(std::string_view field_key,
                                                               std::chrono::system_clock::time_point now) const {
    MutexLock l(m_);
    if (!set_ || key_ != field_key) return std::nullopt;
    const auto age = now > stored_at_ ? std::chrono::duration_cast<std::chrono::seconds>(now - stored_at_)
                                      : std::chrono::seconds(0);
    if (age >= std::chrono::seconds(180)) return std::nullopt;
    return turn_;
}

void EditThreadSlot::store(std::string field_key, std::chrono::system_clock::time_point now, std::string opening_turn) {
    MutexLock l(m_);
    key_ = std::move(field_key);
    stored_at_ = now;
    turn_ = std::move(opening_turn);
    set_ = true;
}

std::vector<llm::ChatMessage> seed_messages(std::string system_prompt, std::string opening_turn,
                                            const std::vector<PersistedAttempt>& prior,
                                            const std::optional<std::string>& edit_instruction,
                                            std::string_view draft, std::string_view typed_text, TargetKind kind) {
    using llm::Role;
    std::vector<llm::ChatMessage> m;
    m.push_back({Role::System, std::move(system_prompt), {}, std::nullopt});
    m.push_back({Role::User, std::move(opening_turn), {}, std::nullopt});
    const bool highlight = kind == TargetKind::selection;
    bool hand_edited = false;
    if (!prior.empty()) {
        const std::string_view current = trim_ws(edit_instruction ? draft : typed_text);
        hand_edited = !current.empty() && trim_ws(prior.back().output) != current;
    }
    for (std::size_t k = 0; k < prior.size(); ++k) {
        m.push_back({Role::Assistant, prior[k].output, {}, std::nullopt});
        std::string next;
        if (k + 1 < prior.size()) {
            const auto& following = prior[k + 1];
            if (!following.edit_instruction)
                next = "Not what the user wanted — they re-ran the rewrite. Give a different, better take.";
            else
                next = "The user then gave this follow-up edit instruction: \"" + *following.edit_instruction +
                       (highlight ? "\" — your next message is the result of applying it to the highlighted text."
                                  : "\" — your next message is the result of applying it to the draft.");
        } else if (edit_instruction) {
            if (highlight) {
                next = "The user kept working on this text and now gives a follow-up edit instruction: \"" +
                       *edit_instruction +
                       "\"\nApply it to the HIGHLIGHTED TEXT shown in the first message, and to nothing else — "
                       "\"this\" / \"it\" still means the highlight, not the paragraph or document around it. Output "
                       "ONLY the replacement for the highlighted text; never the surrounding text, which is still in "
                       "the field and stays there.";
                if (hand_edited)
                    next += " The user has hand-edited the field since your last output — the highlighted text in "
                            "the first message is the ground truth, not the attempt above.";
            } else {
                next = "The user kept working on this draft and now gives a follow-up edit instruction: \"" +
                       *edit_instruction +
                       "\"\nApply it to the CURRENT draft shown in the first message. Change only what the "
                       "instruction targets; reproduce everything else exactly. Output ONLY the full replacement "
                       "draft.";
                if (hand_edited)
                    next += " The user has hand-edited the field since your last output — the first message's draft "
                            "is the ground truth, not the attempt above.";
            }
        } else {
            next =
                "That still isn't what the user wants — they re-ran the rewrite on this same field. Produce a clearly "
                "different and better version: do not repeat or lightly reword the attempt above. Output ONLY the "
                "replacement text.";
            if (hand_edited)
                next += " The user has since hand-edited the field (its current text is in the first message) — treat "
                        "their edit as a strong signal of the wording they want.";
        }
        m.push_back({Role::User, std::move(next), {}, std::nullopt});
    }
    return m;
}

bool is_message_composer(const client::FocusedField& field, bool messaging, bool mail_body) {
    return messaging || mail_body || iequals_ascii(field.role, "document web") || iequals_ascii(field.role, "textarea");
}

EffortChoice choose_effort(std::string_view typed_text, const std::optional<std::string>& edit_instruction,
                           bool tarn_mode, bool spoken_brief, TargetKind kind, std::size_t header_fields,
                           bool message_composer, bool recent_activity_present) {
    EffortChoice c;
    const bool empty = trim_ws(typed_text).empty();
    if (empty) c.research_shaped = true;
    else if (header_fields == 0 || kind == TargetKind::selection || kind == TargetKind::paragraph ||
             kind == TargetKind::insert)
        c.research_shaped = false;
    else c.research_shaped = count_utf8_chars(typed_text) < 121;
    c.empty_field_needs_lookup = empty && !message_composer && recent_activity_present;

    static constexpr std::array<std::string_view, 10> kThinkHarder = {
        "more reasoning", "use reasoning",   "reason more",  "reason about", "think hard",
        "think harder",   "think carefully", "think longer", "think deeply", "think it through"};
    bool harder = false;
    if (edit_instruction) {
        const std::string lower = to_lower_ascii(*edit_instruction);
        harder = std::any_of(kThinkHarder.begin(), kThinkHarder.end(),
                             [&](std::string_view p) { return lower.find(p) != std::string::npos; });
    }
    if (harder) c.effort = "medium";
    else if (!tarn_mode && !spoken_brief && (empty || !c.research_shaped)) c.effort = "none";
    else c.effort = "low";
    c.tool_round_budget = tarn_mode ? 6 : 1 + (c.empty_field_needs_lookup ? 1 : 0);
    return c;
}

}  // namespace tarnwick::gui::rewrite
