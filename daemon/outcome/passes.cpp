#include "daemon/outcome/passes.h"

#include <algorithm>

#include "base/log.h"
#include "base/unicode.h"
#include "core/text/text.h"
#include "daemon/db/db.h"
#include "daemon/db/snapshot_reads.h"
#include "daemon/outcome/overlap.h"

namespace tarnwick::outcome {

using namespace ::tarnwick::text;

namespace {

const log::Logger& logger() {
    static const auto l = log::get("tarnwick_d::inline_outcomes");
    return l;
}

constexpr std::int64_t kMaxAge = 604800;
constexpr std::int64_t kMinAge = 180;
constexpr std::int64_t kFinalAge = 3600;
constexpr std::int64_t kBatch = 50;
constexpr std::int64_t kMaxObservations = 120;
constexpr std::int64_t kSurvivalMinAge = 2700;
constexpr std::int64_t kSurvivalFrom = 1800;
constexpr std::int64_t kSurvivalUntil = 7200;
constexpr std::int64_t kUnobservedAge = 86400;

std::string dec(std::int64_t v) { return std::to_string(v); }

void emit(const EventSink& events, std::string_view name, EventProperties props) {
    if (events) events(name, std::move(props));
}

struct VerdictCandidate {
    std::int64_t output_id = 0;
    std::string app;
    std::string output;
    std::int64_t created_at = 0;
    std::optional<std::string> arm;
    std::optional<std::string> mode;
    std::optional<std::int64_t> latency_total_ms;
    std::optional<std::int64_t> sent_at;
    std::optional<bool> length_hint_shown;
    std::string domain;
};

struct VerdictDecision {
    const VerdictCandidate* c;
    std::string verdict;
    std::optional<double> score;
};

struct Outcome {
    std::string value;
    std::optional<std::int64_t> sent_at;
};

Result<std::vector<VerdictCandidate>> select_verdict_candidates(db::Db& db, std::int64_t now) {
    return db.read([&](db::Connection& c) -> Result<std::vector<VerdictCandidate>> {
        auto st = TW_TRY(c.cached(
            "SELECT output_id, app, output, created_at, arm, mode, latency_total_ms, sent_at, length_hint_shown, "
            "COALESCE(domain, '') FROM inline_outputs WHERE checked_at IS NULL AND superseded_at IS NULL "
            "AND created_at >= ?1 AND created_at <= ?2 ORDER BY created_at ASC, output_id ASC LIMIT ?3"));
        TW_TRY(st.bind_all(now - kMaxAge, now - kMinAge, kBatch));
        std::vector<VerdictCandidate> out;
        while (TW_TRY(st.step())) {
            VerdictCandidate v;
            v.output_id = TW_TRY(st.int64(0));
            v.app = TW_TRY(st.text(1));
            v.output = TW_TRY(st.text(2));
            v.created_at = TW_TRY(st.int64(3));
            v.arm = TW_TRY(st.opt_text(4));
            v.mode = TW_TRY(st.opt_text(5));
            v.latency_total_ms = TW_TRY(st.opt_int64(6));
            v.sent_at = TW_TRY(st.opt_int64(7));
            if (auto h = TW_TRY(st.opt_int64(8))) v.length_hint_shown = *h != 0;
            v.domain = TW_TRY(st.text(9));
            out.push_back(std::move(v));
        }
        return out;
    });
}

// Judges one candidate; none when the verdict is not final yet.
Result<std::optional<VerdictDecision>> judge(db::Db& db, const VerdictCandidate& v, std::int64_t now) {
    VerdictDecision d{&v, "unseen", std::nullopt};
    if (!is_terminal_app(v.app)) {
        std::string_view domain = v.domain;
        while (domain.starts_with("www.")) domain.remove_prefix(4);
        std::optional<std::string> site;
        if (!domain.empty()) site = std::string(domain);
        auto texts = TW_TRY(db.read([&](db::Connection& c) {
            return later_observations(c, v.app, site, v.created_at, v.created_at + kFinalAge);
        }));
        if (auto s = word_overlap_score(v.output, texts)) {
            d.score = *s;
            auto max_sim = [&] {
                double m = 0.0;
                for (const auto& t : texts) {
                    m = std::max(m, text::set_similarity(v.output, t));
                    if (m >= 0.5) break;
                }
                return m;
            };
            d.verdict = std::string(verdict_for(*s, char_count(trim_ws(v.output)), max_sim));
        }
    }
    const bool final = v.sent_at.has_value() || d.verdict == "kept" || d.verdict == "edited" ||
                       now - v.created_at >= kFinalAge;
    if (!final) return std::nullopt;
    return d;
}

struct SurvivalCandidate {
    std::int64_t output_id = 0;
    std::string app;
    std::string output;
    std::int64_t created_at = 0;
    std::optional<std::string> arm;
    std::optional<std::string> mode;
};

Result<std::vector<SurvivalCandidate>> select_survival(db::Db& db, bool with_send, std::int64_t now) {
    return db.read([&](db::Connection& c) -> Result<std::vector<SurvivalCandidate>> {
        auto st = TW_TRY(
            with_send ? c.cached("SELECT output_id, app, output, created_at, arm, mode FROM inline_outputs "
                                 "WHERE verdict = 'kept' AND survival IS NULL AND checked_at IS NOT NULL "
                                 "AND sent_at IS NOT NULL ORDER BY created_at ASC, output_id ASC LIMIT ?1")
                      : c.cached("SELECT output_id, app, output, created_at, arm, mode FROM inline_outputs "
                                 "WHERE verdict = 'kept' AND survival IS NULL AND checked_at IS NOT NULL "
                                 "AND sent_at IS NULL AND created_at <= ?1 "
                                 "ORDER BY created_at ASC, output_id ASC LIMIT ?2"));
        if (with_send)
            TW_TRY(st.bind_all(kBatch));
        else
            TW_TRY(st.bind_all(now - kSurvivalMinAge, kBatch));
        std::vector<SurvivalCandidate> out;
        while (TW_TRY(st.step())) {
            SurvivalCandidate s;
            s.output_id = TW_TRY(st.int64(0));
            s.app = TW_TRY(st.text(1));
            s.output = TW_TRY(st.text(2));
            s.created_at = TW_TRY(st.int64(3));
            s.arm = TW_TRY(st.opt_text(4));
            s.mode = TW_TRY(st.opt_text(5));
            out.push_back(std::move(s));
        }
        return out;
    });
}

Result<Outcome> record_survival(db::Connection& c, std::int64_t output_id, std::string_view value, std::int64_t now) {
    auto st = TW_TRY(c.cached(
        "UPDATE inline_outputs SET survival = CASE WHEN sent_at IS NOT NULL THEN 'sent' ELSE ?1 END, "
        "survival_checked_at = ?2 WHERE output_id = ?3 RETURNING survival, sent_at"));
    TW_TRY(st.bind_all(value, now, output_id));
    Outcome o{std::string(value), std::nullopt};
    if (TW_TRY(st.step())) {
        o.value = TW_TRY(st.text(0));
        o.sent_at = TW_TRY(st.opt_int64(1));
    }
    return o;
}

void report_survival(const EventSink& events, const SurvivalCandidate& s, const Outcome& o) {
    emit(events, "inline_outcome_survival",
         {{"output_id", dec(s.output_id)},
          {"output_created_at", dec(s.created_at)},
          {"survival", o.value},
          {"verdict", "kept"},
          {"sent", o.sent_at ? "true" : "false"},
          {"mode", s.mode.value_or("untagged")},
          {"arm", s.arm.value_or("unassigned")},
          {"app", s.app}});
}

// Writes each value in one transaction and returns the stored outcomes.
Result<std::vector<Outcome>> store_survivals(db::Db& db, const std::vector<std::pair<const SurvivalCandidate*, std::string>>& rows,
                                             std::int64_t now) {
    return db.write([&](db::Connection& c) -> Result<std::vector<Outcome>> {
        auto tx = TW_TRY(db::Transaction::begin(c));
        std::vector<Outcome> out;
        for (const auto& [s, value] : rows) out.push_back(TW_TRY(record_survival(c, s->output_id, value, now)));
        TW_TRY(tx.commit());
        return out;
    });
}

}  // namespace

std::string url_host(std::string_view url) {
    std::string_view s = trim_ws(url);
    if (auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
    if (auto p = s.find_first_of("/?#"); p != std::string_view::npos) s = s.substr(0, p);
    if (s.starts_with("www.") && s.size() >= 4) s.remove_prefix(4);
    return std::string(trim_ws(s));
}

Result<std::vector<std::string>> later_observations(db::Connection& c, std::string_view app,
                                                    const std::optional<std::string>& site, std::int64_t after,
                                                    std::int64_t until) {
    std::vector<std::string> out;
    if (!site) {
        return db::contents_seen_in_app(c, app, after, until, kMaxObservations);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;
    for (auto& s : TW_TRY(db::sightings_in_app(c, app, after, until))) rows.emplace_back(std::move(s.snapshot_id), std::move(s.url));
    auto has_url = [](const std::optional<std::string>& u) { return u && !trim_ws(*u).empty(); };
    const bool any_url = std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return has_url(r.second); });
    std::int64_t taken = 0;
    for (const auto& [id, url] : rows) {
        if (any_url && !(has_url(url) && iequals_ascii(url_host(trim_ws(*url)), *site))) continue;
        if (taken++ >= kMaxObservations) break;
        if (auto content = TW_TRY(db::snapshot_content(c, id))) out.push_back(std::move(*content));
    }
    return out;
}

std::string_view verdict_for(double s, std::size_t trimmed_chars, const std::function<double()>& max_sim) {
    if (s < 0.3) return "reverted";
    if (trimmed_chars < kShortOutputChars) return s >= 0.8 ? "kept" : "edited";
    const double m = max_sim();
    if (s >= 0.8 && m >= 0.5) return "kept";
    if (m >= 0.3) return "edited";
    return "reverted";
}

std::string_view score_bucket(std::optional<double> score) {
    if (!score) return "none";
    if (*score >= 0.95) return "verbatim";
    if (*score >= 0.7) return "light-edit";
    if (*score >= 0.4) return "heavy-edit";
    return "rewritten";
}

std::string_view output_chars_bucket(std::size_t chars) {
    if (chars < 80) return "<80";
    if (chars < 200) return "80-199";
    if (chars < 500) return "200-499";
    return "500+";
}

std::string_view latency_bucket(std::optional<std::int64_t> ms) {
    if (!ms) return "none";
    if (*ms < 30000) return "<30s";
    if (*ms < 120000) return "30s-2m";
    if (*ms < 600000) return "2m-10m";
    return "10m+";
}

Result<std::size_t> verdict_pass(db::Db& db, std::int64_t now, const EventSink& events) {
    const auto candidates = TW_TRY(select_verdict_candidates(db, now));
    if (candidates.empty()) return std::size_t{0};
    std::vector<VerdictDecision> decisions;
    for (const auto& v : candidates)
        if (auto d = TW_TRY(judge(db, v, now))) decisions.push_back(std::move(*d));

    auto outcomes = TW_TRY(db.write([&](db::Connection& c) -> Result<std::vector<Outcome>> {
        auto tx = TW_TRY(db::Transaction::begin(c));
        std::vector<Outcome> out;
        for (const auto& d : decisions) {
            Outcome o{d.verdict, std::nullopt};
            {
                auto st = TW_TRY(c.cached(
                    "UPDATE inline_outputs SET verdict = CASE WHEN ?1 = 'reverted' AND sent_at IS NOT NULL "
                    "THEN 'kept' ELSE ?1 END, verdict_score = ?2, checked_at = ?3, verdict_v = ?4 "
                    "WHERE output_id = ?5 RETURNING verdict, sent_at"));
                TW_TRY(st.bind_all(d.verdict, d.score, now, kVerdictVersion, d.c->output_id));
                if (TW_TRY(st.step())) {
                    o.value = TW_TRY(st.text(0));
                    o.sent_at = TW_TRY(st.opt_int64(1));
                }
            }
            if (o.value == "kept") {
                auto st = TW_TRY(c.cached(
                    "UPDATE style_notes SET confirmations = confirmations + 1, "
                    "last_confirmed_at = MAX(COALESCE(last_confirmed_at, 0), ?1) "
                    "WHERE note_id IN (SELECT note_id FROM inline_impressions WHERE output_id = ?2)"));
                TW_TRY(st.bind_all(now, d.c->output_id));
                TW_TRY(st.run());
            } else if (o.value == "reverted") {
                auto st = TW_TRY(c.cached(
                    "UPDATE style_notes SET rejections = rejections + 1 "
                    "WHERE note_id IN (SELECT note_id FROM inline_impressions WHERE output_id = ?1)"));
                TW_TRY(st.bind_all(d.c->output_id));
                TW_TRY(st.run());
            }
            out.push_back(std::move(o));
        }
        TW_TRY(tx.commit());
        return out;
    }));

    for (std::size_t i = 0; i < decisions.size(); ++i) {
        const auto& d = decisions[i];
        const auto& o = outcomes[i];
        const VerdictCandidate& v = *d.c;
        logger().debug("inline outcomes: verdict output_id={} app={} verdict={} score={} sent={}", v.output_id, v.app,
                       o.value, d.score.value_or(-1.0), o.sent_at.has_value());
        emit(events, "inline_outcome",
             {{"output_id", dec(v.output_id)},
              {"output_created_at", dec(v.created_at)},
              {"verdict", o.value},
              {"sent", o.sent_at ? "true" : "false"},
              {"length_hint_shown", v.length_hint_shown ? (*v.length_hint_shown ? "true" : "false") : "none"},
              {"mode", v.mode.value_or("untagged")},
              {"arm", v.arm.value_or("unassigned")},
              {"app", v.app},
              {"score_bucket", std::string(score_bucket(d.score))},
              {"output_chars", std::string(output_chars_bucket(char_count(v.output)))},
              {"latency", std::string(latency_bucket(v.latency_total_ms))}});
    }
    return outcomes.size();
}

Result<std::size_t> survival_pass(db::Db& db, std::int64_t now, const EventSink& events) {
    std::size_t settled = 0;
    // Phase A: a paired send settles the output whatever its age.
    const auto sent = TW_TRY(select_survival(db, true, now));
    if (!sent.empty()) {
        std::vector<std::pair<const SurvivalCandidate*, std::string>> rows;
        for (const auto& s : sent) rows.emplace_back(&s, "sent");
        const auto outcomes = TW_TRY(store_survivals(db, rows, now));
        for (std::size_t i = 0; i < sent.size(); ++i) {
            logger().debug("inline outcomes: survival settled by a paired send output_id={} app={} survival={}",
                           sent[i].output_id, sent[i].app, outcomes[i].value);
            report_survival(events, sent[i], outcomes[i]);
        }
        settled += sent.size();
    }
    // Phase B: how much of the kept text the application still showed.
    const auto kept = TW_TRY(select_survival(db, false, now));
    std::vector<std::pair<const SurvivalCandidate*, std::string>> rows;
    std::vector<std::size_t> frames;
    for (const auto& s : kept) {
        auto texts = TW_TRY(db.read([&](db::Connection& c) {
            return later_observations(c, s.app, std::nullopt, s.created_at + kSurvivalFrom,
                                      s.created_at + kSurvivalUntil);
        }));
        std::string value;
        if (auto score = word_overlap_score(s.output, texts))
            value = *score >= 0.8 ? "survived" : *score < 0.5 ? "gone" : "trimmed";
        else if (now - s.created_at > kUnobservedAge)
            value = "unobserved";
        else
            continue;
        rows.emplace_back(&s, std::move(value));
        frames.push_back(texts.size());
    }
    if (rows.empty()) return settled;
    const auto outcomes = TW_TRY(store_survivals(db, rows, now));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        logger().debug("inline outcomes: survival output_id={} app={} frames={} survival={}", rows[i].first->output_id,
                       rows[i].first->app, frames[i], outcomes[i].value);
        report_survival(events, *rows[i].first, outcomes[i]);
    }
    return settled + rows.size();
}

Result<std::optional<std::pair<std::int64_t, std::int64_t>>> verdict_retro_repair(db::Db& db, std::int64_t now) {
    const bool applied = TW_TRY(db.read([&](db::Connection& c) -> Result<bool> {
        auto st = TW_TRY(c.cached("SELECT EXISTS(SELECT 1 FROM meta WHERE key = ?1)"));
        TW_TRY(st.bind_all(kRepairMarker));
        TW_TRY(st.step());
        return TW_TRY(st.int64(0)) != 0;
    }));
    if (applied) return std::nullopt;
    return db.write([&](db::Connection& c) -> Result<std::optional<std::pair<std::int64_t, std::int64_t>>> {
        auto tx = TW_TRY(db::Transaction::begin(c));
        auto up = TW_TRY(c.prepare("UPDATE inline_outputs SET verdict = 'kept' WHERE verdict = 'reverted' AND sent_at IS NOT NULL"));
        const std::int64_t sent_to_kept = TW_TRY(up.run());
        std::vector<std::pair<std::int64_t, std::string>> reverted;
        {
            auto st = TW_TRY(c.prepare("SELECT output_id, app FROM inline_outputs WHERE verdict = 'reverted'"));
            while (TW_TRY(st.step())) reverted.emplace_back(TW_TRY(st.int64(0)), TW_TRY(st.text(1)));
        }
        std::int64_t terminal_to_unseen = 0;
        for (const auto& [id, app] : reverted) {
            if (!is_terminal_app(app)) continue;
            auto st = TW_TRY(c.cached(
                "UPDATE inline_outputs SET verdict = 'unseen', verdict_score = NULL WHERE output_id = ?1 AND verdict = 'reverted'"));
            TW_TRY(st.bind_all(id));
            if (TW_TRY(st.run()) > 0) ++terminal_to_unseen;
        }
        auto mark = TW_TRY(c.prepare(
            "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
        TW_TRY(mark.bind_all(kRepairMarker, std::to_string(now)));
        TW_TRY(mark.run());
        TW_TRY(tx.commit());
        return std::make_pair(sent_to_kept, terminal_to_unseen);
    });
}

PassResult run_pass(db::Db& db, std::int64_t now, const EventSink& events, const DecaySweep& sweep) {
    PassResult r{verdict_pass(db, now, events), survival_pass(db, now, events)};
    if (sweep) sweep(now);
    return r;
}

}  // namespace tarnwick::outcome
