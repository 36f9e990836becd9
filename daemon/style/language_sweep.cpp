#include "daemon/style/language_sweep.h"

#include <array>
#include <ctime>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "core/llm/llm.h"
#include "core/writing/style_learn.h"
#include "daemon/db/db.h"
#include "daemon/style/merge.h"
#include "daemon/style/notes.h"
#include "daemon/style/stated_classify.h"

namespace tarnwick::style {

namespace {

const log::Logger& language_sweep_log() {
    static const auto l = log::get("tarnwick_d::style_mining");
    return l;
}

constexpr std::size_t kBatch = 10;

constexpr std::string_view kPieceOne =
    "These are writing-style rules an assistant learned about a user. The assistant must never store which language "
    "the user writes in: every reply follows the language of the conversation it answers.\n\n"
    "Find each rule that tells the assistant which language to write in, for any language and phrased in any "
    "language (\"Writes in Swedish\", \"Svara p\u00e5 engelska\", \"\u041f\u0438\u0448\u0438 "
    "\u043f\u043e-\u0440\u0443\u0441\u0441\u043a\u0438\", \"\u65e5\u672c\u8a9e\u3067\u8fd4\u4fe1\u3059\u308b\"), "
    "including a language for one person or one place. Rewrite that rule so only its other style points remain, in "
    "the rule's own language and wording, keeping any quoted example exactly as it is. If nothing else remains, "
    "remove the rule.\n\n"
    "Leave every other rule exactly as it is, including rules that mention a language without choosing the output "
    "language: a register or variety (\"plain English, no jargon\", \"British spelling\"), people of a nationality "
    "(\"Swedish colleagues\"), or a punctuation convention (\"French quotation marks\").\n\n"
    "Rules:\n";

constexpr std::string_view kPieceTwo =
    "\n\nReply with ONLY a JSON object in exactly this shape, no markdown fences, no commentary:\n"
    "{\"changes\": [{\"rule\": 2, \"rewritten\": \"Lowercase, no sign-off\"}, {\"rule\": 5, \"rewritten\": \"\"}]}\n"
    "List only the rules that choose the output language; an empty \"rewritten\" removes the rule. If no rule "
    "chooses it, reply {\"changes\": []}.";

std::string language_sweep_preview_60(std::string_view s) {
    const auto t = text::trim_ws(s);
    std::string out(text::truncate_chars(t, 60));
    if (text::char_count(t) > 60) out += "\u2026";
    return out;
}

}  // namespace

std::string build_language_cleanup_prompt(const std::vector<std::string>& rules) {
    std::string list;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (i) list += '\n';
        list += std::to_string(i + 1) + ". " + rules[i];
    }
    return std::string(kPieceOne) + list + std::string(kPieceTwo);
}

Result<LanguageGate> read_language_sweep_gate(db::Db& db) {
    return db.read([](db::Connection& c) -> Result<LanguageGate> {
        LanguageGate g;
        {
            auto st = TW_TRY(c.cached("SELECT value FROM meta WHERE key = ?1"));
            TW_TRY(st.bind_all(std::string(kLanguageSweepKey)));
            if (TW_TRY(st.step())) {
                TW_TRY(st.text(0));
                g.marker_set = true;
            }
        }
        auto st = TW_TRY(c.cached(
            "SELECT EXISTS(SELECT 1 FROM style_notes WHERE source IN (?1, ?2) AND invalid_at IS NULL)"));
        TW_TRY(st.bind_all(std::string("learned"), std::string("observed")));
        if (TW_TRY(st.step())) g.has_rules = TW_TRY(st.int64(0)) != 0;
        return g;
    });
}

Result<std::size_t> apply_language_changes(db::Db& db, const std::vector<StyleNote>& group,
                                           const std::vector<LanguageFix>& fixes, std::int64_t now) {
    if (fixes.size() != group.size())
        return fail("language cleanup: " + std::to_string(fixes.size()) + " outcomes for " +
                    std::to_string(group.size()) + " rules");
    return db.write([&](db::Connection& c) -> Result<std::size_t> {
        auto tx = TW_TRY(db::Transaction::begin(c, "BEGIN IMMEDIATE"));
        std::set<std::pair<std::int64_t, std::string>> current;
        for (const auto& n : TW_TRY(list_active_style_notes(c, std::nullopt, std::nullopt)))
            if (n.note_id > 0) current.emplace(n.note_id, style_learn::normalize_text(n.bullet));
        std::set<std::pair<std::string, std::string>> occupied;
        for (std::size_t i = 0; i < group.size(); ++i)
            if (fixes[i].kind == LanguageFix::Kind::keep)
                occupied.emplace(normalize_surface(group[i].surface), style_learn::normalize_text(group[i].bullet));
        std::size_t count = 0;
        for (std::size_t i = 0; i < group.size(); ++i) {
            const auto& note = group[i];
            const auto& fix = fixes[i];
            if (fix.kind == LanguageFix::Kind::keep) continue;
            if (!current.contains({note.note_id, style_learn::normalize_text(note.bullet)})) {
                language_sweep_log().info(
                    "style mining: rule changed in Settings during language cleanup — left as the user set it "
                    "surface={} source={} bullet={}",
                    note.surface, note.source, language_sweep_preview_60(note.bullet));
                continue;
            }
            bool retire = fix.kind == LanguageFix::Kind::retire;
            if (!retire) {
                const auto deleted = TW_TRY(list_deleted_bullets(c, note.surface));
                const auto key = std::make_pair(normalize_surface(note.surface), style_learn::normalize_text(fix.text));
                retire = occupied.contains(key) || std::any_of(deleted.begin(), deleted.end(), [&](const auto& d) {
                             return is_near_duplicate_rule(d, fix.text);
                         });
                if (!retire) occupied.insert(key);
            }
            if (retire) {
                auto st = TW_TRY(c.cached("UPDATE style_notes SET invalid_at = ?1 WHERE note_id = ?2 AND invalid_at IS NULL"));
                TW_TRY(st.bind_all(now, note.note_id));
                TW_TRY(st.run());
                language_sweep_log().info("style mining: stored rule was only an output language — retired surface={} source={} "
                              "bullet={}",
                              note.surface, note.source, language_sweep_preview_60(note.bullet));
            } else {
                auto st = TW_TRY(c.cached("UPDATE style_notes SET bullet = ?1 WHERE note_id = ?2 AND invalid_at IS NULL"));
                TW_TRY(st.bind_all(fix.text, note.note_id));
                TW_TRY(st.run());
                language_sweep_log().info(
                    "style mining: output language dropped from a stored rule — rewrites follow the conversation's "
                    "language surface={} source={} before={} after={}",
                    note.surface, note.source, language_sweep_preview_60(note.bullet), language_sweep_preview_60(fix.text));
            }
            ++count;
        }
        TW_TRY(tx.commit());
        return count;
    });
}

Result<std::size_t> clean_language_rules(db::Db& db, const VetoModel& model) {
    std::map<std::pair<std::string, std::string>, std::vector<StyleNote>> groups;
    for (const char* source : {"learned", "observed"}) {
        auto notes = TW_TRY(db.read([&](db::Connection& c) {
            return list_active_style_notes(c, std::string_view(source), std::nullopt);
        }));
        for (auto& n : notes)
            if (n.note_id > 0) groups[{n.source, text::to_lower(n.surface)}].push_back(std::move(n));
    }
    std::size_t changed = 0, failures = 0;
    for (const auto& [key, group] : groups) {
        std::vector<LanguageFix> fixes;
        std::optional<Error> failed;
        for (std::size_t start = 0; start < group.size() && !failed; start += kBatch) {
            std::vector<std::string> batch;
            for (std::size_t i = start; i < group.size() && i < start + kBatch; ++i) batch.push_back(group[i].bullet);
            if (!model.provider) {
                failed = Error("no language model configured");
                break;
            }
            auto reply = classify_with_fallback(*model.provider, model.model, model.fallback,
                                                build_language_cleanup_prompt(batch));
            if (!reply) {
                failed = reply.error();
                break;
            }
            auto parsed = parse_language_cleanup_reply(*reply, batch);
            if (!parsed) {
                failed = parsed.error();
                break;
            }
            fixes.insert(fixes.end(), parsed->begin(), parsed->end());
        }
        const std::string& surface = group.front().surface;
        if (failed) {
            if (llm::is_content_filter_error(*failed)) {
                language_sweep_log().warn("style mining: language cleanup refused by content moderation — surface left as is "
                              "surface={}",
                              surface);
            } else {
                language_sweep_log().warn("style mining: language cleanup failed — surface skipped: {} surface={}",
                              llm::error_chain_text(*failed), surface);
                ++failures;
            }
            continue;
        }
        changed += TW_TRY(apply_language_changes(db, group, fixes, static_cast<std::int64_t>(std::time(nullptr))));
    }
    if (failures > 0)
        return fail(std::to_string(failures) + " surface(s) could not be cleaned (" + std::to_string(changed) +
                    " rule(s) changed)");
    return changed;
}

}  // namespace tarnwick::style
