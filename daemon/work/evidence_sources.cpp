// Claims of a planned nudge and the evidence gathered for each: which plan
// items a nudge leans on, what to search the captured text for, and which
// snapshots (with which excerpts) the assessment is shown.
#include <string.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/text/char_props.h"
#include "daemon/db/sqlite.h"
#include "daemon/work/evidence.h"
#include "core/text/match_text.h"
#include "daemon/work/text_match.h"

namespace tarnwick::work_evidence {
namespace {

using nlohmann::json;

constexpr std::string_view kStopWords[] = {
    "tarnwick", "meeting",  "meet",   "call",    "with",       "and",      "the",        "for",       "from",
    "send",     "draft",    "review", "schedule", "reschedule", "prepare", "discuss",    "follow",    "followup",
    "accepted", "invitation", "cancelled", "canceled", "today", "tomorrow", "task",      "m\xC3\xB6tet", "m\xC3\xB6te",
    "med",      "och",      "att",    "den",     "det",        "ask",      "postpone",   "our",       "plan",
    "requested", "request", "change", "move",    "before",     "after",    "recorded",   "still",     "needed"};

// Words that mark a snapshot as reporting a change to what was planned.
constexpr std::string_view kChangeMarkers[] = {"cancel",   "reschedul",        "postpon",
                                               "removed from google calendar", "flytta", "pusha",
                                               "move the meeting", "inst\xC3\xA4llt", "sent the",
                                               "shipped",  "completed",        "deadline",
                                               "no longer"};

constexpr const char* kTargetStatement = "Prepare for this meeting at its recorded time";
constexpr std::size_t kMaxTerms = 12;
constexpr std::size_t kMaxChosen = 12;
constexpr int kMaxPerAddress = 3;

bool is_stop_word(std::string_view w) {
    for (auto s : kStopWords)
        if (s == w) return true;
    return false;
}

const json& id_of(const json& v) {
    static const json null_value;
    if (v.is_object())
        if (auto it = v.find("id"); it != v.end()) return *it;
    return null_value;
}

std::string statement_for(const json& plan, const json& item) {
    auto sel = plan.find("selected");
    if (sel == plan.end() || !sel->is_array()) return {};
    const json& item_id = id_of(item);
    for (const auto& entry : *sel) {
        if (id_of(entry) != item_id) continue;
        if (entry.is_object())
            if (auto t = entry.find("text"); t != entry.end() && t->is_string()) return t->get<std::string>();
        return {};
    }
    return {};
}

void collect_claims(const json& plan, std::vector<Claim>& out) {
    if (!plan.is_object()) return;
    for (auto [key, kind] : {std::pair{"dated_schedule", "event"}, std::pair{"work", "work"}}) {
        auto it = plan.find(key);
        if (it == plan.end() || !it->is_array()) continue;
        for (const auto& item : *it)
            if (auto c = claim_from_item(item, kind, statement_for(plan, item))) out.push_back(std::move(*c));
    }
    auto target = plan.find("target_event");
    if (auto c = claim_from_item(target == plan.end() ? json() : *target, "event", kTargetStatement))
        out.push_back(std::move(*c));
    for (const char* nested : {"work_context", "executive_work"}) {
        auto it = plan.find(nested);
        if (it != plan.end() && it->is_object()) collect_claims(*it, out);
    }
}

std::string fts_phrase(std::string_view term) {
    std::string phrase = "\"";
    for (char ch : term) phrase += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    phrase += '"';
    return phrase;
}

std::string join_lines(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '\n';
        out += parts[i];
    }
    return out;
}

bool mentions_change(std::string_view content, std::string& lower) {
    // Plain ASCII text (most captures) is folded byte by byte into the
    // caller's buffer; anything else takes the full Unicode lower-casing.
    const bool ascii = std::all_of(content.begin(), content.end(), [](char ch) { return (ch & 0x80) == 0; });
    if (ascii) {
        lower.resize(content.size());
        std::transform(content.begin(), content.end(), lower.begin(),
                       [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; });
    } else {
        lower = text::to_lower(content);
    }
    // memmem skips ahead by the needle's length where a first-byte scan
    // stops at every common letter; every candidate of a claim goes
    // through here.
    for (auto m : kChangeMarkers)
        if (::memmem(lower.data(), lower.size(), m.data(), m.size()) != nullptr) return true;
    return false;
}

}  // namespace

json bundle_to_json(const Bundle& b) {
    json claim = {{"id", b.claim.id},
                  {"kind", b.claim.kind},
                  {"title", b.claim.title},
                  {"statement", b.claim.statement},
                  {"state", b.claim.state},
                  {"terms", b.claim.terms},
                  {"source_snapshot_ids", b.claim.source_snapshot_ids}};
    json sources = json::array();
    for (const auto& s : b.sources)
        sources.push_back({{"snapshot_id", s.snapshot_id},
                           {"content_hash", s.content_hash},
                           {"captured_at", s.captured_at},
                           {"available_at", s.available_at},
                           {"app", s.app},
                           {"url", s.url},
                           {"window_title", s.window_title},
                           {"passages", s.passages}});
    return {{"claim", std::move(claim)},
            {"as_of", b.as_of},
            {"sources", std::move(sources)},
            {"matching_sources", b.matching_sources},
            {"fingerprint", b.fingerprint}};
}

std::vector<std::string> extract_terms(std::string_view input) {
    std::vector<std::string> out;
    std::string piece;
    auto finish = [&] {
        if (piece.empty()) return;
        std::string lower = text::to_lower(piece);
        piece.clear();
        if (text::char_count(lower) < 3 || is_stop_word(lower)) return;
        bool all_numeric = true;
        for (std::size_t p = 0; p < lower.size();)
            if (!text::is_numeric(text::next_code_point(lower, p))) all_numeric = false;
        if (all_numeric) return;
        if (std::find(out.begin(), out.end(), lower) != out.end()) return;
        out.push_back(std::move(lower));
    };
    for (std::size_t p = 0; p < input.size() && out.size() < 6;) {
        const std::size_t start = p;
        const char32_t cp = text::next_code_point(input, p);
        if (text::is_alphanumeric(cp)) piece.append(input.substr(start, p - start));
        else finish();
    }
    if (out.size() < 6) finish();
    return out;
}

std::optional<Claim> claim_from_item(const json& item, std::string_view kind, std::string_view statement) {
    if (!item.is_object()) return std::nullopt;
    auto title = item.find("title");
    if (title == item.end() || !title->is_string()) return std::nullopt;
    Claim c;
    c.terms = extract_terms(title->get_ref<const std::string&>());
    if (c.terms.empty())
        if (auto p = item.find("participants"); p != item.end() && p->is_string())
            c.terms = extract_terms(p->get_ref<const std::string&>());
    if (auto id = item.find("id"); id != item.end() && id->is_string()) c.id = id->get<std::string>();
    else if (auto iid = item.find("item_id"); iid != item.end() && iid->is_string()) c.id = iid->get<std::string>();
    else return std::nullopt;
    c.kind = std::string(kind);
    c.title = title->get<std::string>();
    c.statement = std::string(statement);
    c.state = item;
    referenced_snapshot_ids(item, c.source_snapshot_ids);
    std::sort(c.source_snapshot_ids.begin(), c.source_snapshot_ids.end());
    c.source_snapshot_ids.erase(std::unique(c.source_snapshot_ids.begin(), c.source_snapshot_ids.end()),
                                c.source_snapshot_ids.end());
    return c;
}

std::vector<Claim> claims_from_plan(const json& plan) {
    std::vector<Claim> all;
    collect_claims(plan, all);
    std::vector<Claim> out;
    std::set<std::string> seen;
    for (auto& c : all)
        if (seen.insert(c.id).second) out.push_back(std::move(c));
    return out;
}

std::vector<std::string> source_passages(std::string_view content, const std::vector<std::string>& terms) {
    // Character index -> byte offset, so windows never split a character.
    std::vector<std::size_t> offsets;
    offsets.reserve(content.size() + 1);
    std::vector<std::size_t> hits;
    std::size_t piece_start_char = 0, piece_start_byte = 0;
    auto check_piece = [&](std::size_t end_byte) {
        if (hits.size() >= 24 || end_byte == piece_start_byte) return;
        const std::string lower = text::to_lower(content.substr(piece_start_byte, end_byte - piece_start_byte));
        for (const auto& t : terms)
            if (lower.find(t) != std::string::npos) {
                hits.push_back(piece_start_char);
                return;
            }
    };
    std::size_t chars = 0;
    for (std::size_t p = 0; p < content.size();) {
        offsets.push_back(p);
        const char32_t cp = text::next_code_point(content, p);
        ++chars;
        if (!text::is_alphanumeric(cp)) {
            check_piece(p);
            piece_start_char = chars;
            piece_start_byte = p;
        }
    }
    offsets.push_back(content.size());
    check_piece(content.size());

    struct Window {
        std::size_t start, end;  // characters, end exclusive
    };
    std::vector<Window> windows;
    for (std::size_t c : hits) {
        const Window w{c < 750 ? 0 : c - 750, std::min(chars, c + 1050)};
        if (!windows.empty() && windows.back().end >= w.start) windows.back().end = std::max(windows.back().end, w.end);
        else windows.push_back(w);
    }
    if (windows.empty()) windows.push_back({0, std::min<std::size_t>(chars, 2400)});
    if (windows.size() > 3) windows.erase(windows.begin(), windows.end() - 3);
    auto slice = [&](std::size_t from, std::size_t to) {
        return std::string(content.substr(offsets[from], offsets[to] - offsets[from]));
    };
    std::vector<std::string> out;
    for (const auto& w : windows) {
        if (w.end - w.start < 3801) {
            out.push_back(slice(w.start, w.end));
        } else {
            out.push_back(slice(w.start, w.start + 1900));
            out.push_back(slice(w.end - 1900, w.end));
        }
    }
    return out;
}

Result<Bundle> gather_sources(db::Connection& conn, Claim claim, std::int64_t as_of) {
    // People named on the item widen the search a little.
    for (const char* key : {"person", "participants"}) {
        std::string value;
        if (claim.state.is_object())
            if (auto it = claim.state.find(key); it != claim.state.end() && it->is_string()) value = it->get<std::string>();
        for (auto& t : extract_terms(value))
            if (claim.terms.size() < kMaxTerms && std::find(claim.terms.begin(), claim.terms.end(), t) == claim.terms.end())
                claim.terms.push_back(std::move(t));
    }

    // Rare terms discriminate; a term far more common than the rarest one
    // would flood the candidates with unrelated text. A lone term is kept
    // whatever its count (a term without matches stays when none matches),
    // so it is not counted: that count would read every match once more.
    std::vector<std::pair<std::string, std::int64_t>> counted;
    for (const auto& t : claim.terms) {
        if (claim.terms.size() < 2) break;
        const std::int64_t n = TW_TRY(db::count_snapshots_matching_by(conn, fts_phrase(t), as_of));
        if (n > 0) counted.emplace_back(t, n);
    }
    if (!counted.empty()) {
        std::int64_t least = std::numeric_limits<std::int64_t>::max();
        for (const auto& [t, n] : counted) least = std::min(least, n);
        const std::int64_t cap =
            least > std::numeric_limits<std::int64_t>::max() / 3 ? std::numeric_limits<std::int64_t>::max() : least * 3;
        claim.terms.clear();
        for (auto& [t, n] : counted)
            if (n <= cap) claim.terms.push_back(std::move(t));
    }

    auto candidates = TW_TRY(query_candidates(conn, claim.terms, as_of));
    Bundle b;
    b.as_of = as_of;
    b.matching_sources = candidates.size();
    b.fingerprint = candidate_fingerprint(candidates);

    struct Ranked {
        bool marked;
        std::size_t index;
    };
    std::vector<Ranked> order;
    order.reserve(candidates.size());
    std::string lower;
    for (std::size_t i = 0; i < candidates.size(); ++i) order.push_back({mentions_change(candidates[i].content, lower), i});
    std::stable_sort(order.begin(), order.end(), [&](const Ranked& a, const Ranked& b2) {
        if (a.marked != b2.marked) return a.marked;
        return candidates[a.index].source.available_at > candidates[b2.index].source.available_at;
    });

    std::map<std::string, int> per_address;
    std::set<std::string> passage_prints;
    for (const auto& r : order) {
        if (b.sources.size() >= kMaxChosen) break;
        auto& cand = candidates[r.index];
        std::string key;
        if (auto k = text::source_url_key(cand.source.url)) key = *k;
        else key = cand.source.app + ":" + cand.source.window_title;
        if (per_address[key] >= kMaxPerAddress) continue;
        auto passages = source_passages(cand.content, claim.terms);
        if (!passage_prints.insert(sha256_hex(join_lines(passages))).second) continue;
        ++per_address[key];
        Source s = std::move(cand.source);
        s.passages = std::move(passages);
        b.sources.push_back(std::move(s));
    }

    for (const auto& id : claim.source_snapshot_ids) {
        if (std::any_of(b.sources.begin(), b.sources.end(), [&](const Source& s) { return s.snapshot_id == id; }))
            continue;
        auto found = TW_TRY(db::snapshot_evidence_by(conn, id, as_of));
        if (!found) continue;
        auto cand = candidate_from(std::move(*found));
        if (!source_allowed(cand.source.app, cand.source.url)) continue;
        cand.source.passages = source_passages(cand.content, claim.terms);
        b.sources.push_back(std::move(cand.source));
    }

    std::sort(b.sources.begin(), b.sources.end(), [](const Source& x, const Source& y) {
        if (x.available_at != y.available_at) return x.available_at < y.available_at;
        return x.snapshot_id < y.snapshot_id;
    });
    b.claim = std::move(claim);
    return b;
}

Result<json> gather_plan_bundles(db::Connection& conn, const json& plan, std::int64_t as_of) {
    json out = json::array();
    for (auto& claim : claims_from_plan(plan)) out.push_back(bundle_to_json(TW_TRY(gather_sources(conn, std::move(claim), as_of))));
    return out;
}

}  // namespace tarnwick::work_evidence
