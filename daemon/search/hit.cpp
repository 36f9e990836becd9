#include "daemon/search/hit.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/unicode.h"
#include "daemon/search/best_rows.h"

namespace tarnwick::search {

namespace {

void append_quoted(std::string& out, std::string_view piece) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char ch : piece) {
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
}

bool white_at(std::string_view s, std::size_t pos) {
    return text::is_white_space(text::next_code_point(s, pos));
}

// A user who types several words between quotes asks for them as one phrase.
// The quoted run must open a piece and close one (end of the query or white
// space after the closing quote) and hold white space between its words; its
// words, joined by single spaces, are returned with the position after it.
std::optional<std::pair<std::string, std::size_t>> quoted_run(std::string_view q, std::size_t open) {
    if (q[open] != '"') return std::nullopt;
    std::size_t close = q.find('"', open + 1);
    while (close != std::string_view::npos) {
        const std::size_t after = close + 1;
        if (after == q.size() || white_at(q, after)) break;
        close = q.find('"', after);
    }
    if (close == std::string_view::npos) return std::nullopt;
    std::string words;
    bool gap = false;
    std::size_t pos = open + 1;
    while (pos < close) {
        const std::size_t at = pos;
        const char32_t c = text::next_code_point(q, pos);
        if (text::is_white_space(c)) {
            gap = !words.empty();
            continue;
        }
        if (gap) {
            words += ' ';
            gap = false;
        }
        words.append(q.substr(at, pos - at));
    }
    // One word between quotes is an ordinary piece: the quotes stay literal.
    if (words.find(' ') == std::string::npos) return std::nullopt;
    return std::make_pair(std::move(words), close + 1);
}

}  // namespace

std::string fts_match_text(std::string_view query) {
    std::string out;
    std::size_t pos = 0;
    std::string piece;
    auto flush = [&] {
        if (piece.empty()) return;
        append_quoted(out, piece);
        piece.clear();
    };
    while (pos < query.size()) {
        if (piece.empty()) {
            if (auto run = quoted_run(query, pos)) {
                append_quoted(out, run->first);
                pos = run->second;
                continue;
            }
        }
        std::size_t at = pos;
        char32_t c = text::next_code_point(query, pos);
        if (text::is_white_space(c)) {
            flush();
        } else {
            piece.append(query.substr(at, pos - at));
        }
    }
    flush();
    return out;
}

std::vector<std::string> fts_phrases(std::string_view m) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        std::size_t q = m.find('"', i);
        if (q == std::string_view::npos) break;
        std::string phrase;
        std::size_t j = q + 1;
        while (j < m.size()) {
            if (m[j] == '"') {
                if (j + 1 < m.size() && m[j + 1] == '"') {
                    phrase += '"';
                    j += 2;
                    continue;
                }
                break;  // closing quote
            }
            phrase += m[j++];
        }
        std::string term = text::to_lower(text::trim_ws(phrase));
        if (!term.empty() && std::find(out.begin(), out.end(), term) == out.end()) out.push_back(std::move(term));
        if (j >= m.size()) break;
        i = j + 1;
    }
    return out;
}

std::vector<std::string_view> fts_pieces(std::string_view m) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < m.size()) {
        if (m[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t j = i;
        if (m[i] == '"') {
            // Past the closing quote: a doubled quote is one inside the phrase.
            j = i + 1;
            while (j < m.size()) {
                if (m[j] == '"') {
                    if (j + 1 < m.size() && m[j + 1] == '"') {
                        j += 2;
                        continue;
                    }
                    ++j;
                    break;
                }
                ++j;
            }
        }
        // Unquoted text (not written by fts_match_text) ends at a space.
        while (j < m.size() && m[j] != ' ') ++j;
        out.push_back(m.substr(i, j - i));
        i = j;
    }
    return out;
}

LoweredText lowercase_with_offsets(std::string_view s) {
    LoweredText r;
    auto& [low, map] = r;
    low.resize(s.size());
    // Bytes below 0x80 are whole characters, lowered in place: the common
    // case, without decoding and without an offset table.
    std::size_t pos = 0;
    for (; pos < s.size(); ++pos) {
        const auto b = static_cast<unsigned char>(s[pos]);
        if (b >= 0x80) break;
        low[pos] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
    }
    if (pos == s.size()) return r;
    low.resize(pos);
    map.reserve(s.size());
    for (std::size_t i = 0; i < pos; ++i) map.push_back(i);
    while (pos < s.size()) {
        const std::size_t at = pos;
        if (const auto b = static_cast<unsigned char>(s[at]); b < 0x80) {
            low += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
            map.push_back(at);
            ++pos;
            continue;
        }
        const char32_t c = text::next_code_point(s, pos);
        const std::size_t before = low.size();
        if (c < 0x80) {
            low += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        } else {
            low += text::to_lower(s.substr(at, pos - at));
        }
        map.insert(map.end(), low.size() - before, at);
    }
    return r;
}

namespace {

bool is_boundary(std::string_view s, std::size_t i) {
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::size_t char_end(std::string_view s, std::size_t start) {
    std::size_t p = start;
    text::next_code_point(s, p);
    return p;
}

constexpr std::size_t kBefore = 133;
constexpr std::size_t kWindow = 400;

constexpr std::size_t kUndecided = std::string::npos - 1;

// Lowers A-Z in place, eight bytes at a time; false (and `s` left partly
// lowered) when a byte is not ASCII.
bool lower_ascii_in_place(std::string& s) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & high) return false;
        // With every byte below 0x80, adding 0x80 - 'A' sets the top bit of
        // bytes from 'A' up, adding 0x80 - 'Z' - 1 of bytes past 'Z'.
        const std::uint64_t upper = ((w + (0x80 - 'A') * ones) & ~(w + (0x80 - 'Z' - 1) * ones)) & high;
        w |= upper >> 2;
        std::memcpy(s.data() + i, &w, 8);
    }
    for (; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x80) return false;
        if (b >= 'A' && b <= 'Z') s[i] = static_cast<char>(b + 32);
    }
    return true;
}

// Where the first of the (lower-cased) terms starts in `text`, lowering the
// text a piece at a time from its start and stopping at the piece that holds
// a match, instead of lowering the whole text first. Each piece is read with
// enough of the next that a term starting in it fits. Pieces of ASCII only:
// at the first other byte the answer is left undecided (kUndecided), and
// the caller lowers the whole text. npos when no term occurs.
std::size_t first_term_in_ascii(std::string_view text, const std::vector<std::string>& terms) {
    constexpr std::size_t kPiece = 512;
    std::size_t longest = 0;
    for (const auto& t : terms) longest = std::max(longest, t.size());
    std::string low;
    for (std::size_t from = 0; from < text.size(); from += kPiece) {
        const std::size_t to = std::min(text.size(), from + kPiece + longest - 1);
        low.assign(text.substr(from, to - from));
        if (!lower_ascii_in_place(low)) return kUndecided;
        std::size_t best = std::string::npos;
        for (const auto& t : terms)
            if (const std::size_t f = low.find(t); f < kPiece) best = std::min(best, f);
        if (best != std::string::npos) return from + best;
    }
    return std::string::npos;
}

}  // namespace

namespace {

// A letter or digit of any script: every byte of a character beyond ASCII
// counts as part of a word.
bool word_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

// Whether [from, to) of `s` is a whole word of it: neither end runs on into
// a letter or digit.
bool whole_word(std::string_view s, std::size_t from, std::size_t to) {
    const bool starts = from == 0 || !word_byte(s[from - 1]) || !word_byte(s[from]);
    const bool ends = to >= s.size() || !word_byte(s[to]) || !word_byte(s[to - 1]);
    return starts && ends;
}

}  // namespace

std::string snippet(std::string_view textv, const std::vector<std::string>& raw_terms) {
    return excerpt(textv, raw_terms).marked;
}

Excerpt excerpt(std::string_view textv, const std::vector<std::string>& raw_terms, bool marks) {
    std::vector<std::string> terms;
    for (const auto& t : raw_terms) {
        std::string l = text::to_lower(t);
        if (!l.empty()) terms.push_back(std::move(l));
    }
    const std::size_t len = textv.size();
    std::size_t start = 0;
    std::size_t end = std::min(kWindow, len);
    if (!terms.empty()) {
        std::size_t h = first_term_in_ascii(textv, terms);
        if (h == kUndecided) {
            const auto lowered = lowercase_with_offsets(textv);
            std::size_t best = std::string::npos;
            for (const auto& t : terms) best = std::min(best, lowered.low.find(t));
            h = best == std::string::npos ? best : lowered.source(best);
        }
        if (h != std::string::npos) {
            start = h < kBefore ? 0 : h - kBefore;
            end = std::min(start + kWindow, len);
        }
    }
    while (start > 0 && !is_boundary(textv, start)) --start;
    while (end < len && !is_boundary(textv, end)) ++end;
    const std::string_view window = textv.substr(start, end - start);

    std::string out;
    out.reserve(window.size() + 16);
    if (start > 0) out += "\u2026";
    Excerpt result;
    result.plain = out;
    result.plain.append(window);
    if (end < len) result.plain += "\u2026";
    if (!marks) return result;
    std::size_t emitted = 0;
    if (!terms.empty()) {
        const auto wlowered = lowercase_with_offsets(window);
        const std::string& wlow = wlowered.low;
        std::size_t pos = 0;
        while (true) {
            std::size_t occ = std::string::npos;
            std::size_t occ_len = 0;
            for (const auto& t : terms) {
                std::size_t f = wlow.find(t, pos);
                if (f == std::string::npos) continue;
                if (f < occ || (f == occ && t.size() < occ_len)) {
                    occ = f;
                    occ_len = t.size();
                }
            }
            if (occ == std::string::npos) break;
            const std::size_t w = wlowered.source(occ);
            const std::size_t span_end = char_end(window, wlowered.source(occ + occ_len - 1));
            if (w >= emitted && whole_word(window, w, span_end)) {
                out.append(window.substr(emitted, w - emitted));
                out += '[';
                out.append(window.substr(w, span_end - w));
                out += ']';
                emitted = span_end;
            }
            pos = occ + occ_len;
        }
    }
    out.append(window.substr(emitted));
    if (end < len) out += "\u2026";
    result.marked = std::move(out);
    return result;
}

namespace {

// Every column of a hit row but its text (column 6).
Result<void> read_hit_fields(const db::Statement& row, SearchHit& h) {
    h.snapshot_id = TW_TRY(row.text(0));
    h.app = TW_TRY(row.text(1));
    h.window_title = TW_TRY(row.text(2));
    h.url = TW_TRY(row.opt_text(3));
    h.domain = TW_TRY(row.opt_text(4));
    h.captured_at = TW_TRY(row.int64(5));
    h.score = TW_TRY(row.real(7));
    h.focused_name = TW_TRY(row.opt_text(8));
    h.focused_role = TW_TRY(row.opt_text(9));
    h.focused_path = TW_TRY(row.opt_text(10));
    return {};
}

}  // namespace

Result<SearchHit> snapshot_hit_from_row(const db::Statement& row, const std::vector<std::string>& terms) {
    SearchHit h;
    // Only the snippet is kept of the text, which can be long: read in place.
    const std::string_view full = TW_TRY(row.text_view(6));
    TW_TRY(read_hit_fields(row, h));
    auto e = excerpt(full, terms);
    h.text = std::move(e.plain);
    h.marked = std::move(e.marked);
    return h;
}

void make_excerpt(SearchHit& hit, const std::vector<std::string>& terms, bool marks) {
    if (!hit.whole_text) return;
    auto e = excerpt(*hit.whole_text, terms, marks);
    hit.text = std::move(e.plain);
    hit.marked = std::move(e.marked);
    hit.whole_text.reset();
}

namespace {

constexpr const char* kHitColumns =
    "SELECT s.snapshot_id, s.app, s.window_title, s.url, s.domain, s.captured_at, "
    "COALESCE(s.body, s.content) AS text, -fts.rank AS score, s.focused_name, s.focused_role, "
    "s.focused_path FROM snapshots_fts AS fts JOIN snapshots AS s ON s.rowid = fts.rowid "
    "WHERE snapshots_fts MATCH ?1 ";

Result<std::vector<SearchHit>> collect(db::Statement& st, const std::vector<std::string>& terms) {
    std::vector<SearchHit> out;
    while (TW_TRY(st.step())) out.push_back(TW_TRY(snapshot_hit_from_row(st, terms)));
    return out;
}

}  // namespace

Result<std::vector<SearchHit>> snapshot_candidates_fts(db::Connection& c, std::string_view match_text,
                                                       std::int64_t from, std::int64_t to,
                                                       std::int64_t limit) {
    const auto terms = fts_phrases(match_text);
    auto st = TW_TRY(c.prepare(std::string(kHitColumns) +
                               "AND s.captured_at >= ?2 AND s.captured_at < ?3 ORDER BY fts.rank LIMIT ?4"));
    TW_TRY(st.bind_all(match_text, from, to, limit));
    return collect(st, terms);
}

}  // namespace tarnwick::search

namespace tarnwick::search {

namespace {

// The hits for rows ranked already, in their order; nothing when a row has
// no snapshot (the joined query would have skipped it and taken the next).
Result<std::optional<std::vector<SearchHit>>> hits_for_rows(db::Connection& c, std::string_view match_text,
                                                            const std::vector<RankedRow>& rows, Excerpts excerpts) {
    const auto terms = excerpts == Excerpts::made ? fts_phrases(match_text) : std::vector<std::string>{};
    auto st = TW_TRY(c.cached(
        "SELECT s.snapshot_id, s.app, s.window_title, s.url, s.domain, s.captured_at, "
        "COALESCE(s.body, s.content) AS text, ?2 AS score, s.focused_name, s.focused_role, s.focused_path "
        "FROM snapshots AS s WHERE s.rowid = ?1"));
    std::vector<SearchHit> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        TW_TRY(st.bind_all(r.rowid, r.score));
        if (!TW_TRY(st.step())) return std::optional<std::vector<SearchHit>>();
        if (excerpts == Excerpts::made) {
            out.push_back(TW_TRY(snapshot_hit_from_row(st, terms)));
        } else {
            SearchHit h;
            h.whole_text = std::make_shared<const std::string>(TW_TRY(st.text_view(6)));
            TW_TRY(read_hit_fields(st, h));
            out.push_back(std::move(h));
        }
        TW_TRY(st.reset());
    }
    return std::optional(std::move(out));
}

}  // namespace

}  // namespace tarnwick::search

namespace tarnwick::search::bm25 {

Result<std::vector<search::SearchHit>> search(db::Connection& c, std::string_view match_text,
                                              std::int64_t limit, Excerpts excerpts) {
    static const auto log = tarnwick::log::get("tarnwick_d::search::bm25");
    log.debug("search query={} limit={}", match_text, limit);
    const auto rows = TW_TRY(search::best_rows(c, match_text, limit));
    if (auto hits = TW_TRY(search::hits_for_rows(c, match_text, rows, excerpts))) return std::move(*hits);
    return search_engine_sorted(c, match_text, limit);
}

Result<std::vector<search::SearchHit>> search_engine_sorted(db::Connection& c, std::string_view match_text,
                                                            std::int64_t limit) {
    const auto terms = search::fts_phrases(match_text);
    auto st = TW_TRY(c.cached(std::string(search::kHitColumns) + "ORDER BY fts.rank LIMIT ?2"));
    TW_TRY(st.bind_all(match_text, limit));
    return search::collect(st, terms);
}

Result<std::vector<search::SearchHit>> search_newest(db::Connection& c, std::string_view match_text,
                                                     std::int64_t limit, std::int64_t newest) {
    // Rowids grow as snapshots are stored: the newest matches are the first
    // `newest` of a walk by rowid from the top, ranked as they pass.
    return hits_of_newest(c, match_text, limit, TW_TRY(search::best_newest_rows(c, match_text, limit, newest)),
                          Excerpts::made);
}

Result<std::vector<search::SearchHit>> hits_of_newest(db::Connection& c, std::string_view match_text,
                                                      std::int64_t limit, const search::NewestRows& found,
                                                      Excerpts excerpts) {
    if (auto hits = TW_TRY(search::hits_for_rows(c, match_text, found.rows, excerpts))) return std::move(*hits);
    // A ranked row is gone: the engine ranks the same rows once more.
    if (!found.floor) return search_engine_sorted(c, match_text, limit);
    const auto terms = search::fts_phrases(match_text);
    auto st = TW_TRY(c.cached(std::string(search::kHitColumns) + "AND fts.rowid >= ?3 ORDER BY fts.rank LIMIT ?2"));
    TW_TRY(st.bind_all(match_text, limit, *found.floor));
    return search::collect(st, terms);
}

}  // namespace tarnwick::search::bm25
