#include "daemon/style/reflect.h"

#include <array>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/llm/llm.h"
#include "daemon/db/db.h"
#include "daemon/style/notes.h"

namespace tarnwick::style {

namespace {

const log::Logger& reflect_log() {
    static const auto l = log::get("tarnwick_d::style_mining");
    return l;
}

constexpr std::size_t kPairsShown = 8;
constexpr std::size_t kHunksShown = 10;
constexpr std::size_t kSideChars = 160;
constexpr std::size_t kTextBytes = 1200;
constexpr std::size_t kRulesKept = 3;
constexpr std::uint32_t kMaxTokens = 300;

std::string cut_side(std::string_view s) {
    std::string out(text::truncate_chars(s, kSideChars));
    if (text::char_count(s) > kSideChars) out += "\u2026";
    return out;
}

std::string standing_block(const std::vector<std::string>& standing) {
    std::string lines;
    for (const auto& s : standing) {
        const auto t = text::trim_ws(s);
        if (t.empty()) continue;
        if (!lines.empty()) lines += '\n';
        lines += "- ";
        lines += t;
    }
    if (lines.empty()) return {};
    return "The user's STANDING INSTRUCTIONS for this surface \u2014 stated explicitly by the user, and enforced "
           "elsewhere:\n" +
           lines +
           "\n\nThese standing instructions are AUTHORITATIVE. Never emit a preference that contradicts one of "
           "them, and never restate one \u2014 it is already enforced elsewhere. When the evidence conflicts with a "
           "standing instruction, the instruction wins: emit nothing for that topic.\n\n";
}

std::string change_block(const EditPair& p) {
    switch (send_diff::classify(p.delivered, p.user_final)) {
        case send_diff::SendMatch::Verbatim:
            return {};
        case send_diff::SendMatch::Replaced:
            return "WHAT THE USER CHANGED: they discarded the delivered text and wrote their own \u2014 every word of "
                   "USER_FINAL is theirs.\n\n";
        case send_diff::SendMatch::Edited:
            break;
    }
    const auto lines = change_lines(send_diff::diff_hunks(p.delivered, p.user_final));
    if (lines.empty()) return {};
    std::string out = "WHAT THE USER CHANGED (their own words \u2014 this is the signal):\n";
    for (const auto& l : lines) out += "- " + l + "\n";
    out += '\n';
    return out;
}

std::string pair_text(std::size_t number, const EditPair& p) {
    return "--- pair " + std::to_string(number) + " ---\n" + change_block(p) + "DELIVERED:\n" +
           std::string(text::truncate_bytes(text::trim_ws(p.delivered), kTextBytes)) + "\n\nUSER_FINAL:\n" +
           std::string(text::truncate_bytes(text::trim_ws(p.user_final), kTextBytes));
}

}  // namespace

std::vector<std::string> change_lines(const std::vector<send_diff::SendHunk>& hunks) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < hunks.size() && i < kHunksShown; ++i) {
        const auto removed = cut_side(hunks[i].removed);
        const auto added = cut_side(hunks[i].added);
        if (!removed.empty() && !added.empty())
            out.push_back("\"" + removed + "\" \u2192 \"" + added + "\"");
        else if (!removed.empty())
            out.push_back("removed \"" + removed + "\"");
        else if (!added.empty())
            out.push_back("added \"" + added + "\"");
    }
    return out;
}

std::string reflection_prompt(std::string_view surface, const std::vector<EditPair>& pairs,
                              const std::vector<std::string>& standing) {
    std::string joined;
    for (std::size_t i = 0; i < pairs.size() && i < kPairsShown; ++i) {
        if (i > 0) joined += "\n\n";
        joined += pair_text(i + 1, pairs[i]);
    }
    const std::string s(surface);
    return "An AI writing assistant delivers rewrites into compose fields in \"" + s +
           "\". Each pair below shows the text the assistant DELIVERED and the USER_FINAL text the user actually "
           "sent after editing it. The differences are the user correcting the assistant's writing style. Each pair "
           "opens with WHAT THE USER CHANGED: the exact words they replaced, removed or added by hand \u2014 or a "
           "note that they discarded the delivered text and wrote their own. Those changed words are the evidence; "
           "text that survived unchanged is the assistant's and proves nothing about the user. USER_FINAL comes "
           "from a screen capture, so it may include stray UI labels around the real message \u2014 ignore those.\n\n" +
           joined + "\n\n" + standing_block(standing) + "Derive at most " + std::to_string(kRulesKept) +
           " concise writing rules for \"" + s +
           "\" capturing reusable style changes \u2014 tone, length, greetings and sign-offs, directness, emoji and "
           "punctuation.\n"
           "- Base every rule on the CHANGED words: what the user wrote in shows their voice, what they took out "
           "shows what they reject.\n"
           "- Each rule must be one short imperative sentence.\n"
           "- With one pair, state a rule only when the correction is substantial and clearly expresses a reusable "
           "style preference; return no rule for incidental wording, factual, or recipient-specific changes.\n"
           "- With multiple pairs, prefer changes that repeat consistently across them.\n"
           "- Never write content-specific rules: no rules about facts, names, dates, recipients, or the subject "
           "matter of any one pair.\n"
           "- Never write a rule about which language to write in: the assistant always follows the language of the "
           "conversation at hand.\n\n"
           "Reply with ONLY a JSON object in exactly this shape, no markdown fences, no commentary:\n"
           "{\"rules\": [\"rule one\", \"rule two\"]}\n"
           "If no reusable style preference is clear, reply {\"rules\": []}.";
}

std::optional<std::vector<std::string>> parse_reflection_reply(std::string_view reply) {
    auto v = json_read::parse_strict(llm::strip_code_fences(reply));
    if (!v) return std::nullopt;
    static constexpr std::array<json_read::Member, 1> kSpec{{{"rules"}}};
    auto m = json_read::members(*v, {"record ReflectionReply", "record ReflectionReply with 1 element",
                                     "fewer elements in array"},
                                kSpec);
    if (!m || !(*m)[0]) return std::nullopt;
    auto rules = json_read::read_strings(*(*m)[0]);
    if (!rules) return std::nullopt;
    return std::move(*rules);
}

PairOutcome reflect_surface(db::Db& db, std::string_view surface, const std::vector<EditPair>& pairs,
                            const ReflectModels& models, const StatedEvents& events) {
    std::vector<std::string> standing;
    if (auto all = db.read([](db::Connection& c) { return list_active_style_notes(c, kStated, std::nullopt); }))
        standing = notes_for_surface(*all, surface);
    else
        reflect_log().warn("style mining: stated rules read failed — reflecting without them: {} surface={}",
                      all.error().message(), surface);

    if (!models.veto.provider) return PairOutcome::Deferred;
    auto reply = llm::complete(*models.veto.provider, models.reflect_model, reflection_prompt(surface, pairs, standing),
                               kMaxTokens);
    if (!reply) {
        if (llm::is_content_filter_error(reply.error())) {
            reflect_log().warn("style mining: reflection skipped — content moderation rejected the prompt surface={}",
                          surface);
            return PairOutcome::Consumed;
        }
        reflect_log().warn("style mining: reflection call failed: {} surface={}", reply.error().message(), surface);
        return PairOutcome::Deferred;
    }
    auto rules = parse_reflection_reply(reply->text);
    if (!rules) {
        reflect_log().warn("style mining: unparseable reflection reply — skipped surface={}", surface);
        return PairOutcome::Failed;
    }
    std::vector<std::string> candidates;
    for (const auto& r : *rules) {
        const auto t = text::trim_ws(r);
        if (t.empty()) continue;
        candidates.emplace_back(t);
        if (candidates.size() == kRulesKept) break;
    }
    if (candidates.empty()) {
        reflect_log().info("style mining: correction yielded no reusable style rule surface={}", surface);
        return PairOutcome::Consumed;
    }
    auto kept = filter_learned_by_stated(std::move(candidates), models.veto, surface, standing, "reflect", events);
    if (kept.empty()) {
        reflect_log().info("style mining: every mined rule contradicted a standing instruction — nothing stored surface={}",
                      surface);
        return PairOutcome::Consumed;
    }
    const std::int64_t now = std::time(nullptr);
    auto merged = db.write([&](db::Connection& c) { return merge_learned_rules(c, surface, kept, now); });
    if (!merged) {
        reflect_log().warn("style mining: rule merge failed: {} surface={}", merged.error().message(), surface);
        return PairOutcome::Failed;
    }
    reflect_log().info(
        "style mining: mined rules merged into the learned style tier surface={} added={} corroborated={} evicted={} "
        "dropped={}",
        surface, merged->inserted, merged->corroborated, merged->evicted, merged->dropped);
    if (events)
        for (auto& e : merged->events) events(e.name, std::move(e.properties));
    return PairOutcome::Consumed;
}

}  // namespace tarnwick::style
