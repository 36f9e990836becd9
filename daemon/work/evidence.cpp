#include "daemon/work/evidence.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "core/text/programs.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::work_evidence {
namespace {

using nlohmann::json;
namespace wj = json_read;

// Words of application names whose windows show a model's answers or this
// product; terminals and the editors with a coding assistant built in are the
// program table's.
constexpr std::string_view kExcludedApps[] = {"codex", "terminal", "tarnwick", "chatgpt", "claude", "cursor"};
constexpr std::string_view kExcludedUrls[] = {"chatgpt.com", "chat.openai.com", "claude.ai",
                                              "localhost",   "127.0.0.1",       "file://"};

// The exclusion words go into the statement as LIKE patterns: no quote
// and no LIKE wildcard may appear in them.
constexpr bool plain_words(const std::string_view* words, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        for (char ch : words[i])
            if (ch == '\'' || ch == '%' || ch == '_' || ch == '\\') return false;
    return true;
}
static_assert(plain_words(kExcludedApps, std::size(kExcludedApps)));
static_assert(plain_words(kExcludedUrls, std::size(kExcludedUrls)));

Result<Claim> claim_from_json(const json& v) {
    static constexpr std::array<std::string_view, 7> kFields = {
        "id", "kind", "title", "statement", "state", "terms", "source_snapshot_ids"};
    auto f = TW_TRY(wj::read_struct(v, "Claim", kFields));
    Claim c;
    c.id = TW_TRY(wj::read_string(*f[0]));
    c.kind = TW_TRY(wj::read_string(*f[1]));
    c.title = TW_TRY(wj::read_string(*f[2]));
    c.statement = TW_TRY(wj::read_string(*f[3]));
    c.state = *f[4];
    c.terms = TW_TRY(wj::read_strings(*f[5]));
    c.source_snapshot_ids = TW_TRY(wj::read_strings(*f[6]));
    return c;
}

Result<Source> source_from_json(const json& v) {
    static constexpr std::array<std::string_view, 8> kFields = {
        "snapshot_id", "content_hash", "captured_at", "available_at", "app", "url", "window_title", "passages"};
    auto f = TW_TRY(wj::read_struct(v, "Source", kFields));
    Source s;
    s.snapshot_id = TW_TRY(wj::read_string(*f[0]));
    s.content_hash = TW_TRY(wj::read_string(*f[1]));
    s.captured_at = TW_TRY(wj::read_i64(*f[2]));
    s.available_at = TW_TRY(wj::read_i64(*f[3]));
    s.app = TW_TRY(wj::read_string(*f[4]));
    s.url = TW_TRY(wj::read_string(*f[5]));
    s.window_title = TW_TRY(wj::read_string(*f[6]));
    s.passages = TW_TRY(wj::read_strings(*f[7]));
    return s;
}

}  // namespace

Result<Bundle> bundle_from_json(const json& v) {
    static constexpr std::array<std::string_view, 5> kFields = {"claim", "as_of", "sources", "matching_sources",
                                                                "fingerprint"};
    auto f = TW_TRY(wj::read_struct(v, "Bundle", kFields));
    Bundle b;
    b.claim = TW_TRY(claim_from_json(*f[0]));
    b.as_of = TW_TRY(wj::read_i64(*f[1]));
    for (const json* s : TW_TRY(wj::read_seq(*f[2]))) b.sources.push_back(TW_TRY(source_from_json(*s)));
    b.matching_sources = TW_TRY(wj::read_u64(*f[3]));
    b.fingerprint = TW_TRY(wj::read_string(*f[4]));
    return b;
}

namespace {

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) { return (ch & 0x80) == 0; });
}

}  // namespace

bool source_allowed(std::string_view app, std::string_view url) {
    // ASCII text folds the same byte by byte; only other text needs the
    // full Unicode lower-casing.
    const std::string a = is_ascii(app) ? text::to_lower_ascii(app) : text::to_lower(app);
    const std::string u = is_ascii(url) ? text::to_lower_ascii(url) : text::to_lower(url);
    for (auto w : kExcludedApps)
        if (a.find(w) != std::string::npos) return false;
    if (text::is_terminal(app) || text::is_program_kind(app, text::ProgramKind::assistant_editor)) return false;
    for (auto w : kExcludedUrls)
        if (u.find(w) != std::string::npos) return false;
    return true;
}

CandidateSource candidate_from(db::SnapshotEvidence e) {
    CandidateSource c;
    c.content = std::move(e.content);
    c.source.snapshot_id = std::move(e.snapshot_id);
    c.source.content_hash = sha256_hex(c.content);
    c.source.captured_at = e.captured_at;
    c.source.available_at = e.available_at;
    c.source.app = std::move(e.app);
    c.source.url = std::move(e.url);
    c.source.window_title = std::move(e.window_title);
    return c;
}

Result<std::vector<CandidateSource>> query_candidates(db::Connection& conn, const std::vector<std::string>& terms,
                                                      std::int64_t as_of) {
    // Each term is one quoted phrase, so no term can change the query syntax.
    std::string match;
    for (const auto& t : terms) {
        if (text::trim_ws(t).empty()) continue;
        std::string phrase = "\"";
        for (char ch : t) phrase += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        phrase += '"';
        match += (match.empty() ? "" : " OR ") + phrase;
    }
    if (match.empty()) return std::vector<CandidateSource>{};
    match = "(" + match + ")";

    static const std::vector<std::string_view> apps(std::begin(kExcludedApps), std::end(kExcludedApps));
    static const std::vector<std::string_view> urls(std::begin(kExcludedUrls), std::end(kExcludedUrls));
    std::vector<CandidateSource> out;
    for (auto& e : TW_TRY(db::snapshots_matching_by(conn, match, as_of, apps, urls))) {
        // The statement folds only ASCII letters; this repeats the test with
        // full case folding.
        if (source_allowed(e.app, e.url)) out.push_back(candidate_from(std::move(e)));
    }
    return out;
}

std::string candidate_fingerprint(const std::vector<CandidateSource>& candidates) {
    std::string lines;
    char num[24];
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& s = candidates[i].source;
        if (i) lines += '\n';
        lines += s.snapshot_id;
        lines += ':';
        const auto end = std::to_chars(num, num + sizeof num, s.available_at).ptr;
        lines.append(num, end);
        lines += ':';
        lines += s.content_hash;
    }
    return sha256_hex(lines);
}

void referenced_snapshot_ids(const json& v, std::vector<std::string>& out) {
    if (v.is_array()) {
        for (const auto& e : v) referenced_snapshot_ids(e, out);
        return;
    }
    if (!v.is_object()) return;
    // The object's members come in ascending key order already.
    for (const auto& [key, value] : v.items()) {
        if (key == "source_snapshot_ids") {
            if (value.is_array())
                for (const auto& e : value)
                    if (e.is_string()) out.push_back(e.get<std::string>());
        } else if (key == "snapshot_id" || key == "source_snapshot_id") {
            if (value.is_string()) out.push_back(value.get<std::string>());
        } else {
            referenced_snapshot_ids(value, out);
        }
    }
}

Result<bool> recheck_evidence(db::Connection& conn, const json& document, std::int64_t cut_off) {
    if (!document.is_object()) return true;
    auto it = document.find("evidence_checks");
    if (it == document.end() || !it->is_array()) return true;
    for (const json& element : *it) {
        const Bundle b = TW_TRY(bundle_from_json(element));
        const auto candidates = TW_TRY(query_candidates(conn, b.claim.terms, cut_off));
        if (candidate_fingerprint(candidates) != b.fingerprint) return false;
        for (const auto& s : b.sources) {
            const auto content = TW_TRY(db::snapshot_content_available_at(conn, s.snapshot_id, s.available_at));
            if (!content) return false;
            if (sha256_hex(*content) != s.content_hash) return false;
        }
    }
    return true;
}

}  // namespace tarnwick::work_evidence
