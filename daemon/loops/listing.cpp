#include "daemon/loops/listing.h"

#include <algorithm>
#include <set>

#include "base/unicode.h"
#include "core/text/char_props.h"
#include "daemon/db/snapshot_reads.h"
#include "daemon/db/sqlite.h"
#include "daemon/loops/settings.h"

namespace tarnwick::loops {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Maximal runs of Unicode letters and digits.
std::vector<std::string> word_runs(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        const char32_t c = text::next_code_point(s, pos);
        if (text::is_alphanumeric(c)) {
            cur.append(s.substr(start, pos - start));
        } else if (!cur.empty()) {
            out.push_back(std::move(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Percent-encodes what a URL fragment may not hold; "+" stays.
std::string encode_fragment(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        const bool bad = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`';
        if (bad) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

struct EvidenceRow {
    std::string app;
    std::string window_title;
    std::int64_t captured_at = 0;
    std::string url;
    std::string content;
};

Result<void> resolve_mail_evidence(db::Connection& c, LoopRecord& loop, const std::string& prefix) {
    const std::string e(text::trim_ws(loop.evidence));
    auto words = word_runs(e);
    if (words.size() > 8) words.resize(8);
    if (!words.empty()) {
        std::string joined;
        for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
        std::vector<EvidenceRow> kept;
        for (auto& s : TW_TRY(db::snapshots_matching_at(c, db::fts5_quote(joined), prefix))) {
            if (s.content.find(e) == std::string::npos) continue;
            EvidenceRow r;
            r.app = std::move(s.app);
            r.window_title = std::move(s.window_title);
            r.captured_at = s.captured_at;
            r.url = s.url.value_or("");
            r.content = std::move(s.content);
            kept.push_back(std::move(r));
        }
        if (!kept.empty()) {
            const auto first = webmail_message_id(kept.front().url);
            const bool same = first && std::all_of(kept.begin(), kept.end(), [&](const EvidenceRow& r) {
                                  return webmail_message_id(r.url) == first;
                              });
            if (same) {
                loop.source = LoopSource{kept.front().app, kept.front().window_title, kept.front().captured_at, kept.front().url};
                return {};
            }
        }
    }
    if (auto link = webmail_search_link(prefix, e)) loop.source->url = *link;
    return {};
}

}  // namespace

std::optional<std::string> webmail_account_prefix(std::string_view url) {
    if (!url.starts_with(kWebmailPrefix)) return std::nullopt;
    std::size_t i = kWebmailPrefix.size();
    const std::size_t digits = i;
    while (i < url.size() && url[i] >= '0' && url[i] <= '9') ++i;
    if (i == digits || i >= url.size() || url[i] != '/') return std::nullopt;
    return std::string(url.substr(0, i + 1));
}

std::optional<std::string> webmail_message_id(std::string_view url) {
    if (!webmail_account_prefix(url)) return std::nullopt;
    const auto hash = url.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    const auto fragment = url.substr(hash + 1);
    const auto slash = fragment.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto id = fragment.substr(slash + 1);
    if (id.size() < 16 || !std::all_of(id.begin(), id.end(), ascii_alnum)) return std::nullopt;
    return std::string(id);
}

std::vector<std::string> link_words(std::string_view evidence) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& w : word_runs(evidence)) {
        if (text::char_count(w) < 4) continue;
        if (std::all_of(w.begin(), w.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) continue;
        auto lower = text::to_lower(w);
        if (!seen.insert(lower).second) continue;
        out.push_back(std::move(lower));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const std::string& a, const std::string& b) { return text::char_count(a) > text::char_count(b); });
    if (out.size() > 5) out.resize(5);
    return out;
}

std::optional<std::string> webmail_search_link(std::string_view prefix, std::string_view evidence) {
    const auto words = link_words(evidence);
    std::string query;
    if (words.size() >= 2) {
        for (const auto& w : words) query += (query.empty() ? "" : "+") + w;
    } else {
        std::string pieces;
        std::size_t pos = 0;
        const std::string e(evidence);
        while (pos < e.size()) {
            while (pos < e.size() && text::is_white_space(static_cast<unsigned char>(e[pos]))) ++pos;
            std::size_t end = pos;
            while (end < e.size() && !text::is_white_space(static_cast<unsigned char>(e[end]))) ++end;
            auto runs = word_runs(std::string_view(e).substr(pos, end - pos));
            if (!runs.empty()) {
                // The piece without the non-word characters at both ends.
                std::string_view piece = std::string_view(e).substr(pos, end - pos);
                const auto first = piece.find(runs.front());
                const auto last = piece.rfind(runs.back());
                pieces += (pieces.empty() ? "" : "+") + std::string(piece.substr(first, last + runs.back().size() - first));
            }
            pos = end;
        }
        if (pieces.empty()) return std::nullopt;
        query = "\"" + pieces + "\"";
    }
    return std::string(prefix) + "#" + encode_fragment("search/" + query);
}

Result<std::vector<LoopRecord>> list_loops_with_evidence(db::Connection& c, const Hooks& h, std::int64_t now) {
    std::vector<LoopRecord> rows;
    {
        auto st = TW_TRY(c.prepare(
            "SELECT " + kLoopColumns +
            " FROM open_loops WHERE canonical_id IS NULL AND status='open' AND (confirmed_at IS NOT NULL OR "
            "source_kind='user' OR EXISTS(SELECT 1 FROM snapshots s WHERE s.snapshot_id IN (SELECT value FROM "
            "json_each(open_loops.evidence_snapshot_ids)))) AND (confirmed_at IS NOT NULL OR due_at >= ?1 - 172800 OR "
            "last_seen_at >= ?1 - CASE WHEN source_kind='task_same_day' THEN 86400 WHEN kind='project' THEN 2592000 WHEN "
            "promise_json IS NOT NULL THEN 604800 ELSE 259200 END) ORDER BY CASE WHEN source_kind='task_same_day' THEN 0 "
            "ELSE 1 END, last_seen_at DESC"));
        TW_TRY(st.bind_all(now));
        while (auto row = TW_TRY(read_loop_row(st))) rows.push_back(std::move(*row));
    }
    struct Listed {
        std::optional<std::int64_t> due_soon;
        std::uint8_t priority = 0;
        LoopRecord loop;
    };
    std::vector<Listed> listed;
    for (auto& loop : rows) {
        const auto settings = TW_TRY(load_work_settings(c, loop.loop_id));
        if (settings.deferred_until && now < *settings.deferred_until) continue;
        if (h.check_loop && !TW_TRY(h.check_loop(c, loop.loop_id))) continue;
        set_loop_due_at(loop, effective_due(settings, loop.due_at));
        if (loop.source)
            if (auto prefix = webmail_account_prefix(loop.source->url)) TW_TRY(resolve_mail_evidence(c, loop, *prefix));
        Listed l;
        if (loop.due_at && *loop.due_at >= now - 172800 && *loop.due_at <= now + 259200) l.due_soon = loop.due_at;
        l.priority = settings.priority;
        l.loop = std::move(loop);
        listed.push_back(std::move(l));
    }
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        if (a.due_soon.has_value() != b.due_soon.has_value()) return a.due_soon.has_value();
        if (a.due_soon && *a.due_soon != *b.due_soon) return *a.due_soon < *b.due_soon;
        return a.priority > b.priority;
    });
    std::vector<LoopRecord> out;
    for (auto& l : listed) {
        if (out.size() == kListedLoops) break;
        out.push_back(std::move(l.loop));
    }
    return out;
}

}  // namespace tarnwick::loops
