#include "daemon/send/boot_passes.h"

#include <optional>
#include <vector>

#include "base/log.h"
#include "core/text/send_diff.h"
#include "core/text/send_text.h"
#include "daemon/db/db.h"
#include "daemon/db/recipients.h"
#include "daemon/send/pair.h"

namespace tarnwick::send {

namespace {

const log::Logger& logger() {
    static const auto l = log::get("tarnwick_d::send_commit");
    return l;
}

constexpr std::int64_t kThirtyDays = 2'592'000;
constexpr std::int64_t kRematchLimit = 2000;
constexpr std::int64_t kBackfillLimit = 2000;
constexpr std::int64_t kWindowSecs = 1800;

struct SentPair {
    std::int64_t output_id = 0;
    std::string output, sent_text, sent_source, app;
    std::int64_t sent_at = 0;
};

Result<SentPair> read_sent_pair(db::Statement& st) {
    return SentPair{TW_TRY(st.int64(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2)),
                    TW_TRY(st.text(3)),  TW_TRY(st.text(4)), TW_TRY(st.int64(5))};
}

struct Grade {
    std::string grade;
    std::string diff;
};

// A source ending ":replaced" means the user wrote their own text in place
// of the output; otherwise the texts decide.
Grade grade_pair(std::string_view output, std::string_view text, std::string_view source) {
    if (source.ends_with(":replaced")) return {"replaced", ""};
    const auto m = send_diff::classify(output, text);
    if (m == send_diff::SendMatch::Edited) return {"edited", send_diff::diff_json(send_diff::diff_hunks(output, text))};
    return {std::string(send_diff::to_string(m)), ""};
}

Result<void> store_grade(db::Connection& c, std::int64_t id, const Grade& g) {
    auto st = TW_TRY(c.cached("UPDATE inline_outputs SET send_grade = ?1, sent_diff = ?2 WHERE output_id = ?3"));
    TW_TRY(st.bind_all(g.grade, g.diff, id));
    TW_TRY(st.run());
    return {};
}

Result<void> clear_grade(db::Connection& c, std::int64_t id) {
    auto st = TW_TRY(c.cached("UPDATE inline_outputs SET send_grade = NULL, sent_diff = NULL WHERE output_id = ?1"));
    TW_TRY(st.bind_all(id));
    TW_TRY(st.run());
    return {};
}

Result<void> set_sent_text(db::Connection& c, std::int64_t id, std::string_view text) {
    auto st = TW_TRY(c.cached("UPDATE inline_outputs SET sent_text = ?2 WHERE output_id = ?1"));
    TW_TRY(st.bind_all(id, std::string(text)));
    TW_TRY(st.run());
    return {};
}

Result<bool> meta_exists(db::Db& db, std::string_view key) {
    return db.read([&](db::Connection& c) -> Result<bool> {
        auto st = TW_TRY(c.cached("SELECT EXISTS(SELECT 1 FROM meta WHERE key = ?1)"));
        TW_TRY(st.bind_all(std::string(key)));
        if (!TW_TRY(st.step())) return false;
        return TW_TRY(st.int64(0)) != 0;
    });
}

Result<void> mark(db::Connection& c, std::string_view key, std::int64_t now) {
    auto st = TW_TRY(c.cached(
        "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    TW_TRY(st.bind_all(std::string(key), std::to_string(now)));
    TW_TRY(st.run());
    return {};
}

std::string strip_suffixes(std::string source, std::string_view suffix) {
    while (source.ends_with(suffix)) source.resize(source.size() - suffix.size());
    return source;
}

// Re-grades every pair sent since `since`, inside the caller's transaction.
Result<std::size_t> regrade(db::Connection& c, std::int64_t since) {
    std::vector<SentPair> pairs;
    {
        auto st = TW_TRY(c.prepare(
            "SELECT output_id, output, sent_text, COALESCE(sent_source, ''), app, sent_at FROM inline_outputs "
            "WHERE sent_at IS NOT NULL AND sent_text IS NOT NULL AND sent_text != '' AND sent_at >= ?1"));
        TW_TRY(st.bind_all(since));
        while (TW_TRY(st.step())) pairs.push_back(TW_TRY(read_sent_pair(st)));
    }
    std::size_t regraded = 0;
    for (const auto& p : pairs) {
        std::string text = p.sent_text;
        if (TW_TRY(db::load_send_events_at(c, p.app, p.sent_at, text))) {
            TW_TRY(clear_grade(c, p.output_id));
            continue;
        }
        if (auto y = send_text::strip_you_prefix_and_trailing_fragment(text); !y.empty() && y != text) {
            TW_TRY(set_sent_text(c, p.output_id, y));
            text = std::move(y);
        }
        const bool replaced = p.sent_source.ends_with(":replaced");
        if (send_text::is_not_send_of_output(p.output, text) ||
            (replaced && send_text::is_unrelated_send(p.output, text))) {
            TW_TRY(clear_grade(c, p.output_id));
            continue;
        }
        if (!replaced && !p.sent_source.ends_with(":whole")) {
            if (auto tag = send_text::is_truncated_preview_of(p.output, text)) {
                const std::string source =
                    strip_suffixes(strip_suffixes(p.sent_source, ":preview"), ":flat") + ":" + std::string(*tag);
                auto st = TW_TRY(c.cached("UPDATE inline_outputs SET sent_text = ?2, sent_source = ?3 WHERE output_id = ?1"));
                TW_TRY(st.bind_all(p.output_id, p.output, source));
                TW_TRY(st.run());
                TW_TRY(store_grade(c, p.output_id, {"verbatim", ""}));
                ++regraded;
                continue;
            }
        }
        TW_TRY(store_grade(c, p.output_id, grade_pair(p.output, text, p.sent_source)));
        ++regraded;
    }
    return regraded;
}

}  // namespace

Result<RepairCounts> repair_tainted_send_pairs(db::Db& db, std::int64_t now) {
    RepairCounts counts;
    if (TW_TRY(meta_exists(db, kRepairKey))) return counts;
    const std::int64_t since = now - kThirtyDays;
    struct Row {
        PendingDelivery d;
        std::string sent_text;
    };
    std::vector<Row> rows;
    TW_TRY(db.read([&](db::Connection& c) -> Result<void> {
        auto st = TW_TRY(c.prepare(
            "SELECT output_id, app, COALESCE(domain, ''), output, created_at, arm, mode, superseded_at, sent_text, "
            "verdict FROM inline_outputs WHERE sent_at IS NOT NULL AND sent_at >= ?1 AND sent_text IS NOT NULL AND "
            "sent_text != '' ORDER BY sent_at ASC, output_id ASC LIMIT ?2"));
        TW_TRY(st.bind_all(since, kRematchLimit));
        while (TW_TRY(st.step())) {
            Row r;
            r.d.output_id = TW_TRY(st.int64(0));
            r.d.app = TW_TRY(st.text(1));
            r.d.domain = TW_TRY(st.text(2));
            r.d.output = TW_TRY(st.text(3));
            r.d.created_at = TW_TRY(st.int64(4));
            r.d.arm = TW_TRY(st.opt_text(5));
            r.d.mode = TW_TRY(st.opt_text(6));
            r.d.superseded_at = TW_TRY(st.opt_int64(7));
            r.sent_text = TW_TRY(st.text(8));
            r.d.verdict = TW_TRY(st.opt_text(9));
            rows.push_back(std::move(r));
        }
        return {};
    }));

    std::vector<std::pair<std::int64_t, SendMatch>> repaired;
    std::vector<std::pair<std::int64_t, std::string>> scrubbed;
    for (const auto& r : rows) {
        if (!send_text::is_not_send_of_output(r.d.output, r.sent_text)) continue;
        std::int64_t window_end = r.d.created_at + kWindowSecs;
        if (r.d.superseded_at) window_end = std::min(window_end, *r.d.superseded_at);
        auto match = TW_TRY(find_send_for_delivery(db, r.d, window_end));
        if (match && !match->tainted) {
            repaired.emplace_back(r.d.output_id, std::move(*match));
            continue;
        }
        std::string x = send_text::clean_captured_message(r.sent_text);
        if (!x.empty() && x != r.sent_text && !send_text::is_not_send_of_output(r.d.output, x)) {
            scrubbed.emplace_back(r.d.output_id, std::move(x));
            continue;
        }
        ++counts.still_tainted;
    }

    TW_TRY(db.write([&](db::Connection& c) -> Result<void> {
        auto tx = TW_TRY(db::Transaction::begin(c));
        for (const auto& [id, m] : repaired) {
            auto st = TW_TRY(c.cached(
                "UPDATE inline_outputs SET sent_text = ?1, sent_at = ?2, sent_similarity = ?3, sent_source = ?4 "
                "WHERE output_id = ?5"));
            TW_TRY(st.bind_all(m.text, m.sent_at, m.similarity, m.source, id));
            TW_TRY(st.run());
        }
        for (const auto& [id, text] : scrubbed) TW_TRY(set_sent_text(c, id, text));
        counts.regraded = TW_TRY(regrade(c, since));
        TW_TRY(mark(c, kRepairKey, now));
        return tx.commit();
    }));
    counts.repaired = repaired.size();
    counts.scrubbed = scrubbed.size();
    logger().info(
        "send_commit: tainted send pairs re-derived under the current candidate policy repaired={} scrubbed={} "
        "still_tainted={} no_evidence={} regraded={}",
        counts.repaired, counts.scrubbed, counts.still_tainted, counts.still_tainted, counts.regraded);
    return counts;
}

Result<std::size_t> quarantine_tainted_sends(db::Db& db, std::int64_t now) {
    return db.write([&](db::Connection& c) -> Result<std::size_t> {
        struct Row {
            std::int64_t id;
            std::string output, sent_text, app;
            std::optional<std::int64_t> sent_at;
            std::string grade;
        };
        std::vector<Row> rows;
        {
            auto st = TW_TRY(c.cached(
                "SELECT output_id, output, sent_text, app, sent_at, COALESCE(send_grade, '') FROM inline_outputs "
                "WHERE mined_at IS NULL AND sent_text IS NOT NULL AND sent_text != ''"));
            while (TW_TRY(st.step()))
                rows.push_back({TW_TRY(st.int64(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2)), TW_TRY(st.text(3)),
                                TW_TRY(st.opt_int64(4)), TW_TRY(st.text(5))});
        }
        std::vector<std::int64_t> tainted;
        for (const auto& r : rows) {
            const bool suspect = (r.sent_at && TW_TRY(db::load_send_events_at(c, r.app, *r.sent_at, r.sent_text))) ||
                                 send_text::is_not_send_of_output(r.output, r.sent_text) ||
                                 (r.grade == "replaced" && send_text::is_unrelated_send(r.output, r.sent_text));
            if (suspect) tainted.push_back(r.id);
        }
        if (tainted.empty()) return std::size_t{0};
        auto tx = TW_TRY(db::Transaction::begin(c));
        for (const auto id : tainted) {
            auto st = TW_TRY(c.cached("UPDATE inline_outputs SET mined_at = ?1 WHERE output_id = ?2"));
            TW_TRY(st.bind_all(now, id));
            TW_TRY(st.run());
            logger().debug("tainted send text quarantined from the style learner (not mined) output_id={}", id);
        }
        TW_TRY(tx.commit());
        return tainted.size();
    });
}

Result<GradeCounts> backfill_send_grades(db::Db& db, std::int64_t now) {
    GradeCounts counts;
    if (TW_TRY(meta_exists(db, kGradeBackfillKey))) return counts;
    std::vector<SentPair> pairs;
    TW_TRY(db.read([&](db::Connection& c) -> Result<void> {
        auto st = TW_TRY(c.prepare(
            "SELECT output_id, output, sent_text, COALESCE(sent_source, ''), app, sent_at FROM inline_outputs "
            "WHERE sent_at IS NOT NULL AND sent_text IS NOT NULL AND sent_text != '' AND send_grade IS NULL "
            "ORDER BY sent_at DESC, output_id DESC LIMIT ?1"));
        TW_TRY(st.bind_all(kBackfillLimit));
        while (TW_TRY(st.step())) pairs.push_back(TW_TRY(read_sent_pair(st)));
        return {};
    }));
    std::vector<std::pair<std::int64_t, Grade>> grades;
    for (const auto& p : pairs) {
        if (send_text::is_not_send_of_output(p.output, p.sent_text)) continue;
        const bool suspect = TW_TRY(
            db.read([&](db::Connection& c) { return db::load_send_events_at(c, p.app, p.sent_at, p.sent_text); }));
        if (suspect) continue;
        grades.emplace_back(p.output_id, grade_pair(p.output, p.sent_text, p.sent_source));
    }
    TW_TRY(db.write([&](db::Connection& c) -> Result<void> {
        auto tx = TW_TRY(db::Transaction::begin(c));
        for (const auto& [id, g] : grades) TW_TRY(store_grade(c, id, g));
        TW_TRY(mark(c, kGradeBackfillKey, now));
        return tx.commit();
    }));
    for (const auto& [id, g] : grades) {
        ++counts.graded;
        if (g.grade == "verbatim") ++counts.verbatim;
        if (g.grade == "edited") ++counts.edited;
    }
    logger().info("send_commit: existing send pairs graded graded={} verbatim={} edited={}", counts.graded,
                  counts.verbatim, counts.edited);
    return counts;
}

BootOutcome run_boot_send_passes(db::Db& db, std::int64_t now) {
    BootOutcome out;
    out.repair = repair_tainted_send_pairs(db, now);
    out.quarantined = quarantine_tainted_sends(db, now);
    if (auto b = backfill_send_grades(db, now); !b)
        logger().warn("send_commit: send-grade backfill failed: {}", b.error().message());
    return out;
}

}  // namespace tarnwick::send
