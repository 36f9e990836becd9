#include "daemon/db/commitments.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/unicode.h"
#include "core/text/match_text.h"

namespace tarnwick::db {

namespace {

std::set<std::string> name_words(std::string_view name) {
    std::set<std::string> out;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        auto sp = name.find(' ', pos);
        out.emplace(name.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
        if (sp == std::string_view::npos) break;
        pos = sp + 1;
    }
    return out;
}

bool subset(const std::set<std::string>& a, const std::set<std::string>& b) {
    return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

std::vector<std::string> counterparties(std::string_view participants, const SelfNames& self) {
    static const std::set<std::string> kSelfWords = {"i", "me", "du", "you", "jag", "mig", "myself"};
    std::vector<std::string> out;
    for (const auto& name : text::participant_set(participants)) {
        if (kSelfWords.contains(name)) continue;
        const auto words = name_words(name);
        bool mine = false;
        for (const auto& s : self) {
            const auto sw = name_words(s);
            if (subset(words, sw) || subset(sw, words)) mine = true;
        }
        if (!mine) out.push_back(name);
    }
    return out;
}

// Distinct lower-cased runs of letters and digits (no length or stop-word
// filter: "Q3" and "to" count).
text::WordSet title_words(std::string_view title) {
    text::WordSet out;
    for (auto& w : name_words(text::normalize_match_text(title)))
        if (!w.empty()) out.insert(w);
    return out;
}

}  // namespace

Result<SelfNames> infer_self_names(Connection& c, const identity::UserIdentity& me) {
    SelfNames out;
    auto st = TW_TRY(c.prepare(
        "SELECT participants FROM attention_items WHERE kind='commitment' AND participants<>'' ORDER BY observed_at "
        "DESC LIMIT 200"));
    std::map<std::string, int> counts;
    int n = 0;
    while (TW_TRY(st.step())) {
        ++n;
        for (const auto& name : text::participant_set(TW_TRY(st.text(0)))) ++counts[name];
    }
    if (n >= 6)
        for (const auto& [name, count] : counts)
            if (count * 2 > n) out.insert(name);
    for (const auto& name : me.names)
        if (auto folded = text::normalize_match_text(name); !folded.empty()) out.insert(std::move(folded));
    return out;
}

std::set<std::string> number_words(const text::WordSet& words) {
    std::set<std::string> out;
    for (const auto& w : words)
        if (!w.empty() && std::all_of(w.begin(), w.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            out.insert(w);
    return out;
}

bool titles_match(std::string_view a, std::string_view b) {
    const auto wa = title_words(a), wb = title_words(b);
    if (wa.size() < 3 || wb.size() < 3) return false;
    const auto na = number_words(wa), nb = number_words(wb);
    if (!na.empty() && !nb.empty() && na != nb) return false;
    if (text::jaccard(wa, wb) >= 0.6) return true;
    auto inside = [](const text::WordSet& x, const text::WordSet& y) {
        return std::all_of(x.begin(), x.end(), [&](const std::string& w) { return y.contains(w); });
    };
    return inside(wa, wb) || inside(wb, wa);
}

bool counterparties_agree(std::string_view a, std::string_view b, const SelfNames& self) {
    const auto ca = counterparties(a, self), cb = counterparties(b, self);
    if (ca.empty() || cb.empty()) return true;
    const auto& shorter = cb.size() < ca.size() ? cb : ca;
    const auto& other = cb.size() < ca.size() ? ca : cb;
    for (const auto& x : shorter) {
        const auto xw = name_words(x);
        bool found = false;
        for (const auto& y : other) {
            const auto yw = name_words(y);
            if (subset(xw, yw) || subset(yw, xw)) found = true;
        }
        if (!found) return false;
    }
    return true;
}

Result<std::optional<CommitmentMatch>> find_recent_commitment(Connection& c, std::string_view title,
                                                              std::string_view participants, std::int64_t at,
                                                              const identity::UserIdentity& me) {
    const SelfNames self = TW_TRY(infer_self_names(c, me));
    auto st = TW_TRY(c.prepare(
        "SELECT item_id,title,participants FROM attention_items WHERE kind='commitment' AND observed_at BETWEEN "
        "?1-?2 AND ?1 ORDER BY observed_at,item_id LIMIT 500"));
    TW_TRY(st.bind_all(at, std::int64_t{604800}));
    const auto t = text::trim_ws(title);
    while (TW_TRY(st.step())) {
        CommitmentMatch m{TW_TRY(st.text(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2))};
        const bool same_title = text::iequals_ascii(t, text::trim_ws(m.title)) || titles_match(title, m.title);
        if (same_title && counterparties_agree(participants, m.participants, self))
            return std::optional<CommitmentMatch>{std::move(m)};
    }
    return std::optional<CommitmentMatch>{};
}

Result<std::optional<CommitmentMatch>> find_commitment_by_evidence(Connection& c, std::string_view evidence,
                                                                   std::string_view participants,
                                                                   std::string_view url, std::int64_t at) {
    auto st = TW_TRY(c.prepare(
        "SELECT a.item_id,a.title,a.participants,a.evidence,COALESCE(s.url,'') FROM attention_items a JOIN "
        "snapshots s ON s.snapshot_id=a.source_snapshot_id WHERE a.kind='commitment' AND a.observed_at BETWEEN "
        "?1-172800 AND ?1 ORDER BY a.observed_at,a.item_id LIMIT 500"));
    TW_TRY(st.bind(1, at));
    while (TW_TRY(st.step())) {
        CommitmentMatch m{TW_TRY(st.text(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2))};
        const std::string row_evidence = TW_TRY(st.text(3));
        const std::string row_url = TW_TRY(st.text(4));
        if (text::texts_loosely_equal(evidence, row_evidence) &&
            text::participants_match(participants, m.participants, url, row_url))
            return std::optional<CommitmentMatch>{std::move(m)};
    }
    return std::optional<CommitmentMatch>{};
}

Result<std::optional<CommitmentSeen>> commitment_observed_by(Connection& c, std::string_view item_id, std::int64_t at) {
    auto st = TW_TRY(c.prepare(
        "SELECT a.item_id,a.title,a.participants,COALESCE(s.url,'') FROM attention_items a LEFT JOIN "
        "snapshots s ON s.snapshot_id=a.source_snapshot_id WHERE a.item_id=?1 AND a.kind='commitment' AND "
        "a.observed_at<=?2"));
    TW_TRY(st.bind_all(item_id, at));
    if (!TW_TRY(st.step())) return std::optional<CommitmentSeen>{};
    CommitmentSeen seen{{TW_TRY(st.text(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2))}, TW_TRY(st.text(3))};
    return std::optional<CommitmentSeen>(std::move(seen));
}

}  // namespace tarnwick::db
