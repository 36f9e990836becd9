#include "daemon/inline/outputs.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/text/send_text.h"
#include "core/text/text.h"
#include "core/writing/style_blocks.h"
#include "daemon/db/recipients.h"
#include "daemon/db/template_feedback.h"

namespace tarnwick::inline_windows {

using json = nlohmann::json;

namespace {

struct Candidate {
    std::string app, domain, instruction, text, send_grade, drafted, sent_diff;
    std::int64_t created_at = 0;
    bool grounded = false;
};

Candidate candidate(std::string app, std::string domain, std::string instruction, const std::string& output,
                    const std::string& sent, std::int64_t created_at, bool flag, std::string grade, std::string diff) {
    Candidate c{std::move(app), std::move(domain), std::move(instruction), output, {}, {}, {}, created_at, false};
    if (flag && !sent.empty() && !send_text::is_not_send_of_output(output, sent)) {
        c.text = send_text::is_truncated_preview_of(output, sent) ? output : sent;
        c.grounded = true;
        c.drafted = (!grade.empty() && grade != "verbatim") ? output : std::string();
        c.send_grade = std::move(grade);
        c.sent_diff = std::move(diff);
    }
    return c;
}

std::string surface_of(const Candidate& c) {
    const std::string d = text::to_lower(text::trim_ws(c.domain));
    return d.empty() ? text::to_lower(text::trim_ws(c.app)) : d;
}

std::vector<style_blocks::MessageTemplate> templates(db::Connection& c, std::int64_t now) {
    std::vector<style_blocks::MessageTemplate> out;
    if (auto rows = db::rejected_templates(c, now, std::nullopt))
        for (auto& [surface, message] : *rows) out.push_back({std::move(surface), std::move(message)});
    return out;
}

double recency(std::int64_t now, std::int64_t created) {
    const double age = static_cast<double>(std::max<std::int64_t>(0, now - created));
    return std::max(0.0, 1.0 - age / 2592000.0);
}

text::WordSet words_of(const std::string& instruction, const std::string& t) { return text::word_set(instruction + " " + t); }

}  // namespace

api::OutputExampleReply output_example_reply(const SimilarOutput& o) {
    return {.app = o.app,
            .created_at = o.created_at,
            .domain = o.domain,
            .drafted = o.drafted,
            .instruction = o.instruction,
            .output = o.text,
            .score = o.score,
            .sent_diff = o.sent_diff,
            .sent_grade = o.send_grade,
            .via = o.via};
}

json to_json(const SimilarOutput& o) { return api::record_to_json(output_example_reply(o)); }

Result<std::vector<SimilarOutput>> recent_examples_context(db::Connection& c, std::string_view query, std::size_t n,
                                                           std::int64_t now, std::string_view app,
                                                           std::string_view domain, bool ring) {
    std::vector<SimilarOutput> selected;
    std::vector<text::WordSet> remembered;
    const text::WordSet q = text::word_set(query);
    if (!q.empty() && n > 0) {
        auto st = TW_TRY(c.cached(
            "SELECT app, domain, instruction, output, CASE WHEN ?2 IS NULL OR sent_at < ?2 THEN COALESCE(sent_text, '') "
            "ELSE '' END, created_at, (sent_at IS NOT NULL AND COALESCE(sent_text, '') != '' AND (?2 IS NULL OR sent_at < "
            "?2)) AS sent_grounded, CASE WHEN ?2 IS NULL OR sent_at < ?2 THEN COALESCE(send_grade, '') ELSE '' END, CASE "
            "WHEN ?2 IS NULL OR sent_at < ?2 THEN COALESCE(sent_diff, '') ELSE '' END FROM inline_outputs WHERE (sent_at "
            "IS NOT NULL OR verdict = 'kept') AND (superseded_at IS NULL OR (?2 IS NOT NULL AND superseded_at >= ?2)) AND "
            "((sent_at IS NOT NULL AND (?2 IS NULL OR sent_at < ?2)) OR COALESCE(survival, '') != 'gone' OR (?2 IS NOT "
            "NULL AND survival_checked_at >= ?2)) AND (?2 IS NULL OR created_at < ?2) AND (?2 IS NULL OR sent_at < ?2 OR "
            "(verdict = 'kept' AND checked_at < ?2)) ORDER BY created_at DESC, output_id DESC LIMIT ?1"));
        TW_TRY(st.bind_all(std::int64_t{500}, std::nullopt));
        std::vector<Candidate> pool;
        while (TW_TRY(st.step()))
            pool.push_back(candidate(TW_TRY(st.text(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2)), TW_TRY(st.text(3)),
                                     TW_TRY(st.text(4)), TW_TRY(st.int64(5)), TW_TRY(st.int64(6)) != 0,
                                     TW_TRY(st.text(7)), TW_TRY(st.text(8))));
        // Gathered only when there is a candidate to hold against them.
        const auto tpl = pool.empty() ? std::vector<style_blocks::MessageTemplate>{} : templates(c, now);
        std::unordered_map<std::string, std::vector<std::size_t>> lengths;
        for (const auto& cand : pool)
            if (cand.grounded) lengths[surface_of(cand)].push_back(text::char_count(cand.text));
        for (auto& [k, v] : lengths) std::sort(v.begin(), v.end());
        struct Scored {
            Candidate c;
            text::WordSet w;
            double score = 0, rank = 0;
        };
        std::vector<Scored> survivors;
        for (auto& cand : pool) {
            if (style_blocks::matches_any_template(tpl, cand.app, cand.domain, cand.text)) continue;
            if (!cand.grounded) {
                auto it = lengths.find(surface_of(cand));
                if (it != lengths.end() && it->second.size() >= 3) {
                    const std::size_t m = it->second[it->second.size() / 2];
                    if (text::char_count(cand.text) < static_cast<std::size_t>(0.6 * static_cast<double>(m))) continue;
                }
            }
            text::WordSet w = words_of(cand.instruction, cand.text);
            if (w.empty()) continue;
            std::size_t shared = 0;
            for (const auto& word : w) shared += q.count(word);
            const double overlap = static_cast<double>(shared) / static_cast<double>(std::min(q.size(), w.size()));
            if (shared < 3 || overlap < 0.15) continue;
            const double score = overlap + 0.1 * recency(now, cand.created_at);
            const double rank = score + (cand.grounded ? 0.15 : 0.0);
            survivors.push_back({std::move(cand), std::move(w), score, rank});
        }
        std::stable_sort(survivors.begin(), survivors.end(), [](const Scored& a, const Scored& b) {
            return a.rank != b.rank ? a.rank > b.rank : a.c.created_at > b.c.created_at;
        });
        for (auto& s : survivors) {
            if (selected.size() >= n) break;
            if (std::any_of(remembered.begin(), remembered.end(), [&](const auto& r) { return text::jaccard(s.w, r) >= 0.5; }))
                continue;
            selected.push_back({s.c.app, s.c.domain, s.c.instruction, s.c.text, s.c.send_grade, s.c.drafted,
                                s.c.sent_diff, "lexical", s.c.created_at, s.score});
            remembered.push_back(std::move(s.w));
        }
    }
    if (ring && selected.size() < n && (!text::trim_ws(app).empty() || !text::trim_ws(domain).empty())) {
        remembered.clear();
        for (const auto& s : selected) remembered.push_back(words_of(s.instruction, s.text));
        std::string d = text::to_lower(text::trim_ws(domain));
        while (d.starts_with("www.")) d.erase(0, 4);
        const std::string a = text::to_lower(text::strip_bidi_marks(app));
        auto st = TW_TRY(c.cached(
            "SELECT app, domain, instruction, output, COALESCE(sent_text, ''), created_at, COALESCE(send_grade, ''), "
            "COALESCE(sent_diff, '') FROM inline_outputs WHERE sent_at IS NOT NULL AND COALESCE(sent_text, '') != '' AND "
            "superseded_at IS NULL AND created_at >= ?1 AND ((?2 != '' AND (LOWER(domain) = ?2 OR LOWER(domain) = 'www.' "
            "|| ?2)) OR (?2 = '' AND app = ?3)) ORDER BY created_at DESC, output_id DESC LIMIT ?4"));
        TW_TRY(st.bind_all(now - 1209600, d, a, static_cast<std::int64_t>(6 * n)));
        std::vector<Candidate> pool;
        while (TW_TRY(st.step()))
            pool.push_back(candidate(TW_TRY(st.text(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2)), TW_TRY(st.text(3)),
                                     TW_TRY(st.text(4)), TW_TRY(st.int64(5)), true, TW_TRY(st.text(6)),
                                     TW_TRY(st.text(7))));
        const auto tpl = pool.empty() ? std::vector<style_blocks::MessageTemplate>{} : templates(c, now);
        std::erase_if(pool, [&](const Candidate& x) {
            return !x.grounded || style_blocks::matches_any_template(tpl, x.app, x.domain, x.text);
        });
        auto grade_class = [](const std::string& g) { return g == "replaced" ? 0 : g == "edited" ? 1 : g == "verbatim" ? 2 : 3; };
        std::stable_sort(pool.begin(), pool.end(), [&](const Candidate& x, const Candidate& y) {
            const int gx = grade_class(x.send_grade), gy = grade_class(y.send_grade);
            return gx != gy ? gx < gy : x.created_at > y.created_at;
        });
        for (const auto& x : pool) {
            if (selected.size() >= n) break;
            text::WordSet w = text::word_set(x.text);
            if (w.empty()) continue;
            if (std::any_of(remembered.begin(), remembered.end(), [&](const auto& r) { return text::jaccard(w, r) >= 0.5; }))
                continue;
            selected.push_back({x.app, x.domain, x.instruction, x.text, x.send_grade, x.drafted, x.sent_diff, "ring",
                                x.created_at, 0.3 + 0.1 * recency(now, x.created_at)});
            remembered.push_back(std::move(w));
        }
    }
    return selected;
}

Result<std::vector<SimilarOutput>> kept_outputs(db::Connection& c, std::string_view app, std::string_view domain,
                                                std::size_t limit, std::int64_t now) {
    std::vector<SimilarOutput> out;
    if (limit == 0) return out;
    const std::string app_key = text::to_lower(text::strip_bidi_marks(app));
    std::string_view d = text::trim_ws(domain);
    while (d.starts_with("www.")) d.remove_prefix(4);
    const std::string domain_key = text::to_lower(d);
    auto st = TW_TRY(c.cached(
        "SELECT app, domain, instruction, output, COALESCE(sent_text, ''), created_at, COALESCE(send_grade, ''), sent_at "
        "FROM inline_outputs WHERE sent_at IS NOT NULL AND COALESCE(sent_text, '') != '' AND (superseded_at IS NULL OR "
        "(?3 IS NOT NULL AND superseded_at >= ?3)) AND send_grade IN ('edited', 'replaced') AND (?3 IS NULL OR "
        "created_at < ?3) AND (?3 IS NULL OR sent_at < ?3) ORDER BY (?4 != '' AND (LOWER(domain) = ?4 OR LOWER(domain) "
        "= 'www.' || ?4)) DESC, (app = ?1) DESC, (send_grade = 'replaced') DESC, created_at DESC, output_id DESC LIMIT ?2"));
    TW_TRY(st.bind_all(app_key, std::int64_t{500}, std::nullopt, domain_key));
    struct Row {
        std::string app, domain, instruction, output, sent;
        std::int64_t created_at = 0;
        std::string grade;
        std::int64_t sent_at = 0;
    };
    std::vector<Row> rows;
    while (TW_TRY(st.step()))
        rows.push_back({TW_TRY(st.text(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2)), TW_TRY(st.text(3)),
                        TW_TRY(st.text(4)), TW_TRY(st.int64(5)), TW_TRY(st.text(6)), TW_TRY(st.int64(7))});
    // The rejected templates are costly to gather (they compare every
    // recent output with the others): read only once a row needs them.
    std::optional<std::vector<style_blocks::MessageTemplate>> tpl;
    std::vector<text::WordSet> taken;
    for (auto& r : rows) {
        if (out.size() >= limit) break;
        if (text::char_count(r.sent) > 2000) continue;
        if (r.grade == "replaced" ? send_text::shares_no_words(r.output, r.sent)
                                  : send_text::is_not_send_of_output(r.output, r.sent))
            continue;
        if (send_text::is_truncated_preview_of(r.output, r.sent)) continue;
        if (TW_TRY(db::load_send_events_at(c, r.app, r.sent_at, r.sent))) continue;
        if (!tpl) tpl = templates(c, now);
        if (style_blocks::matches_any_template(*tpl, r.app, r.domain, r.sent)) continue;
        text::WordSet w = text::word_set(r.sent);
        if (w.empty()) continue;
        if (std::any_of(taken.begin(), taken.end(), [&](const auto& t) { return text::jaccard(w, t) >= 0.5; })) continue;
        taken.push_back(std::move(w));
        const double score = r.grade == "replaced" ? 1.0 : 0.8;
        out.push_back({r.app, r.domain, r.instruction, r.sent, r.grade, "", "", "kept", r.created_at, score});
    }
    return out;
}

std::string normalize_surface(std::string_view surface) {
    std::string s = send_text::strip_invisible_chars(surface);
    if (auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
    if (auto p = s.find_first_of("#/?"); p != std::string::npos) s.resize(p);
    s = text::to_lower(text::trim_ws(s));
    if (s.starts_with("www.")) s.erase(0, 4);
    if (s.empty() || s == "*" || s == "all" || s == "any" || s == "everywhere" || s == "all surfaces") return "all surfaces";
    return s;
}

std::string normalize_space_join(std::string_view t) {
    std::string out;
    std::size_t pos = 0;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out.push_back(' ');
        out += word;
        word.clear();
    };
    while (pos < t.size()) {
        const std::size_t start = pos;
        const char32_t c = text::next_code_point(t, pos);
        if (text::is_white_space(c)) flush();
        else word.append(t.substr(start, pos - start));
    }
    flush();
    return text::to_lower(out);
}

Result<std::vector<InlineExample>> list_inline_examples(db::Connection& c, std::string_view surface) {
    auto st = TW_TRY(c.cached(
        "SELECT example_id, surface, label, text, created_at FROM inline_examples WHERE surface = ?1 COLLATE NOCASE AND "
        "retired_at IS NULL ORDER BY created_at DESC, example_id DESC"));
    TW_TRY(st.bind_all(surface));
    std::vector<InlineExample> out;
    while (TW_TRY(st.step()))
        out.push_back({TW_TRY(st.int64(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2)), TW_TRY(st.text(3)), TW_TRY(st.int64(4))});
    return out;
}

Result<std::vector<InlineExample>> list_inline_examples_for_api(db::Connection& c,
                                                                const std::vector<std::string>& surfaces) {
    std::vector<std::string> wanted;
    for (const auto& s : surfaces) {
        std::string n = normalize_surface(s);
        if (n == "all surfaces" || (!wanted.empty() && wanted.back() == n)) continue;
        wanted.push_back(std::move(n));
    }
    wanted.push_back("all surfaces");
    std::vector<InlineExample> out;
    for (const auto& s : wanted)
        for (auto& e : TW_TRY(list_inline_examples(c, s)))
            if (std::none_of(out.begin(), out.end(), [&](const InlineExample& x) { return x.example_id == e.example_id; }))
                out.push_back(std::move(e));
    return out;
}

}  // namespace tarnwick::inline_windows
