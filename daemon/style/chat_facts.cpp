#include "daemon/style/chat_facts.h"
#include "core/text/untrusted.h"

#include "base/log.h"
#include "core/llm/llm.h"
#include "core/text/rule_candidate.h"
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

std::string chat_facts_prompt(const std::vector<std::string>& facts) {
    std::string lines;
    for (std::size_t i = 0; i < facts.size(); ++i) lines += (i ? "\n- " : "- ") + facts[i];
    return std::string(untrusted::kUntrustedNotice) + "\n\n" + std::string(kPromptHead) +
           untrusted::untrusted_section("distilled facts", lines) + std::string(kPromptTail);
}

void classify_chat_facts(db::Db& db, const llm::LlmProvider& provider, std::string_view model,
                         std::string_view fallback, std::string_view snapshot_id, const std::vector<std::string>& facts,
                         std::int64_t now) {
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
    std::vector<ClassifiedRule> kept;
    for (auto& r : *rules)
        if (is_style_rule(r.bullet)) kept.push_back(std::move(r));
    if (const auto dropped = rules->size() - kept.size(); dropped > 0)
        logger().info("stated rules: chat-fact rule(s) about the product, not the writing \xE2\x80\x94 dropped dropped={}",
                      dropped);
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
