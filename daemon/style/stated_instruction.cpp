#include "daemon/style/stated_instruction.h"

#include <algorithm>

#include "base/log.h"
#include "base/unicode.h"
#include "core/llm/llm.h"
#include "core/text/rule_candidate.h"
#include "core/text/send_text.h"
#include "daemon/db/db.h"
#include "daemon/style/merge.h"
#include "daemon/style/template_decision.h"
#include "daemon/style/stated_words.h"

namespace tarnwick::style {

namespace {

const log::Logger& stated_instruction_log() {
    static const auto l = log::get("tarnwick_d::stated_rules");
    return l;
}

constexpr std::int64_t kTwoWeeks = 1'209'600;
constexpr std::int64_t kSevenDays = 604'800;
constexpr std::uint64_t kPassLimit = 20;
constexpr std::uint64_t kBacklogBudget = 60;

struct OriginState {
    std::vector<std::int64_t> live;
    std::int64_t latest = 0;
};

// Earlier rows of the surface within two weeks before `created_at`, newest
// first, that pass `keep`; at most `limit` kept.
template <class Keep>
Result<std::vector<std::tuple<std::string, InstructionOccurrence>>> earlier_rows(db::Connection& c,
                                                                                 const std::string& surface,
                                                                                 std::int64_t created_at, Keep keep,
                                                                                 std::size_t limit) {
    std::vector<std::tuple<std::string, InstructionOccurrence>> out;
    if (surface.empty()) return out;
    auto st = TW_TRY(c.cached(
        "SELECT app, domain, instruction, created_at, succession_key FROM inline_outputs WHERE instruction <> '' "
        "AND created_at >= ?1 AND created_at < ?2 AND (app = ?3 COLLATE NOCASE OR domain LIKE '%' || ?3) "
        "ORDER BY created_at DESC, output_id DESC"));
    TW_TRY(st.bind_all(created_at - kTwoWeeks, created_at, surface));
    while (TW_TRY(st.step())) {
        const std::string app = TW_TRY(st.text(0));
        const std::string domain = TW_TRY(st.opt_text(1)).value_or("");
        std::string instruction = TW_TRY(st.text(2));
        InstructionOccurrence occ{TW_TRY(st.opt_text(4)), TW_TRY(st.int64(3))};
        if (send_text::surface_key(app, domain) != surface) continue;
        if (!keep(instruction)) continue;
        out.emplace_back(std::move(instruction), std::move(occ));
        if (out.size() >= limit) break;
    }
    return out;
}

std::string age_bucket(std::int64_t age) {
    if (age < 3600) return "<1h";
    if (age < 86400) return "<1d";
    if (age < 604800) return "<7d";
    return "older";
}

}  // namespace

std::pair<std::string, std::string> classifier_models(const std::string& llm_provider,
                                                      const std::string& background_model,
                                                      const std::string& chat_model) {
    return {llm_provider == "byok" ? background_model : std::string(kManagedClassifierModel), chat_model};
}

Result<HearingContext> gather_hearing_context(db::Connection& c, const std::string& app, const std::string& domain,
                                              const std::string& surface, const std::string& instruction,
                                              const std::optional<std::string>& succession_key,
                                              std::int64_t created_at) {
    HearingContext ctx;
    ctx.own = {succession_key, created_at};
    const std::string key = send_text::surface_key(app, domain);
    auto rows = TW_TRY(earlier_rows(
        c, key, created_at, [&](const std::string& other) { return !is_near_duplicate_rule(instruction, other); },
        SIZE_MAX));
    for (auto& [text, occ] : rows) {
        const std::string n = send_text::normalize_words(text);
        auto it = std::find_if(ctx.earlier.begin(), ctx.earlier.end(),
                               [&](const EarlierInstruction& e) { return send_text::normalize_words(e.text) == n; });
        if (it != ctx.earlier.end()) it->occurrences.push_back(occ);
        else if (ctx.earlier.size() < 12) ctx.earlier.push_back({text, {occ}});
    }
    ctx.active_rules = TW_TRY(list_stated_rules_for_surface(c, surface));
    std::stable_sort(ctx.active_rules.begin(), ctx.active_rules.end(),
                     [](const StyleNote& a, const StyleNote& b) { return a.updated_at > b.updated_at; });
    if (ctx.active_rules.size() > 12) ctx.active_rules.resize(12);
    return ctx;
}

bool classify_instruction(StatedRuntime& rt, const ClassifierSettings& cs, const std::string& surface,
                          const std::string& text, const std::string& origin, const std::string& origin_id,
                          std::uint64_t repeats, const std::optional<HearingContext>& context) {
    const auto now_s = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    auto tombstone = [&] {
        auto r = rt.db->write([&](db::Connection& c) {
            return store_stated_outcome(c, {}, surface, origin, origin_id, now_s(), {}, rt.events);
        });
        if (!r) stated_instruction_log().warn("stated rules: tombstone failed: {}", r.error().message());
    };
    bool promoted = repeats >= 2;
    std::uint64_t reported_repeats = repeats;
    std::string prompt;
    if (repeats >= 2) {
        stated_instruction_log().info("stated rules: repeated instruction promoted (repeats={}) origin={}", repeats, origin);
        prompt = repeat_hearing_prompt(surface, text, repeats);
    } else if (!context) {
        prompt = classify_prompt(surface, text);
    } else {
        std::vector<std::string> earlier, rules;
        for (const auto& e : context->earlier) earlier.push_back(e.text);
        for (const auto& r : context->active_rules) rules.push_back(r.bullet);
        prompt = classify_prompt_with_history(surface, text, earlier, rules);
    }
    auto reply = classify_with_fallback(cs.provider, cs.model, cs.fallback_model, prompt);
    if (!reply) {
        if (llm::is_content_filter_error(reply.error())) {
            stated_instruction_log().warn("stated rules: classify skipped — content moderation origin={}", origin);
            tombstone();
            return false;
        }
        stated_instruction_log().warn("stated rules: classify call failed: {} origin={}", reply.error().message(), origin);
        return true;
    }
    auto parsed = parse_classify_reply(*reply);
    if (!parsed) {
        const auto strikes = rt.strikes.record(origin_id);
        if (strikes < 3) {
            stated_instruction_log().warn("stated rules: unparseable classify reply — will retry origin={} strikes={}", origin, strikes);
            return true;
        }
        stated_instruction_log().warn("stated rules: classify replies kept unparseable — origin retired origin={} strikes={}", origin,
                      strikes);
        tombstone();
        return false;
    }
    std::vector<ClassifiedRule> rules = std::move(parsed->rules);

    if (context) {
        std::vector<std::int64_t> touched;
        for (const auto& letter : parsed->restates_rule)
            if (auto i = rule_letter_index(letter); i && *i < context->active_rules.size())
                touched.push_back(context->active_rules[*i].note_id);
        if (!touched.empty()) {
            (void)rt.db->write([&](db::Connection& c) { return touch_stated_rules(c, touched, now_s()); });
            if (rt.events)
                rt.events("stated_rule_restated", {{"scope", surface == kAllSurfaces ? "all" : "this_surface"},
                                                   {"kind", "semantic"},
                                                   {"age_bucket", "n/a"}});
            stated_instruction_log().info("stated rules: instruction restates active rule(s) by meaning — touched origin={} n={}",
                          origin, touched.size());
        }
        std::vector<InstructionOccurrence> listed;
        for (const auto k : parsed->restates_prior)
            if (k >= 1 && k <= context->earlier.size())
                for (const auto& o : context->earlier[k - 1].occurrences) listed.push_back(o);
        if (!listed.empty()) {
            const auto episodes = count_episodes(context->own, listed);
            if (episodes >= 2 && rules.empty()) {
                stated_instruction_log().info("stated rules: paraphrased repeat promoted by the classifier origin={} repeats={}", origin,
                              episodes);
                auto again = classify_with_fallback(cs.provider, cs.model, cs.fallback_model,
                                                    repeat_hearing_prompt(surface, text, episodes));
                if (!again) {
                    stated_instruction_log().warn("stated rules: repeat hearing failed: {} origin={}", again.error().message(), origin);
                } else if (auto heard = parse_classified_rules(*again)) {
                    rules = std::move(*heard);
                    promoted = true;
                    reported_repeats = episodes;
                }
            }
        }
    }

    if (surface != kAllSurfaces && !is_cross_surface_instruction(text))
        for (auto& r : rules)
            if (r.scope == "all") r.scope = "this_surface";
    const bool scope_all = std::any_of(rules.begin(), rules.end(), [](const ClassifiedRule& r) { return r.scope == "all"; });

    std::vector<SupersededNote> superseded;
    if (!rules.empty()) {
        auto listed = rt.db->read([&](db::Connection& c) { return list_stated_rules_for_surface(c, surface); });
        if (!listed) {
            stated_instruction_log().warn("stated rules: conflict check failed — storing without supersession: {}",
                          listed.error().message());
        } else if (!listed->empty()) {
            std::vector<std::string> texts;
            for (const auto& n : *listed) texts.push_back(n.bullet);
            for (const auto& r : rules) texts.push_back(r.bullet);
            auto pairs = conflict_check_with_fallback(cs.provider, cs.model, cs.fallback_model, surface, texts);
            if (!pairs)
                stated_instruction_log().warn("stated rules: conflict check failed — storing without supersession: {}",
                              pairs.error().message());
            else
                superseded = select_superseded_rules(*listed, rules, *pairs);
        }
    }

    auto stored = rt.db->write([&](db::Connection& c) {
        return store_stated_outcome(c, rules, surface, origin, origin_id, now_s(), superseded, rt.events);
    });
    if (!stored) {
        stated_instruction_log().warn("stated rules: store failed: {}", stored.error().message());
        return true;
    }
    if (stored->first > 0) stated_instruction_log().info("stated rules: user preference(s) stored n={}", stored->first);
    if (promoted && rt.events)
        rt.events("style_rule_promoted", {{"repeats", std::to_string(reported_repeats)},
                                          {"scope", scope_all ? "all" : "this_surface"},
                                          {"stored", stored->first > 0 ? "true" : "false"}});
    if (stored->second > 0)
        stated_instruction_log().info("stated rules: superseded {} older rule(s) that the new rule contradicts or restates n={}",
                      stored->second, stored->second);
    return false;
}

Result<InstructionQueue> load_instruction_queue(db::Connection& c, std::int64_t now, const StatedEvents& events) {
    struct Row {
        std::string app, domain, instruction;
        std::optional<std::string> mode, succession_key;
        std::int64_t created_at;
    };
    std::vector<Row> rows;
    {
        auto st = TW_TRY(c.cached(
            "SELECT app, domain, instruction, mode, created_at, succession_key FROM inline_outputs "
            "WHERE instruction <> '' ORDER BY created_at DESC, output_id DESC LIMIT 400"));
        while (TW_TRY(st.step()))
            rows.push_back({TW_TRY(st.text(0)), TW_TRY(st.opt_text(1)).value_or(""), TW_TRY(st.text(2)),
                            TW_TRY(st.opt_text(3)), TW_TRY(st.opt_text(5)), TW_TRY(st.int64(4))});
    }
    InstructionQueue q;
    for (const auto& row : rows) {
        const std::string_view trimmed = text::trim_ws(row.instruction);
        if (trimmed.empty()) continue;
        if (row.mode != "edit" && !text::is_rule_candidate(trimmed)) continue;
        const std::string origin_id = text_origin_id(row.instruction);
        if (std::any_of(q.items.begin(), q.items.end(), [&](const auto& e) { return e.origin_id == origin_id; }))
            continue;
        auto origin = TW_TRY(find_note_by_origin(c, origin_id));
        if (origin && origin->latest_updated_at >= row.created_at) continue;
        const std::string surface = send_text::surface_key(row.app, row.domain);
        if (row.created_at < now - kSevenDays) {
            TW_TRY(store_stated_outcome(c, {}, surface, kEditInstruction, origin_id, now, {}, events));
            ++q.stale;
            continue;
        }
        auto active = TW_TRY(list_stated_rules_for_surface(c, surface));
        const StyleNote* hit = nullptr;
        bool same_origin = false;
        if (origin)
            for (const auto& n : active)
                if (std::find(origin->live_note_ids.begin(), origin->live_note_ids.end(), n.note_id) !=
                    origin->live_note_ids.end()) {
                    hit = &n;
                    same_origin = true;
                    break;
                }
        if (!hit) {
            const auto words = word_set(row.instruction);
            double best = -1;
            for (const auto& n : active) {
                if (!is_near_duplicate_rule(row.instruction, n.bullet)) continue;
                const double score = jaccard(words, word_set(n.bullet));
                if (score >= best) {
                    best = score;
                    hit = &n;
                }
            }
        }
        if (hit) {
            TW_TRY(touch_stated_rules(c, {hit->note_id}, now));
            if (!same_origin) TW_TRY(store_stated_outcome(c, {}, surface, kEditInstruction, origin_id, now, {}, events));
            const std::string bucket = age_bucket(row.created_at - hit->updated_at);
            const std::string scope = hit->surface == kAllSurfaces ? "all" : "this_surface";
            stated_instruction_log().info("stated rules: instruction restates an active rule (rule_age={}) scope={} kind={} same_origin={}",
                          bucket, scope, hit->kind, same_origin);
            if (events) events("stated_rule_restated", {{"scope", scope}, {"kind", hit->kind}, {"age_bucket", bucket}});
            ++q.restated;
            continue;
        }
        if (origin && !origin->live_note_ids.empty()) continue;
        auto earlier = TW_TRY(earlier_rows(
            c, surface, row.created_at,
            [&](const std::string& other) { return is_near_duplicate_rule(row.instruction, other); }, 50));
        std::vector<InstructionOccurrence> others;
        for (auto& e : earlier) others.push_back(std::get<1>(e));
        const std::uint64_t repeats = count_episodes({row.succession_key, row.created_at}, others);
        if (origin && repeats < 2) continue;
        q.items.push_back({surface, row.app, row.domain, row.instruction, origin_id, row.succession_key, row.created_at,
                           repeats, row.created_at < now - 300});
    }
    return q;
}

bool instruction_queue_pass(StatedRuntime& rt, const ClassifierSettings& cs, std::int64_t now) {
    // Feedback on suggested messages first: it decides what may be offered
    // again, and its failure must not hold up the instructions.
    if (auto decided = classify_pending_template_feedback(*rt.db, cs); !decided)
        stated_instruction_log().warn("template feedback classification deferred: {}", decided.error().message());
    auto loaded = rt.db->write([&](db::Connection& c) { return load_instruction_queue(c, now, rt.events); });
    if (!loaded) {
        stated_instruction_log().warn("stated rules: instruction queue read failed: {}", loaded.error().message());
        return false;
    }
    if (loaded->stale > 0)
        stated_instruction_log().info("stated rules: stale instruction(s) retired without classification stale={} max_age_days=7",
                      loaded->stale);
    if (loaded->restated > 0)
        stated_instruction_log().info("stated rules: instruction(s) restating an active rule settled without classification restated={}",
                      loaded->restated);
    const std::uint64_t queued = loaded->items.size();
    const std::uint64_t backlog = std::count_if(loaded->items.begin(), loaded->items.end(),
                                                [](const QueuedInstruction& q) { return q.is_backlog; });
    const std::uint64_t spent = rt.backlog_spent.load();
    const std::uint64_t remaining = spent >= kBacklogBudget ? 0 : kBacklogBudget - spent;
    if ((queued - backlog) + std::min(remaining, backlog) > 0)
        stated_instruction_log().info("stated rules: instruction queue pass queued={} backlog={} backlog_spent={} backlog_budget=60",
                      queued, backlog, spent);
    std::uint64_t classified = 0, deferred = 0;
    for (const auto& item : loaded->items) {
        if (classified >= kPassLimit) break;
        if (item.is_backlog && rt.backlog_spent.load() >= kBacklogBudget) {
            ++deferred;
            continue;
        }
        auto origin = rt.db->write([&](db::Connection& c) { return find_note_by_origin(c, item.origin_id); });
        if (!origin) continue;
        if (*origin && (!(*origin)->live_note_ids.empty() || (*origin)->latest_updated_at >= item.created_at)) continue;
        std::optional<HearingContext> ctx;
        if (auto h = rt.db->read([&](db::Connection& c) {
                return gather_hearing_context(c, item.app, item.domain, item.surface, item.instruction,
                                              item.succession_key, item.created_at);
            }))
            ctx = std::move(*h);
        if (classify_instruction(rt, cs, item.surface, item.instruction, std::string(kEditInstruction), item.origin_id,
                                 item.repeats, ctx))
            break;
        ++classified;
        if (item.is_backlog) ++rt.backlog_spent;
    }
    if (classified > 0) stated_instruction_log().info("stated rules: instruction queue pass done classified={}", classified);
    if (deferred > 0 && !rt.backlog_deferral_reported.exchange(true))
        stated_instruction_log().info("stated rules: backlog instruction(s) deferred to the next boot — run budget spent deferred={} "
                      "limit=60",
                      deferred);
    return classified >= kPassLimit;
}

void classify_offered_instruction(StatedRuntime& rt, const ClassifierSettings& cs, const std::string& app,
                                  const std::string& domain, const std::string& instruction) {
    const std::string origin_id = text_origin_id(instruction);
    auto seen = rt.db->write([&](db::Connection& c) { return stated_origin_exists(c, kEditInstruction, origin_id); });
    if (!seen || *seen) return;
    classify_instruction(rt, cs, send_text::surface_key(app, domain), instruction, std::string(kEditInstruction),
                         origin_id, 1, std::nullopt);
}

}  // namespace tarnwick::style
