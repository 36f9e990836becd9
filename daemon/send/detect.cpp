#include "daemon/send/detect.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/log.h"
#include "base/unicode.h"
#include "core/text/body.h"
#include "core/text/send_diff.h"
#include "core/text/send_text.h"
#include "core/text/text.h"
#include "daemon/db/db.h"

namespace tarnwick::send {

using namespace ::tarnwick::text;

namespace {

const log::Logger& detect_log() {
    static const auto l = log::get("tarnwick_d::send_commit");
    return l;
}

constexpr std::size_t kMinDraftChars = 12;
constexpr double kContinues = 0.5;
constexpr std::int64_t kBaselineWindow = 180;
constexpr std::int64_t kAfterWindow = 120;
constexpr double kBaselineSkip = 0.95;
constexpr double kMinSendScore = 0.7;
constexpr std::size_t kCompleteCap = 4000;
constexpr std::size_t kKeyChars = 300;
constexpr std::int64_t kKeyAge = 1800;
constexpr std::size_t kKeyCount = 400;
constexpr std::int64_t kPruneEvery = 64;
constexpr std::int64_t kEventsKept = 5000;

struct DraftRun {
    std::string text;
    std::string title;
    std::string snapshot_id;
    bool complete = false;
    std::int64_t start = 0;
    std::set<std::string> snapshots;
    std::int64_t clear_ts = 0;
    bool surface_gone = false;
};

std::optional<std::string> draft_text(const Observation& o) {
    if (!o.compose_text) return std::nullopt;
    auto t = trim_ws(*o.compose_text);
    if (char_count(t) < kMinDraftChars) return std::nullopt;
    return std::string(t);
}

double score_or_zero(std::string_view draft, const std::string& text) {
    const std::string one[] = {text};
    return send_text::word_overlap_score(draft, one).value_or(0.0);
}

std::string tail_chars(std::string_view s, std::size_t n) {
    const std::size_t c = char_count(s);
    return c <= n ? std::string(s) : send_text::chars_to_string(s, c - n);
}

// Judges one closed run of one application's observations.
std::optional<SendCandidate> judge_run(const DraftRun& run, const std::vector<const Observation*>& group,
                                       const std::optional<std::string>& user_name, const BodyLookup& body_for) {
    std::vector<const Observation*> before, after;
    for (const auto* o : group) {
        if (o->last_seen < run.start && o->first_seen >= run.start - kBaselineWindow) before.push_back(o);
        if (o->last_seen >= run.clear_ts && o->first_seen <= run.clear_ts + kAfterWindow) after.push_back(o);
    }
    const std::string& draft = run.text;
    std::vector<std::string> baselines;
    for (const auto* o : before)
        if (!run.snapshots.contains(o->snapshot_id) && send_text::greeting_matches(draft, *o->page_text))
            baselines.push_back(*o->page_text);
    if (!baselines.empty() && send_text::word_overlap_score(draft, baselines).value_or(0.0) >= kBaselineSkip)
        return std::nullopt;

    std::optional<SendCandidate> best;
    double best_score = 0.0;
    const Observation& last = *group.front();
    auto make = [&](const Observation& o, std::string text, double score, Tier tier) {
        SendCandidate c;
        c.app = last.app;
        c.title = run.title;
        c.snapshot_id = o.snapshot_id;
        c.send_text = std::move(text);
        c.ts = o.first_seen;
        c.similarity = score;
        c.tier = tier;
        return c;
    };
    if (user_name && !trim_ws(*user_name).empty()) {
        const std::string name(trim_ws(*user_name));
        for (const auto* o : after) {
            std::optional<std::string> body;
            if (body_for) body = body_for(o->app, o->domain, o->title, *o->page_text);
            const std::string& text = body ? *body : *o->page_text;
            std::size_t pos = 0;
            while (pos <= text.size()) {
                const std::size_t nl = text.find('\n', pos);
                const std::string_view line =
                    std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
                if (auto row = body::parse_rendered_row(line);
                    row && body::is_owner_name(row->first, name) && !trim_ws(row->second).empty()) {
                    const std::string row_text(trim_ws(row->second));
                    const double s = score_or_zero(draft, row_text);
                    if (s >= kMinSendScore && s > best_score) {
                        best_score = s;
                        best = make(*o, row_text, s, Tier::self_line);
                    }
                }
                if (nl == std::string::npos) break;
                pos = nl + 1;
            }
        }
    }
    if (!best) {
        for (const auto* o : after) {
            if (run.snapshots.contains(o->snapshot_id)) continue;
            const std::string& page = *o->page_text;
            const double s = score_or_zero(draft, page);
            if (s < kMinSendScore || s <= best_score) continue;
            std::string sent;
            if (send_text::contains_as_phrase(page, draft)) {
                sent = draft;
            } else {
                auto w = send_text::best_output_window(draft, page);
                auto n = send_text::narrow_to_output_lines(w.text, draft);
                sent = std::string(trim_ws(send_text::cut_to_output_span(n, draft, true)));
                if (sent.empty()) sent = draft;
            }
            best_score = s;
            best = make(*o, std::move(sent), s, Tier::draft_echo);
        }
    }
    if (!best && run.surface_gone) {
        SendCandidate c;
        c.app = last.app;
        c.title = run.title;
        c.snapshot_id = run.snapshot_id;
        c.send_text = draft;
        c.ts = run.clear_ts;
        c.similarity = 0.0;
        c.tier = Tier::surface_gone;
        best = std::move(c);
    }
    if (!best) return std::nullopt;
    if (!send_text::greeting_matches(draft, best->send_text)) {
        detect_log().debug("send echo greets someone else — not this draft's send app={}", best->app);
        return std::nullopt;
    }
    const bool under_cap = char_count(draft) < kCompleteCap;
    const bool chrome = send_text::looks_like_compose_chrome(best->send_text);
    const bool equal = send_diff::normalize(best->send_text) == send_diff::normalize(draft);
    if (run.complete && under_cap && !chrome && equal) {
        best->complete_text = draft;
    } else {
        detect_log().trace(
            "send detected without a complete text — it will not pair app={} draft_complete={} draft_under_cap={} "
            "sent_is_chrome={} sent_equals_draft={} draft_chars={} sent_chars={} draft_tail={} sent_tail={}",
            best->app, run.complete, under_cap, chrome, equal, char_count(draft), char_count(best->send_text),
            tail_chars(draft, 40), tail_chars(best->send_text, 40));
    }
    return best;
}

}  // namespace

std::string_view tier_label(Tier t) {
    switch (t) {
        case Tier::self_line: return "self_line";
        case Tier::draft_echo: return "draft_echo";
        case Tier::surface_gone: return "surface_gone";
    }
    return "";
}

bool RecentSendKeys::remember(std::int64_t now, const std::string& key) {
    MutexLock g(mu_);
    std::erase_if(keys_, [&](const auto& e) { return e.first < now - kKeyAge; });
    for (const auto& e : keys_)
        if (e.second == key) return false;
    keys_.emplace_back(now, key);
    while (keys_.size() > kKeyCount) keys_.pop_front();
    return true;
}

std::string send_key(const SendCandidate& c) {
    std::string words;
    for (const auto& w : body::alnum_words_lower(c.send_text)) {
        if (!words.empty()) words += ' ';
        words += w;
    }
    return to_lower(trim_ws(c.app)) + "|" + std::string(truncate_chars(words, kKeyChars));
}

std::string delta_head(const SendCandidate& c) {
    std::string out = "[" + std::string(tier_label(c.tier)) + "] ";
    const std::string_view t = c.send_text;
    for (std::size_t i = 0; i < t.size();) {
        if (t[i] == '\r' || t[i] == '\n') {
            std::size_t j = i;
            while (j < t.size() && (t[j] == '\r' || t[j] == '\n')) ++j;
            if (j < t.size()) out += ' ';
            i = j;
            continue;
        }
        out += t[i++];
    }
    return std::string(truncate_chars(out, kCompleteCap));
}

std::vector<SendCandidate> find_send_candidates(const std::vector<Observation>& observations,
                                                const std::optional<std::string>& user_name, std::int64_t cutoff,
                                                const BodyLookup& body_for) {
    std::map<std::string, std::vector<const Observation*>> groups;
    for (const auto& o : observations) groups[o.app].push_back(&o);
    std::vector<SendCandidate> out;
    for (const auto& [app, group] : groups) {
        std::vector<DraftRun> closed;
        std::optional<DraftRun> open;
        for (const auto* o : group) {
            auto text = draft_text(*o);
            if (text) {
                if (open) {
                    const std::string one[] = {*text};
                    if (send_text::word_overlap_score(open->text, one).value_or(0.0) >= kContinues) {
                        open->text = *text;
                        open->title = o->title;
                        open->snapshot_id = o->snapshot_id;
                        open->complete = o->compose_complete;
                        open->snapshots.insert(o->snapshot_id);
                        continue;
                    }
                    open->clear_ts = o->first_seen;
                    open->surface_gone = false;
                    closed.push_back(std::move(*open));
                    open.reset();
                }
                DraftRun r;
                r.text = *text;
                r.title = o->title;
                r.snapshot_id = o->snapshot_id;
                r.complete = o->compose_complete;
                r.start = o->first_seen;
                r.snapshots.insert(o->snapshot_id);
                open = std::move(r);
            } else if (open) {
                open->clear_ts = o->first_seen;
                open->surface_gone = !o->compose_text.has_value();
                closed.push_back(std::move(*open));
                open.reset();
            }
        }
        for (const auto& run : closed) {
            if (run.clear_ts > cutoff) continue;
            if (auto c = judge_run(run, group, user_name, body_for)) out.push_back(std::move(*c));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
    return out;
}

Result<void> record_event(db::Connection& c, std::int64_t ts, std::string_view kind, std::string_view app,
                          std::string_view window_title, const std::optional<std::string>& snapshot_id,
                          std::int64_t added_chars, std::int64_t removed_chars, std::string_view head) {
    auto ins = TW_TRY(c.cached(
        "INSERT INTO events (ts, kind, app, window_title, snapshot_id, added_chars, removed_chars, delta_head) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    TW_TRY(ins.bind_all(ts, kind, app, window_title, snapshot_id, added_chars, removed_chars, head));
    TW_TRY(ins.run());
    const std::int64_t id = c.last_insert_rowid();
    if (id % kPruneEvery != 0) return {};
    auto prune = TW_TRY(c.cached(
        "DELETE FROM events WHERE event_id < (SELECT event_id FROM events ORDER BY event_id DESC LIMIT 1 OFFSET ?1)"));
    TW_TRY(prune.bind_all(kEventsKept - 1));
    TW_TRY(prune.run());
    return {};
}

std::size_t detect_sends(db::Db& db, RecentSendKeys& keys, const DetectInputs& in, std::int64_t now,
                         std::int64_t settle_secs) {
    if (in.observations.empty()) return 0;
    BodyLookup lookup;
    if (in.body_for)
        lookup = [&](const std::string& app, const std::optional<std::string>& domain, const std::string& title,
                     const std::string& text) { return in.body_for(db, app, domain, title, text); };
    const auto candidates = find_send_candidates(in.observations, in.user_name, now - settle_secs, lookup);
    if (auto r = db.write([&](db::Connection& c) { return record_draft_clears(c, in.observations, now); }); !r)
        detect_log().warn("send_commit: could not record draft clears: {}", r.error().message());
    std::size_t count = 0;
    for (const auto& c : candidates) {
        if (!keys.remember(now, send_key(c))) continue;
        const std::string head = delta_head(c);
        if (!c.complete_text)
            detect_log().debug("send recorded without a complete text — it will not pair app={} tier={} sent_chars={} sent_tail={}",
                           c.app, tier_label(c.tier), char_count(c.send_text), tail_chars(c.send_text, 40));
        auto r = db.write([&](db::Connection& conn) -> Result<void> {
            auto tx = TW_TRY(db::Transaction::begin(conn));
            TW_TRY(record_event(conn, c.ts, c.tier == Tier::surface_gone ? "send_probable" : "send_commit", c.app,
                                c.title, c.snapshot_id, static_cast<std::int64_t>(char_count(c.send_text)), 0, head));
            auto up = TW_TRY(conn.cached("UPDATE events SET send_text = ?1 WHERE event_id = last_insert_rowid()"));
            TW_TRY(up.bind_all(c.complete_text.value_or("")));
            TW_TRY(up.run());
            return tx.commit();
        });
        if (!r) {
            detect_log().warn("send_commit: could not record event: {}", r.error().message());
            continue;
        }
        ++count;
        detect_log().debug("send detected app={} tier={} chars={} similarity={}", c.app, tier_label(c.tier),
                       char_count(c.send_text), c.similarity);
    }
    return count;
}

}  // namespace tarnwick::send
