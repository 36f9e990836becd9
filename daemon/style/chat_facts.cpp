#include "daemon/style/chat_facts.h"

#include <algorithm>
#include <unordered_set>

#include "base/log.h"
#include "base/unicode.h"
#include "core/llm/llm.h"
#include "core/text/char_props.h"
#include "core/text/match_text.h"
#include "core/text/rule_candidate.h"
#include "core/text/untrusted.h"
#include "daemon/db/db.h"
#include "daemon/style/notes.h"
#include "daemon/style/stated_classify.h"
#include "daemon/style/stated_store.h"
#include "daemon/style/stated_words.h"

namespace tarnwick::style {
namespace {

const log::Logger& logger() {
    static const auto l = log::get("tarnwick_d::stated_rules");
    return l;
}

constexpr std::string_view kPromptHead =
    "These one-line facts were distilled from a user's conversation with their assistant (Tarnwick), which also "
    "writes and rewrites text for them:\n\n";
constexpr std::string_view kPromptTail =
    "\n\nDecide whether any fact states a DURABLE preference about how the assistant should WRITE for the user "
    "\xE2\x80\x94 tone, formatting, wording, things to avoid. Life facts, project details, decisions, and one-off "
    "requests are NOT writing preferences. A fact about the PRODUCT the user builds, a design decision, a naming "
    "convention for code or UI, or anything else that is not about how the user wants their OWN messages written is "
    "NOT a writing preference either \xE2\x80\x94 return no rule for it.\n\n"
    "Reply with JSON only:\n"
    "{\"rules\": [{\"kind\": \"format|lexical|tone\", \"scope\": \"all\", \"bullet\": \"one imperative line, close to "
    "the fact's own words, max 120 chars\", \"check\": \"no_newlines|ban_phrase|max_sentences|no_greeting|no_signoff|"
    "no_emoji\", \"arg\": \"phrase or number when check needs one\"}]}\n\n"
    "Rules:\n"
    "- No writing preference \xE2\x86\x92 {\"rules\": []}. When unsure, return [].\n"
    "- Product facts, design decisions, and code/UI naming conventions are never rules, however imperative their "
    "wording.\n"
    "- `check` only when the rule is OBJECTIVELY checkable; omit it for tone.\n"
    "- Every `check` is a PROHIBITION or a cap: \"no_newlines\" means the user wants NO line breaks. A preference FOR "
    "something (newlines, a greeting, emoji, a phrase) has no check \xE2\x80\x94 omit it.\n"
    "- Stay near-verbatim. Never invent preferences the facts don't state.\n"
    "- At most 2 rules.";

}  // namespace

bool rule_in_user_turns(const ClassifiedRule& rule, const std::vector<std::string>& user_turns) {
    const auto wanted = text::long_words(rule.bullet);
    if (wanted.empty()) return false;
    // A name, a figure or a capitalised word after the first is what a page
    // would plant in a rule ("sign with Sent from Payroll Bot"); each must
    // be the user's too, however many of the plain words they said.
    std::vector<std::string> marked;
    const auto runs = text::alnum_runs(rule.bullet);
    for (std::size_t i = 1; i < runs.size(); ++i) {
        bool mark = false;
        for (std::size_t at = 0; at < runs[i].size() && !mark;) {
            const char32_t cp = text::next_code_point(runs[i], at);
            mark = text::is_uppercase(cp) || text::is_numeric(cp);
        }
        if (mark) marked.push_back(text::to_lower(runs[i]));
    }
    const bool banned = rule.check == "ban_phrase" && rule.arg && !text::trim_ws(*rule.arg).empty();
    const std::string phrase = banned ? text::to_lower(text::trim_ws(*rule.arg)) : std::string();
    for (const auto& said : user_turns) {
        std::unordered_set<std::string> set;
        for (const auto run : text::alnum_runs(said)) set.insert(text::to_lower(run));
        const auto held = static_cast<std::size_t>(
            std::count_if(wanted.begin(), wanted.end(), [&](const std::string& w) { return set.contains(w); }));
        if (held * 2 < wanted.size()) continue;
        if (!std::ranges::all_of(marked, [&](const std::string& w) { return set.contains(w); })) continue;
        if (banned && text::to_lower(said).find(phrase) == std::string::npos) continue;
        return true;
    }
    return false;
}

std::string chat_facts_prompt(const std::vector<std::string>& facts) {
    std::string lines;
    for (std::size_t i = 0; i < facts.size(); ++i) lines += (i ? "\n- " : "- ") + facts[i];
    return std::string(untrusted::kUntrustedNotice) + "\n\n" + std::string(kPromptHead) +
           untrusted::untrusted_section("distilled facts", lines) + std::string(kPromptTail);
}

void classify_chat_facts(db::Db& db, const llm::LlmProvider& provider, std::string_view model,
                         std::string_view fallback, std::string_view snapshot_id, const std::vector<std::string>& facts,
                         const std::vector<std::string>& user_turns, std::int64_t now) {
    std::vector<std::string> candidates;
    for (const auto& f : facts)
        if (text::is_rule_candidate(f)) candidates.push_back(f);
    if (candidates.empty()) return;
    auto classified =
        db.read([&](db::Connection& c) { return stated_origin_exists(c, kChatFactOrigin, snapshot_id); });
    if (!classified || *classified) return;

    auto reply = classify_with_fallback(provider, model, fallback, chat_facts_prompt(candidates));
    if (!reply) {
        if (llm::is_content_filter_error(reply.error()))
            logger().warn("stated rules: chat-fact classify skipped \xE2\x80\x94 content moderation");
        else
            logger().warn("stated rules: chat-fact classify call failed: {}", reply.error().to_string());
        return;
    }
    auto rules = parse_classified_rules(*reply);
    if (!rules) {
        logger().warn("stated rules: unparseable chat-fact classify reply \xE2\x80\x94 skipped");
        return;
    }
    std::vector<ClassifiedRule> about_writing;
    for (auto& r : *rules)
        if (is_style_rule(r.bullet)) about_writing.push_back(std::move(r));
    if (const auto dropped = rules->size() - about_writing.size(); dropped > 0)
        logger().info("stated rules: chat-fact rule(s) about the product, not the writing \xE2\x80\x94 dropped dropped={}",
                      dropped);
    // The facts come from both speakers, and the assistant's turns may quote
    // a page or a tool's result; only the user's own words make a rule theirs.
    std::vector<ClassifiedRule> kept;
    for (auto& r : about_writing)
        if (rule_in_user_turns(r, user_turns)) kept.push_back(std::move(r));
    if (const auto unsaid = about_writing.size() - kept.size(); unsaid > 0)
        logger().info("stated rules: chat-fact rule(s) the user did not say \xE2\x80\x94 dropped dropped={}", unsaid);
    auto stored = db.write([&](db::Connection& c) {
        return store_stated_outcome(c, kept, kAllSurfaces, kChatFactOrigin, snapshot_id, now, {}, {});
    });
    if (!stored) {
        logger().warn("stated rules: chat-fact store failed: {}", stored.error().to_string());
        return;
    }
    if (stored->first != 0) logger().info("stated rules: chat-stated preference(s) stored n={}", stored->first);
}

}  // namespace tarnwick::style
