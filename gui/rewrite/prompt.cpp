#include "gui/rewrite/prompt.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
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

namespace {

void field_line(std::string& out, std::string_view heading, std::string_view value) {
    if (trim_ws(value).empty()) return;
    out.append(heading);
    out += "\n";
    out.append(trim_ws(value));
    out += "\n\n";
}

// The marker lines the answer may start with; they stand between the
// heading and the typed text, so they name the text as the one below.
constexpr std::string_view kTypedMarkers =
    "Start your output with one marker on its own line that says what happens to the typed text, then write your "
    "text:\n"
    "- KEEP: the typed text is the user's own unfinished text that ends at a finished sentence or line (for example "
    "the opening of a message: a greeting, first sentences) and the rest is missing. It stays exactly as written; "
    "write only what comes next, which is added after it as a new paragraph. Do not write the typed text out again.\n"
    "- KEEP ABOVE: the last line of the typed text is an instruction to you (or the only line that should change) and "
    "the lines above it are the user's own text. Those lines stay exactly as written; write only the text that "
    "replaces the last line.\n"
    "- REWRITE: anything else: a directive to you, text to polish, or text with an instruction to change it. What you "
    "write replaces all of the typed text, so it keeps the user's own greeting and sentences unless the instruction "
    "changes them. If the typed text stops mid-sentence, finish it and output the WHOLE text including the words "
    "already there \xE2\x80\x94 never the continuation alone.\n\n";

constexpr std::string_view kKeepAboveSentence =
    "\n\nStart with KEEP, KEEP ABOVE or REWRITE on its own line. Only REWRITE removes the typed text, so a REWRITE "
    "must hold everything the user wrote, changed only where asked, without the instruction.";

// The field around the slice, with the marker in the slice's place.
std::string around_section(std::string_view marker, std::string_view before, std::string_view after) {
    return "## Field text around the slice (do NOT include this in your output \xE2\x80\x94 it stays put)\n" +
           std::string(marker) +
           " marks the slice's place; the text and line breaks around it are exactly as they are in the field.\n" +
           std::string(trim_ws_start(before)) + std::string(marker) + std::string(trim_ws_end(after)) + "\n\n";
}

}  // namespace

std::string build_user_message(const UserMessageInput& in) {
    const auto& f = *in.field;
    const auto& s = *in.slice;
    std::string out;
    field_line(out, "## App", f.app);
    field_line(out, "## Window", f.window_title);
    field_line(out, "## URL", f.url);
    field_line(out, "## Field role", f.role);
    field_line(out, "## Field aria label", f.aria_label);
    if (!f.compose_header.empty()) {
        out +=
            "## Compose header — what the user has already filled in\n"
            "Read from the compose window's own fields. Labels are in the app's own language. This is the user's "
            "statement of who the message is for and what it is about; treat it as given, do not restate it in the "
            "body, and use it as the key for finding the source material.\n";
        for (const auto& [label, value] : f.compose_header) out += "- " + label + ": " + value + "\n";
        out += "\n";
    }
    field_line(out, "## Field identifier", f.axidentifier);
    field_line(out, "## Field label", f.field_label);
    if (in.messaging) {
        out +=
            "## Output format for this surface\nThis is a chat composer. `\\n` is a soft line break (no paragraph "
            "margin), so use `\\n\\n` between paragraphs when the message has more than one thought. Keep it short; no "
            "headings, no bullet lists.\n\n";
    } else if (in.mail_body) {
        out +=
            "## Output format for this surface\nThis is an email body. Plain flowing prose in short paragraphs, one "
            "blank line between paragraphs; no markdown; never a subject line in the body; nothing after the sign-off "
            "and never a reproduction of the quoted thread.\n\n";
    }
    const std::string& ctx = !trim_ws(f.local_context).empty() ? f.local_context : f.context;
    if (!trim_ws(ctx).empty()) {
        out += !trim_ws(f.local_context).empty() ? "## Local context — where the user is in the page\n"
                                                 : "## Page context\n";
        out += ctx;
        out += "\n\n";
    }

    auto append_length_hint = [&] {
        if (!in.length_prior) return;
        out.resize(out.find_last_not_of('\n') == std::string::npos ? 0 : out.find_last_not_of('\n') + 1);
        out += "\n\n" + *in.length_prior;
    };

    if (in.appended_context) out += *in.appended_context;

    if (in.edit_instruction) {
        const bool highlight = s.kind == TargetKind::selection;
        if (!trim_ws(s.text_before).empty() || !trim_ws(s.text_after).empty()) {
            out += "## Field text around the slice\nBEFORE:\n" + std::string(trim_ws_start(s.text_before)) +
                   "\nAFTER:\n" + std::string(trim_ws_end(s.text_after)) + "\n\n";
        }
        out += highlight ? "## Highlighted text (apply the instruction to this text only)\n"
                         : "## Current draft in the field\n";
        out += s.slice_text;
        out += "\n\n## Edit instruction";
        out += in.spoken ? " (spoken by the user)\n" : "\n";
        out += *in.edit_instruction;
        out +=
            "\n\nApply the instruction. Output ONLY the full replacement text. For a long draft where only a few "
            "passages change, you may instead output targeted edit blocks, each made of a line <<<EDIT, the exact "
            "original text, a line ===, the replacement, and a line EDIT>>>.";
        append_length_hint();
        return out;
    }

    if (trim_ws(in.typed_text).empty() && trim_ws(s.text_before).empty()) {
        out +=
            "## The field is empty\nThe user pressed the rewrite shortcut without typing anything. That is a "
            "deliberate gesture: they set up the surface and are asking you to write the message it implies. Infer "
            "it from the surrounding context, the compose header and the Recent activity rows. Only when nothing "
            "identifies a task, output one short plain line saying you could not read enough context. Output ONLY the "
            "text for the field.";
        append_length_hint();
        return out;
    }

    if (in.tarn_mode) {
        out +=
            "## Mode: /g (explicit tarnwick instruction)\nThe user wrote a `/g` (or `/tarnwick`) instruction in the "
            "field. Treat the text below as a direct question or instruction addressed to YOU — not a draft to "
            "polish, not text to rewrite. Output the *answer / requested content* that should replace it. You may use "
            "several memory lookups for this.\n\n";
    }
    const bool typed = in.marker_form && in.marker_form->kind != MarkerForm::Kind::TarnwickLine;
    switch (s.kind) {
        case TargetKind::selection:
        case TargetKind::paragraph:
        case TargetKind::insert:
        case TargetKind::prompt: {
            const bool around = !trim_ws(s.text_before).empty() || !trim_ws(s.text_after).empty();
            if (around) {
                out += around_section(s.kind == TargetKind::insert ? "▶ YOUR TEXT GOES HERE ◀" : "▶ THE SLICE ◀",
                                      s.text_before, s.text_after);
            }
            if (typed)
                out += "## Text the user typed in the field (your output replaces it; any field text after it stays "
                       "put)\n";
            else if (in.tarn_mode)
                out += "## The user's /g instruction (output the answer / requested content that REPLACES this "
                       "segment in place; do NOT rewrite, polish or repeat the instruction itself. The field text "
                       "around it stays put and is context, not material to reproduce)\n";
            else if (s.kind == TargetKind::prompt)
                out += "## The user's instruction (recovered from the editor selection — output the answer / "
                       "requested content that should REPLACE this prompt; do NOT rewrite or polish the prompt "
                       "itself)\n";
            else if (s.kind == TargetKind::selection)
                out += "## Highlighted slice (rewrite ONLY this — your output replaces this slice in-place)\n";
            else if (s.kind == TargetKind::paragraph)
                out += "## Current paragraph (cursor is here — rewrite ONLY this paragraph; output replaces it. If it "
                       "stops mid-sentence, finish it and output the WHOLE paragraph including the words already "
                       "there — never the continuation alone)\n";
            else if (around)
                out += "## Insert at the cursor (placement is exact: your text starts at ▶ YOUR TEXT GOES HERE ◀ in "
                       "the field text above, and the text before and after that point stays exactly as it is, line "
                       "breaks included. Write only the NEW content; do NOT repeat, finish or rewrite the text around "
                       "it)\n";
            else
                out += "## Insert at cursor (write NEW content here; do NOT repeat or rewrite the text around it)\n";
            if (typed) out += kTypedMarkers;
            break;
        }
        case TargetKind::whole:
        case TargetKind::draft:
            if (s.kind == TargetKind::draft && !trim_ws(s.text_after).empty())
                out += "## Read-only text below the draft (quoted thread or signature; context only, never output "
                       "it)\n" +
                       truncate_chars_with_marker(trim_ws(s.text_after), 20000) + "\n\n";
            if (in.tarn_mode) out += "## The user's instruction (after stripping the /g prefix)\n";
            else if (typed)
                out += std::string("## Text the user typed in the field (your output replaces it; any field text "
                                   "after it stays put)\n") +
                       std::string(kTypedMarkers);
            else out += "## Text the user typed in the field\n";
            break;
    }
    out += in.typed_text.empty() ? s.slice_text : std::string(in.typed_text);
    if (typed) out += kKeepAboveSentence;
    if (in.marker_form && in.marker_form->kind == MarkerForm::Kind::TarnwickLine)
        out += "\n\nThe draft holds a /g line: start your output with KEEP or REWRITE on its own line.";
    append_length_hint();
    return out;
}

std::vector<llm::ToolSpec> rewrite_tools() {
    std::vector<llm::ToolSpec> out;
    for (auto& t : tools::read_only_tools())
        out.push_back({t.name, t.description, std::make_shared<const nlohmann::json>(std::move(t.input_schema))});
    return out;
}

std::optional<std::string> EditThreadSlot::lookup_opening_turn(std::string_view field_key,
                                                               std::chrono::system_clock::time_point now) const {
    std::lock_guard l(m_);
    if (!set_ || key_ != field_key) return std::nullopt;
    const auto age = now > stored_at_ ? std::chrono::duration_cast<std::chrono::seconds>(now - stored_at_)
                                      : std::chrono::seconds(0);
    if (age >= std::chrono::seconds(180)) return std::nullopt;
    return turn_;
}

void EditThreadSlot::store(std::string field_key, std::chrono::system_clock::time_point now, std::string opening_turn) {
    std::lock_guard l(m_);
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
    return messaging || mail_body || iequals_ascii(field.role, "webarea") || iequals_ascii(field.role, "textarea");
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
