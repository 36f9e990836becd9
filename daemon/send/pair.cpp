#include "daemon/send/pair.h"

#include <chrono>

#include "base/log.h"
#include "base/unicode.h"
#include "core/text/send_diff.h"
#include "core/text/send_text.h"
#include "daemon/db/db.h"
#include "daemon/db/snapshot_reads.h"

namespace tarnwick::send {

using namespace ::tarnwick::text;

namespace {

const log::Logger& pair_log() {
    static const auto l = log::get("tarnwick_d::send_commit");
    return l;
}

constexpr std::int64_t kLookBack = 86400;
constexpr std::int64_t kBatch = 40;
constexpr std::int64_t kPairWindow = 1800;
constexpr std::int64_t kReplacementWindow = 600;
constexpr std::size_t kMinReplacementChars = 30;
constexpr double kMinSimilarity = 0.5;
constexpr std::int64_t kHeadCap = 4000;
constexpr std::int64_t kUnpairedAge = 87300;

void emit(const EventSink& events, std::string_view name, EventProperties props) {
    if (events) events(name, std::move(props));
}

Result<PendingDelivery> read_delivery(const db::Statement& st) {
    PendingDelivery d;
    d.output_id = TW_TRY(st.int64(0));
    d.app = TW_TRY(st.text(1));
    d.domain = TW_TRY(st.text(2));
    d.output = TW_TRY(st.text(3));
    d.created_at = TW_TRY(st.int64(4));
    d.arm = TW_TRY(st.opt_text(5));
    d.mode = TW_TRY(st.opt_text(6));
    d.superseded_at = TW_TRY(st.opt_int64(7));
    d.verdict = TW_TRY(st.opt_text(8));
    return d;
}

double overlap_of(std::string_view output, const std::string& text) {
    const std::string one[] = {text};
    return send_text::word_overlap_score(output, one).value_or(0.0);
}

std::int64_t head_budget(const send_text::Head& h) {
    if (!h.label) return kHeadCap;
    return std::max<std::int64_t>(0, kHeadCap - static_cast<std::int64_t>(char_count(*h.label) + 3));
}

std::string strip_www_lower(std::string_view s) {
    s = trim_ws(s);
    while (s.starts_with("www.")) s.remove_prefix(4);
    return to_lower_ascii(s);
}

// The host of a send's snapshot address, as the replacement test compares it.
std::string send_host_of(std::string_view url) {
    std::string_view s = url;
    if (auto p = s.find("://"); p != std::string_view::npos) {
        s.remove_prefix(p + 3);
        if (auto q = s.find("://"); q != std::string_view::npos) s = s.substr(0, q);
    }
    if (auto p = s.find_first_of("/?#"); p != std::string_view::npos) s = s.substr(0, p);
    s = trim_ws(s);
    if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
    s = s.substr(0, s.find(':'));
    return strip_www_lower(s);
}

Result<std::optional<SendMatch>> find_replacement(db::Db& db, const PendingDelivery& d, std::int64_t window_end) {
    const auto events = TW_TRY(db.read([&](db::Connection& c) {
        return list_send_events(c, d.app, d.created_at, std::min(window_end, d.created_at + kReplacementWindow), kBatch);
    }));
    for (const auto& e : events) {
        if (e.kind != "send_commit") continue;
        if (TW_TRY(db.read([&](db::Connection& c) { return send_already_taken(c, d.app, e.ts, std::nullopt); })))
            continue;
        std::optional<std::string> host;
        if (e.snapshot_id) {
            auto url = TW_TRY(db.read([&](db::Connection& c) -> Result<std::optional<std::string>> {
                auto place = TW_TRY(db::snapshot_place(c, *e.snapshot_id));
                return place ? place->url : std::nullopt;
            }));
            if (url) host = send_host_of(*url);
        }
        const std::string delivery_host = strip_www_lower(d.domain);
        const bool undetermined_fails = !host && !trim_ws(d.domain).empty();
        const bool differs = host && !host->empty() && *host != delivery_host;
        if (undetermined_fails || differs) {
            pair_log().debug("send_commit: replacement candidate is from another host — skipped output_id={} "
                           "delivery_host={} send_host={}",
                           d.output_id, d.domain, host.value_or(""));
            continue;
        }
        std::string candidate;
        if (auto stored = TW_TRY(db.read([&](db::Connection& c) { return load_send_text(c, e.event_id); }))) {
            candidate = *stored;
        } else {
            if (send_text::is_capture_truncated(e.delta_head, e.added_chars)) continue;
            candidate = std::string(trim_ws(send_text::split_head(e.delta_head).text));
        }
        if (char_count(candidate) < kMinReplacementChars) continue;
        if (send_text::is_unrelated_send(d.output, candidate)) continue;
        SendMatch m;
        m.similarity = overlap_of(d.output, candidate);
        m.text = std::move(candidate);
        m.sent_at = e.ts;
        m.source = e.kind + ":replaced";
        return std::optional<SendMatch>(std::move(m));
    }
    return std::optional<SendMatch>();
}

}  // namespace

std::string_view fidelity_bucket(double s) {
    if (s >= 0.95) return "verbatim";
    if (s >= 0.7) return "light-edit";
    if (s >= 0.4) return "heavy-edit";
    return "rewritten";
}

std::string_view secs_to_send_bucket(std::int64_t secs) {
    if (secs < 30) return "<30s";
    if (secs < 120) return "30s-2m";
    if (secs < 600) return "2m-10m";
    return "10m+";
}

Result<std::vector<EventRow>> list_send_events(db::Connection& c, std::string_view app, std::int64_t from,
                                               std::int64_t to, std::int64_t limit) {
    auto st = TW_TRY(c.cached(
        "SELECT event_id, ts, kind, app, window_title, snapshot_id, added_chars, removed_chars, delta_head FROM events "
        "WHERE kind IN ('send_commit', 'send_probable') AND app = ?1 AND ts >= ?2 AND ts <= ?3 "
        "ORDER BY ts ASC, event_id ASC LIMIT ?4"));
    TW_TRY(st.bind_all(app, from, to, limit));
    std::vector<EventRow> out;
    while (TW_TRY(st.step())) {
        EventRow e;
        e.event_id = TW_TRY(st.int64(0));
        e.ts = TW_TRY(st.int64(1));
        e.kind = TW_TRY(st.text(2));
        e.app = TW_TRY(st.text(3));
        e.window_title = TW_TRY(st.text(4));
        e.snapshot_id = TW_TRY(st.opt_text(5));
        e.added_chars = TW_TRY(st.int64(6));
        e.removed_chars = TW_TRY(st.int64(7));
        e.delta_head = TW_TRY(st.text(8));
        out.push_back(std::move(e));
    }
    return out;
}

Result<bool> send_already_taken(db::Connection& c, std::string_view app, std::int64_t sent_at,
                                std::optional<std::int64_t> except_output) {
    auto st = TW_TRY(c.prepare(
        "SELECT COUNT(*) FROM inline_outputs WHERE app = ?1 AND sent_at = ?2 AND output_id != COALESCE(?3, -1)"));
    TW_TRY(st.bind_all(to_lower(strip_bidi_marks(app)), sent_at, except_output));
    TW_TRY(st.step());
    return TW_TRY(st.int64(0)) > 0;
}

Result<std::optional<std::string>> load_send_text(db::Connection& c, std::int64_t event_id) {
    auto st = c.cached("SELECT send_text FROM events WHERE event_id=?1");
    if (!st) {
        if (st.error().message().find("no such column") != std::string::npos) return std::optional<std::string>();
        return std::unexpected(st.error());
    }
    TW_TRY(st->bind_all(event_id));
    if (!TW_TRY(st->step())) return std::optional<std::string>();
    return TW_TRY(st->opt_text(0));
}

Result<std::optional<SendMatch>> find_send_for_delivery(db::Db& db, const PendingDelivery& d, std::int64_t window_end) {
    const auto events =
        TW_TRY(db.read([&](db::Connection& c) { return list_send_events(c, d.app, d.created_at, window_end, kBatch); }));
    std::optional<SendMatch> best;
    for (const auto& e : events) {
        if (TW_TRY(db.read([&](db::Connection& c) { return send_already_taken(c, d.app, e.ts, d.output_id); })))
            continue;
        const auto head = send_text::split_head(e.delta_head);
        std::string source = e.kind + ":" + head.label.value_or("untagged");
        std::optional<std::string> snapshot_text;
        if (e.snapshot_id)
            snapshot_text = TW_TRY(db.read([&](db::Connection& c) { return db::snapshot_text(c, *e.snapshot_id); }));
        const auto stored = TW_TRY(db.read([&](db::Connection& c) { return load_send_text(c, e.event_id); }));
        std::vector<std::string> candidates;
        if (stored) {
            if (stored->empty()) continue;
            candidates.push_back(*stored);
            source += ":whole";
        } else {
            candidates = send_text::sent_text_candidates(head.text, snapshot_text, d.output);
        }
        const std::string head_trimmed(trim_ws(head.text));
        const bool over_budget = e.added_chars > head_budget(head);
        for (auto& cand : candidates) {
            const double sim = overlap_of(d.output, cand);
            if (sim < kMinSimilarity) continue;
            if (!send_text::greeting_matches(d.output, cand)) {
                pair_log().debug("send_commit: send greets someone else — not this delivery's send output_id={}",
                               d.output_id);
                continue;
            }
            const bool tainted = send_text::is_not_send_of_output(d.output, cand) ||
                                 (cand == head_trimmed && send_text::is_capture_truncated(e.delta_head, e.added_chars));
            SendMatch m{cand, source, e.ts, sim, tainted};
            if (!best) {
                best = std::move(m);
                continue;
            }
            if (best->tainted != m.tainted) {
                if (best->tainted) best = std::move(m);
                continue;
            }
            if (best->similarity != m.similarity) {
                if (m.similarity > best->similarity) best = std::move(m);
                continue;
            }
            const std::size_t mine = char_count(m.text), theirs = char_count(best->text);
            if (over_budget ? mine > theirs : mine < theirs) best = std::move(m);
        }
    }
    return best;
}

Result<std::size_t> pair_deliveries_with_sends(db::Db& db, std::int64_t now, const EventSink& events) {
    auto pending = TW_TRY(db.read([&](db::Connection& c) -> Result<std::vector<PendingDelivery>> {
        auto st = TW_TRY(c.cached(
            "SELECT output_id, app, COALESCE(domain, ''), output, created_at, arm, mode, superseded_at, verdict "
            "FROM inline_outputs WHERE sent_at IS NULL AND created_at >= ?1 AND created_at <= ?2 "
            "ORDER BY created_at DESC, output_id DESC LIMIT ?3"));
        TW_TRY(st.bind_all(now - kLookBack, now, kBatch));
        std::vector<PendingDelivery> out;
        while (TW_TRY(st.step())) out.push_back(TW_TRY(read_delivery(st)));
        return out;
    }));
    std::reverse(pending.begin(), pending.end());
    std::size_t paired = 0;
    for (const auto& d : pending) {
        std::int64_t window_end = d.created_at + kPairWindow;
        if (d.superseded_at && *d.superseded_at < window_end) window_end = *d.superseded_at;
        auto found = TW_TRY(find_send_for_delivery(db, d, window_end));
        bool replacement = false;
        if (!found && d.verdict == std::optional<std::string>("reverted")) {
            found = TW_TRY(find_replacement(db, d, window_end));
            replacement = found.has_value();
        }
        if (!found) continue;
        SendMatch& m = *found;
        std::string stored_text = m.text;
        std::string stored_source = m.source;
        if (!replacement && !m.tainted && !m.source.ends_with(":whole")) {
            if (auto tag = send_text::is_truncated_preview_of(d.output, m.text)) {
                stored_source += ":" + std::string(*tag);
                stored_text = d.output;
            }
        }
        const std::string grade =
            replacement ? "replaced" : std::string(send_diff::to_string(send_diff::classify(d.output, stored_text)));
        const std::string diff = grade == "edited" && !m.tainted
                                     ? send_diff::diff_json(send_diff::diff_hunks(d.output, stored_text))
                                     : std::string();
        TW_TRY(db.write([&](db::Connection& c) -> Result<void> {
            auto up = TW_TRY(c.cached(
                "UPDATE inline_outputs SET sent_text = ?1, sent_at = ?2, sent_similarity = ?3, sent_source = ?4 "
                "WHERE output_id = ?5"));
            TW_TRY(up.bind_all(stored_text, m.sent_at, m.similarity, stored_source, d.output_id));
            TW_TRY(up.run());
            if (m.tainted) {
                auto q = TW_TRY(c.cached("UPDATE inline_outputs SET mined_at = ?1 WHERE output_id = ?2"));
                TW_TRY(q.bind_all(now, d.output_id));
                TW_TRY(q.run());
                pair_log().debug("tainted send text paired; quarantined from the style learner output_id={} app={}",
                               d.output_id, d.app);
            } else {
                auto g = TW_TRY(c.cached("UPDATE inline_outputs SET send_grade = ?1, sent_diff = ?2 WHERE output_id = ?3"));
                TW_TRY(g.bind_all(grade, diff, d.output_id));
                TW_TRY(g.run());
            }
            return {};
        }));
        if (!replacement) {
            const std::int64_t changed = TW_TRY(db.write([&](db::Connection& c) -> Result<std::int64_t> {
                auto st = TW_TRY(c.cached(
                    "UPDATE inline_outputs SET verdict = 'kept' WHERE output_id = ?1 AND verdict = 'reverted' "
                    "AND sent_at IS NOT NULL"));
                TW_TRY(st.bind_all(d.output_id));
                return st.run();
            }));
            if (changed > 0) {
                const std::int64_t wall = std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count();
                auto conf = db.write([&](db::Connection& c) -> Result<void> {
                    auto st = TW_TRY(c.cached(
                        "UPDATE style_notes SET confirmations = confirmations + 1, "
                        "last_confirmed_at = MAX(COALESCE(last_confirmed_at, 0), ?1) "
                        "WHERE note_id IN (SELECT note_id FROM inline_impressions WHERE output_id = ?2)"));
                    TW_TRY(st.bind_all(wall, d.output_id));
                    TW_TRY(st.run());
                    return {};
                });
                if (!conf) pair_log().warn("impression ledger: late-pair confirmation failed: {}", conf.error().message());
                emit(events, "inline_outcome_corrected",
                     {{"output_id", std::to_string(d.output_id)},
                      {"output_created_at", std::to_string(d.created_at)},
                      {"prior_verdict", "reverted"},
                      {"verdict", "kept"},
                      {"reason", "late_send_pair"},
                      {"mode", d.mode.value_or("untagged")},
                      {"arm", d.arm.value_or("unassigned")},
                      {"app", d.app}});
                pair_log().debug("late send pair upgraded a 'reverted' verdict to 'kept' output_id={}", d.output_id);
            }
        }
        emit(events, "inline_send_pair",
             {{"output_id", std::to_string(d.output_id)},
              {"output_created_at", std::to_string(d.created_at)},
              {"fidelity", std::string(fidelity_bucket(m.similarity))},
              {"secs_to_send", std::string(secs_to_send_bucket(m.sent_at - d.created_at))},
              {"mode", d.mode.value_or("untagged")},
              {"arm", d.arm.value_or("unassigned")},
              {"app", d.app},
              {"source", stored_source},
              {"tainted", m.tainted ? "true" : "false"},
              {"grade", grade}});
        pair_log().debug("delivery paired with a send output_id={} app={} similarity={} grade={} source={} tainted={}",
                       d.output_id, d.app, m.similarity, grade, stored_source, m.tainted);
        ++paired;
    }
    return paired;
}

Result<std::size_t> resolve_unpaired_deliveries(db::Db& db, std::int64_t now) {
    const auto rows = TW_TRY(db.read([&](db::Connection& c) -> Result<std::vector<PendingDelivery>> {
        auto st = TW_TRY(c.cached(
            "SELECT output_id, app, COALESCE(domain, ''), output, created_at, arm, mode, superseded_at, verdict "
            "FROM inline_outputs WHERE sent_at IS NULL AND unpaired_checked_at IS NULL AND created_at <= ?1 "
            "ORDER BY created_at ASC, output_id ASC LIMIT ?2"));
        TW_TRY(st.bind_all(now - kUnpairedAge, kBatch));
        std::vector<PendingDelivery> out;
        while (TW_TRY(st.step())) out.push_back(TW_TRY(read_delivery(st)));
        return out;
    }));
    if (rows.empty()) return std::size_t{0};
    TW_TRY(db.write([&](db::Connection& c) -> Result<void> {
        auto tx = TW_TRY(db::Transaction::begin(c));
        for (const auto& d : rows) {
            auto st = TW_TRY(c.cached("UPDATE inline_outputs SET unpaired_checked_at = ?1 WHERE output_id = ?2"));
            TW_TRY(st.bind_all(now, d.output_id));
            TW_TRY(st.run());
        }
        return tx.commit();
    }));
    for (const auto& d : rows)
        pair_log().debug("delivery resolved unpaired on a send-detection-blind surface (not reported) output_id={} app={}",
                       d.output_id, d.app);
    return rows.size();
}

}  // namespace tarnwick::send
