#include "gui/rewrite/learner.h"

#include <algorithm>
#include <ctime>
#include <unordered_set>

#include "base/log.h"
#include "base/unicode.h"
#include "core/text/untrusted.h"
#include "core/writing/style_checks.h"
#include "core/writing/style_learn.h"
#include "gui/rewrite/context.h"
#include "gui/rewrite/text.h"

namespace tarnwick::gui::rewrite {

using namespace ::tarnwick::text;

namespace {

const log::Logger& learn_log() {
    static const auto l = log::get("tarnwick_lib::inline");
    return l;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
        if (hay.find(n) != std::string_view::npos) return true;
    return false;
}

std::string norm(std::string_view s) { return style_learn::normalize_text(s); }

struct Span {
    std::size_t open = 0, close = 0, length = 0;
};

// The first longest span between consecutive quote marks (“ ” ").
std::optional<Span> longest_quoted_span(std::string_view rule) {
    std::optional<Span> best;
    // Where the open quote mark stands, npos while none is open.
    std::size_t open = std::string_view::npos;
    std::size_t chars_since = 0;
    std::size_t i = 0;
    while (i < rule.size()) {
        const unsigned char c = static_cast<unsigned char>(rule[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (i + len > rule.size()) len = 1;
        const std::string_view ch = rule.substr(i, len);
        const bool mark = ch == "\"" || ch == "\xE2\x80\x9C" || ch == "\xE2\x80\x9D";
        if (mark) {
            if (open == std::string_view::npos) {
                open = i;
                chars_since = 0;
            } else {
                if (!best || chars_since > best->length) best = Span{open, i + len, chars_since};
                open = std::string_view::npos;
            }
        } else if (open != std::string_view::npos) {
            ++chars_since;
        }
        i += len;
    }
    return best;
}

// The span's text with the listed marks stripped from both ends.
std::string strip_marks(std::string_view s, std::initializer_list<std::string_view> marks) {
    bool changed = true;
    while (changed && !s.empty()) {
        changed = false;
        for (auto m : marks) {
            if (s.starts_with(m)) {
                s.remove_prefix(m.size());
                changed = true;
            }
            if (s.ends_with(m)) {
                s.remove_suffix(m.size());
                changed = true;
            }
        }
    }
    return std::string(s);
}

std::string cut_to_chars(std::string_view s, std::size_t n) { return std::string(truncate_chars(s, n)); }

}  // namespace

// ---------------------------------------------------------------------------
// Reply cleaning.

std::optional<std::vector<std::string>> clean_learned_rules(std::string_view reply, std::string_view evidence,
                                                            std::string_view final_text) {
    const std::string_view trimmed = trim_ws(reply);
    if (ascii_lower(trimmed) == "none") return std::vector<std::string>{};
    std::vector<std::string> candidates;
    std::size_t pos = 0;
    while (pos <= trimmed.size()) {
        const std::size_t end = std::min(trimmed.find('\n', pos), trimmed.size());
        const std::string_view line = trim_ws(trimmed.substr(pos, end - pos));
        if (line.size() >= 2 && line.starts_with("- ")) {
            const std::string_view rest = trim_ws(line.substr(2));
            if (!rest.empty()) candidates.emplace_back(rest);
        }
        pos = end + 1;
    }
    if (candidates.empty()) return std::nullopt;

    const bool strong = style::has_standing_rule_phrase(evidence) ||
                        evidence.find("User-edited correction currently in the field:") != std::string_view::npos ||
                        evidence.find("re-ran the rewrite") != std::string_view::npos;
    std::vector<std::string> kept;
    for (auto& c : candidates) {
        const std::string l = ascii_lower(c);
        if (contains_any(l, {"all surfaces", "every surface", "any surface", "regardless of the surface",
                             "regardless of surface", "regardless of the app", "regardless of app", "across surfaces",
                             "across apps", "across all"}))
            continue;
        if (contains_any(l, {"when requested", "if requested", "when specified", "if specified", "when asked", "if asked",
                             "on request", "as requested", "when the user asks", "if the user asks"}))
            continue;
        if (!strong && contains_any(l, {"all caps", "uppercase", "lowercase", "exclamation", "extreme positivity",
                                        "overly positive", "enthusiastic", "expressive language", "respond in ",
                                        "write in french", "write in swedish", "write in english", "specific language"}))
            continue;
        kept.push_back(std::move(c));
    }

    const std::string final_norm = norm(final_text);
    std::vector<std::string> seen_examples, seen_rules, out;
    for (auto rule : kept) {
        if (auto sp = longest_quoted_span(rule); sp && sp->length >= 20) {
            const std::string ex = norm(strip_marks(std::string_view(rule).substr(sp->open, sp->close - sp->open),
                                                    {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9C", "\xE2\x80\x9D",
                                                     "\xE2\x80\x9E", "'", "\""}));
            if (!ex.empty() && final_norm.find(ex) != std::string::npos)
                rule = style_learn::cut_example(rule, sp->open, sp->close);
        }
        if (auto sp = longest_quoted_span(rule); sp && sp->length >= 141) rule = style_learn::cut_example(rule, sp->open, sp->close);
        if (auto sp = longest_quoted_span(rule); sp && sp->length >= 20) {
            const std::string ex = norm(strip_marks(std::string_view(rule).substr(sp->open, sp->close - sp->open),
                                                    {"\xE2\x80\x9C", "\xE2\x80\x9D", "\""}));
            if (std::find(seen_examples.begin(), seen_examples.end(), ex) != seen_examples.end())
                rule = style_learn::cut_example(rule, sp->open, sp->close);
            else
                seen_examples.push_back(ex);
        }
        if (trim_ws(rule).empty()) continue;
        const std::string key = norm(rule);
        if (std::find(seen_rules.begin(), seen_rules.end(), key) != seen_rules.end()) continue;
        seen_rules.push_back(key);
        out.push_back(std::move(rule));
    }
    while (out.size() > 8) {
        auto it = std::find_if(out.begin(), out.end(), [](const std::string& r) {
            auto sp = longest_quoted_span(r);
            return style_learn::scope_target(r).has_value() || (sp && sp->length > 140);
        });
        out.erase(it == out.end() ? out.begin() : it);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Evidence and transcript.

std::string learner_evidence(const std::vector<PersistedAttempt>& attempts, std::string_view context) {
    std::string out =
        "The user re-ran the rewrite several times in the same field, correcting Tarnwick until satisfied. Earlier "
        "attempts are versions they rejected; the last is the version they kept. The user's own explicit instructions "
        "below are the PRIMARY signal — they outrank anything you'd infer from the output text alone.\n";
    // Where the user was writing holds the screen's conversation, which
    // anyone may have written: data in a marked section, never an
    // instruction of the user's.
    if (!trim_ws(context).empty())
        out += "\nWhere the user was writing:\n" + std::string(untrusted::kUntrustedNotice) + "\n" +
               untrusted::untrusted_section("where the user was writing", trim_ws(context)) + "\n";
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        const auto& a = attempts[i];
        std::string instruction, span;
        if (a.edit_instruction) {
            instruction = *a.edit_instruction;
            span = a.input;
        } else if (i == 0) {
            instruction = std::string(trim_ws(a.input));
        } else {
            std::tie(instruction, span) = cut_echo(a.input, attempts[i - 1].output);
        }
        out += "\nRound " + std::to_string(i + 1) + "\n";
        if (!trim_ws(instruction).empty())
            out += "User's explicit instruction: " + std::string(trim_ws(instruction)) + "\n";
        else
            out += "User's explicit instruction: (none — re-ran asking Tarnwick to improve it)\n";
        if (!trim_ws(span).empty()) out += "(working from Tarnwick's previous draft)\n";
        out += i + 1 == attempts.size() ? "Tarnwick produced (the version the user KEPT):\n"
                                        : "Tarnwick produced (REJECTED — user re-ran):\n";
        out += std::string(trim_ws(a.output)) + "\n";
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> transcript_turns(const PersistedSuccession& s) {
    std::vector<std::pair<std::string, std::string>> turns;
    for (const auto& a : s.attempts) {
        const bool has_instruction = a.edit_instruction && !trim_ws(*a.edit_instruction).empty();
        const std::string user = cut_to_chars(trim_ws(has_instruction ? *a.edit_instruction : a.input), 4000);
        const std::string assistant = cut_to_chars(trim_ws(a.output), 4000);
        if (!user.empty()) turns.emplace_back("user", user);
        if (!assistant.empty()) turns.emplace_back("assistant", assistant);
    }
    return turns;
}

std::string transcript_thread_id(const PersistedSuccession& s) {
    return "inline-" + s.app + "-" + std::to_string(s.started_at);
}

std::string explicit_style_record(const std::vector<PersistedAttempt>& prior, std::string_view current,
                                  std::int64_t now_unix) {
    std::string out;
    const PersistedAttempt* last = nullptr;
    for (const auto& a : prior) {
        if (a.delivered_at > 0 && a.delivered_at < now_unix - 180) continue;
        last = &a;
        const std::string_view t = trim_ws(a.edit_instruction ? *a.edit_instruction : a.input);
        if (t.empty()) continue;
        out += (out.empty() ? "" : "\n") + std::string("Earlier user request:\n") + std::string(t);
    }
    const std::string_view cur = trim_ws(current);
    if (!cur.empty()) {
        if (!out.empty()) out += "\n\n";
        out += last && cur != trim_ws(last->output) ? "User-edited correction currently in the field:\n"
                                                    : "Current user draft or request:\n";
        out += cur;
    }
    return out;
}

std::string stated_rule_lines(const std::vector<StyleNote>& stated, const std::vector<std::string>& scope_keys) {
    std::string out;
    for (const auto& n : stated) {
        std::string surface = to_lower(trim_ws(n.surface));
        if (surface.starts_with("www.")) surface.erase(0, 4);
        const bool applies = surface == "all surfaces" ||
                             std::find(scope_keys.begin(), scope_keys.end(), surface) != scope_keys.end();
        if (!applies || trim_ws(n.bullet).empty()) continue;
        out += (out.empty() ? "" : "\n") + std::string("- ") + std::string(trim_ws(n.bullet));
    }
    return out.empty() ? "(none)" : out;
}

std::string style_learn_prompt(std::string_view surface, std::string_view current, std::string_view evidence,
                               std::string_view final_text, std::string_view stated_block, bool multi_round) {
    std::string standing;
    const std::string_view st = trim_ws(stated_block);
    if (!st.empty() && ascii_lower(st) != "(none)")
        standing = "The user's STANDING INSTRUCTIONS for this surface — stated explicitly by the user, and enforced "
                   "elsewhere:\n" +
                   std::string(st) +
                   "\n\nThese standing instructions are AUTHORITATIVE. Never emit a preference that contradicts one of "
                   "them, and never restate one — it is already enforced elsewhere. When the evidence conflicts with a "
                   "standing instruction, the instruction wins: emit nothing for that topic.\n\n";
    std::string p;
    p += "You maintain a short list of durable writing preferences for one specific app or website. Update it from new "
         "evidence.\n";
    p += "\nSurface: " + std::string(surface) + "\n";
    p += "\nCurrent preferences for this surface:\n" + std::string(current) + "\n";
    p += "\nNew evidence:\n" + std::string(evidence) + "\n";
    p += "\nThe final text the user accepted:\n" + std::string(final_text) + "\n";
    p += "\nThis evidence is strong: the user either re-ran the rewrite and corrected Tarnwick until satisfied — so the "
         "rejected attempts show what they did NOT want and the final text shows what they did — or explicitly asked "
         "Tarnwick to remember a preference. Treat it as real signal, not a one-off, and update the list when it earns a "
         "change.\n";
    p += "\nThe user's own explicit instructions in the evidence are AUTHORITATIVE about what they command — but read "
         "what they command: an instruction about the current text only (\"shorter\", \"fix the typo\", \"add the "
         "date\") is a one-shot task and must NOT be stored, however explicit it is. When an instruction is limited to "
         "a person, a conversation, a thread or a kind of message, the rule must carry that exact SCOPE. Never widen a "
         "conditional instruction into an unconditional \"always\" rule. Use the \"Where the user was writing\" context "
         "to identify the app.\n";
    p += "\n" + standing + "Guidelines:\n";
    p += "- Preferences describe HOW the user writes (tone, length, structure, greeting or sign-off, formatting, "
         "punctuation, formality, emoji use); the CONTENT of a message is never a preference.\n";
    p += "- Never record which language the user writes in.\n";
    p += "- Name a specific person in a rule ONLY when the user's own instruction states an ongoing preference for that "
         "person.\n";
    p += "- Keep existing preferences that still apply and remove contradicted ones; drop or narrow a preference whose "
         "result the user rejected; rules about aspects the evidence doesn't touch stay exactly as they are.\n";
    p += "- Add a preference when the evidence shows a consistent writing choice.\n";
    p += "- State each preference with the SAME scope the user gave it.\n";
    if (multi_round)
        p += "- A formatting, casing, punctuation, emphasis, emoji, tone, or length choice the user kept across EVERY "
             "round is a deliberate, durable preference — capture it, even if it is unusual (heavy capitalisation, "
             "exclamation marks). Repeating it across the rounds is the proof that it is intentional — but still record "
             "it with exactly the scope the user gave it. Only ignore a choice tied to this one message's topic, or one "
             "that appears in just a single round.\n";
    else
        p += "- Capture durable style, not the content of this one message. Ignore one-time facts, names, dates, topics, "
             "and one-time task instructions (\"translate this\", \"make this one all caps\", \"reply in French this "
             "time\") unless the user explicitly said the preference should apply from now on.\n";
    p += "- End each preference with one example of the user's OWN wording in quotes: a single sentence taken verbatim "
         "from the evidence, at most about 25 words, with every person's name left out (\"<first name>\" in its place). "
         "Never invent or paraphrase one; a preference with no real sentence behind it is usually not a preference at "
         "all.\n";
    p += "- A task asked of THIS text (\"shorter\", \"translate this\", \"add the link\") is not a preference.\n";
    p += "- A preference that the evidence flips becomes a per-situation choice: keep neither side as an unconditional "
         "rule.\n";
    p += "- Do not create rules for other apps, other people, or all surfaces. This list is scoped only to " +
         std::string(surface) + ".\n";
    p += "- Keep each preference concise: one imperative line, plus its optional example.\n";
    p += "\nReturn the full updated preference list for this surface as bullet lines beginning with \"- \". If there are "
         "genuinely no durable preferences for this surface, return NONE.";
    return p;
}

// ---------------------------------------------------------------------------
// One run.

namespace {

Result<std::vector<StyleNote>> fetch_notes(const client::McpClient& c, const std::string& source,
                                           const std::optional<std::string>& surface) {
    auto r = client::fetch_style_notes(c, source, surface);
    if (!r) return fail(r.error().message);
    return std::move(*r);
}

// The learned notes of `surface` (every surface when none) become `notes`.
Result<void> replace_notes(const client::McpClient& c, const std::optional<std::string>& surface,
                           const std::vector<StyleNote>& notes) {
    auto r = client::replace_style_notes(c, "learned", surface, notes);
    if (!r) return fail(r.error().message);
    return {};
}

std::string cut_reply(std::string_view reply) { return truncate_chars_with_marker(std::string(trim_ws(reply)), 160); }

}  // namespace

void StyleLearner::learn_style(StyleLearnInput in) {
    const std::string surface(trim_ws(in.surface));
    if (surface.empty() || !in.complete) return;
    std::string stated = "(none)";
    if (auto s = fetch_notes(in.client, "stated", std::nullopt); !s)
        learn_log().warn("inline style-learn: stated notes fetch failed, learning without them: {}", s.error().message());
    else
        stated = stated_rule_lines(*s, in.scope_keys);
    auto current = fetch_notes(in.client, "learned", surface);
    if (!current) {
        learn_log().warn("inline style-learn: style notes fetch failed, skipping: {}", current.error().message());
        return;
    }
    std::string block;
    for (const auto& n : *current) block += (block.empty() ? "- " : "\n- ") + n.bullet;
    if (block.empty()) block = "(none yet)";
    const auto prompt = style_learn_prompt(surface, block, in.evidence, in.final_text, stated, in.multi_round);
    auto reply = in.complete(prompt, 1500);
    if (!reply) {
        if (in.content_filter && in.content_filter(reply.error()))
            learn_log().warn("inline style-learn: content filter skipped background preference update: {}",
                             reply.error().message());
        else
            learn_log().warn("inline style-learn: extraction call failed: {}", reply.error().message());
        return;
    }
    auto rules = clean_learned_rules(*reply, in.evidence, in.final_text);
    if (!rules) {
        learn_log().warn("inline style-learn: malformed extraction reply, skipping: {}", cut_reply(*reply));
        return;
    }
    const std::size_t n = rules->size(), c = current->size();
    if (n < c) learn_log().info("inline style-learn: surface {} now {} rule(s) (was {})", surface, n, c);
    if (n == 0 && c == 0) {
        learn_log().debug("inline style-learn: no durable preferences for {}", surface);
        return;
    }
    std::vector<StyleNote> notes;
    for (auto& r : *rules) {
        StyleNote note;
        note.surface = surface;
        const std::string key = norm(r);
        for (const auto& old : *current)
            if (norm(old.bullet) == key) {
                note.updated_at = old.updated_at;
                break;
            }
        note.bullet = std::move(r);
        notes.push_back(std::move(note));
    }
    if (auto w = replace_notes(in.client, surface, notes); !w) {
        learn_log().warn("inline style-learn: style update failed: {}", w.error().message());
        return;
    }
    learn_log().info("inline style-learn: communication style updated — surface {} now has {} rule(s)", surface, n);

    if (updates_.fetch_add(1) + 1 < 20) return;
    {
        MutexLock l(gate_m_);
        const auto now = std::chrono::steady_clock::now();
        if (last_consolidation_) {
            const auto ago = now >= *last_consolidation_ ? now - *last_consolidation_ : std::chrono::steady_clock::duration{};
            if (now < *last_consolidation_ || ago < std::chrono::hours(1)) {
                learn_log().debug("inline style-consolidate: skipping (last run {}s ago < {}s cooldown)",
                                  std::chrono::duration_cast<std::chrono::seconds>(ago).count(), 3600);
                return;
            }
        }
        updates_ = 0;
        last_consolidation_ = now;
    }
    workers_.spawn("inline style consolidation", [this, client = in.client, complete = in.complete,
                                                  filter = in.content_filter] { consolidate_style(client, complete, filter); });
}

// ---------------------------------------------------------------------------
// Consolidation.

std::optional<StyleNote> parse_consolidated_rule(std::string_view line) {
    line = trim_ws(line);
    if (line.size() < 2 || !line.starts_with("- ")) return std::nullopt;
    std::string_view body = line.substr(2);
    StyleNote n;
    if (auto at = body.find("[seen:"); at != std::string_view::npos) {
        const auto from = at + 6;
        if (auto close = body.find(']', from); close != std::string_view::npos) {
            const std::string date(body.substr(from, close - from));
            std::tm tm{};
            int y = 0, m = 0, d = 0;
            char tail = 0;
            if (date.size() == 10 && std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) == 3 && m >= 1 &&
                m <= 12 && d >= 1 && d <= 31) {
                tm.tm_year = y - 1900;
                tm.tm_mon = m - 1;
                tm.tm_mday = d;
                tm.tm_isdst = -1;
                std::tm check = tm;
                const std::time_t t = std::mktime(&check);
                if (t != -1 && check.tm_mday == d && check.tm_mon == m - 1) n.updated_at = static_cast<std::int64_t>(t);
            }
        }
    }
    if (auto at = body.find(" [seen:"); at != std::string_view::npos && body.find(']', at) != std::string_view::npos)
        body = body.substr(0, at);
    const auto colon = body.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    n.surface = std::string(trim_ws(body.substr(0, colon)));
    n.bullet = std::string(trim_ws(body.substr(colon + 2)));
    if (n.surface.empty() || n.bullet.empty()) return std::nullopt;
    return n;
}

void StyleLearner::consolidate_style(const client::McpClient& client, const CompleteFn& complete,
                                     const ContentFilterFn& content_filter) {
    auto notes = fetch_notes(client, "learned", std::nullopt);
    if (!notes) {
        learn_log().warn("inline style-consolidate: style notes fetch failed: {}", notes.error().message());
        return;
    }
    const std::size_t m = notes->size();
    if (m < 6) {
        learn_log().debug("inline style-consolidate: only {} rule(s), nothing to merge", m);
        return;
    }
    std::string lines;
    for (const auto& n : *notes) {
        lines += "- " + n.surface + ": " + n.bullet;
        if (n.updated_at && *n.updated_at > 0) {
            const std::time_t t = static_cast<std::time_t>(*n.updated_at);
            std::tm tm{};
            localtime_r(&t, &tm);
            char buf[16];
            std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
            lines += std::string(" [seen:") + buf + "]";
        }
        lines += "\n";
    }
    const std::string prompt =
        "You are consolidating the user's `## Communication style` section. Each rule below is a single line that was "
        "learned from a past correction or iteration. Some are near-duplicates across surfaces (e.g. \"LinkedIn: keep "
        "replies short\" and \"Slack: keep messages brief\"). Your job: merge clear duplicates and keep all distinct "
        "rules.\n\nRules:\n"
        "- KEEP the `- <surface>: <instr> [seen:YYYY-MM-DD]` format on every line you output. If you merge two lines "
        "into one, pick the more recent [seen:] date.\n"
        "- Only merge rules that say the SAME thing. Different surfaces with the same rule can be merged into one with "
        "the surface label `all surfaces`. Different rules for the same surface stay separate.\n"
        "- Do NOT invent new rules. Do NOT broaden a scoped rule into a general one. Do NOT change the wording of a rule "
        "you are keeping — copy it verbatim.\n"
        "- If nothing is mergeable, reply with the single word NONE.\n"
        "- Output ONLY the consolidated bullet list (or NONE), no preamble.\n\nCurrent rules:\n" +
        lines;
    auto reply = complete(prompt, 1200);
    if (!reply) {
        if (content_filter && content_filter(reply.error()))
            learn_log().warn("inline style-consolidate: content filter rejected: {}", reply.error().message());
        else
            learn_log().warn("inline style-consolidate: extraction call failed: {}", reply.error().message());
        return;
    }
    if (ascii_lower(trim_ws(*reply)) == "none") {
        learn_log().debug("inline style-consolidate: model reports nothing to merge");
        return;
    }
    std::vector<StyleNote> merged;
    std::size_t pos = 0;
    const std::string& r = *reply;
    while (pos <= r.size()) {
        const std::size_t end = std::min(r.find('\n', pos), r.size());
        if (auto n = parse_consolidated_rule(std::string_view(r).substr(pos, end - pos))) merged.push_back(std::move(*n));
        pos = end + 1;
    }
    if (merged.empty()) {
        learn_log().warn("inline style-consolidate: malformed reply, skipping: {}", cut_reply(r));
        return;
    }
    if (merged.size() >= m) {
        learn_log().debug("inline style-consolidate: reply has {} rules vs {} input — no consolidation, skipping",
                          merged.size(), m);
        return;
    }
    if (auto w = replace_notes(client, std::nullopt, merged); !w) {
        learn_log().warn("inline style-consolidate: style update failed: {}", w.error().message());
        return;
    }
    learn_log().info("inline style-consolidate: merged {} → {} rule(s)", m, merged.size());
}

}  // namespace tarnwick::gui::rewrite
