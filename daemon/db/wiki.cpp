#include "daemon/db/wiki.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/unicode.h"
#include "core/text/char_props.h"

namespace tarnwick::wiki {

std::string slugify(std::string_view title) {
    std::string_view t = text::trim_ws(title);
    std::string out;
    bool dash = false;
    std::size_t i = 0;
    while (i < t.size()) {
        auto d = text::decode_at(t, i);
        i += d.len;
        if (text::is_alphanumeric(d.cp)) {
            text::append_lower(out, d.cp);
            dash = false;
        } else if (!out.empty() && !dash) {
            out += '-';
            dash = true;
        }
    }
    if (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

std::string alias_form(std::string_view name) {
    std::string joined;
    for (auto piece : text::split_ws(name)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    std::string lower = text::to_lower(joined);
    while (!lower.empty() && lower.back() == '.') lower.pop_back();
    return lower;
}

bool name_is_specific(std::string_view name) {
    if (name.size() >= 5) return true;
    return text::split_ws(name).size() >= 2;
}

bool contains_word(std::string_view hay, std::string_view name) {
    std::string n = text::to_lower(name);
    if (n.empty()) return false;
    std::size_t from = 0;
    while (true) {
        std::size_t at = hay.find(n, from);
        if (at == std::string_view::npos) return false;
        bool before_ok = true, after_ok = true;
        if (at > 0) {
            std::size_t b = at - 1;
            while (b > 0 && (static_cast<unsigned char>(hay[b]) & 0xC0) == 0x80) --b;
            before_ok = !text::is_alphanumeric(text::decode_at(hay, b).cp);
        }
        std::size_t end = at + n.size();
        if (end < hay.size()) after_ok = !text::is_alphanumeric(text::decode_at(hay, end).cp);
        if (before_ok && after_ok) return true;
        from = at + n.size();
    }
}

std::optional<std::filesystem::path> backfill_marker_path(const std::filesystem::path& db_path) {
    if (!db_path.has_parent_path()) return std::nullopt;
    return db_path.parent_path() / ".wiki-backfill";
}

Result<void> write_backfill_marker(const std::filesystem::path& path, const WikiBackfillMarker& m) {
    std::string text = "{\"v\":" + std::to_string(m.v) + ",\"done\":" + (m.done ? "true" : "false") +
                       ",\"oldest_done_ts\":" + std::to_string(m.oldest_done_ts) + "}";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (out) out.flush();
    if (!out) return fail("could not write " + path.string() + ": " + std::strerror(errno), "io");
    return {};
}

}  // namespace tarnwick::wiki

namespace tarnwick::db {

namespace {

std::vector<std::string> split_aliases(std::string_view s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= s.size()) {
        std::size_t semi = s.find(';', pos);
        std::string_view piece = s.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
        piece = text::trim_ws(piece);
        if (!piece.empty()) out.emplace_back(piece);
        if (semi == std::string_view::npos) break;
        pos = semi + 1;
    }
    return out;
}

std::vector<std::string> json_strings(const std::string& s) {
    auto j = nlohmann::json::parse(s, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return {};
    std::vector<std::string> out;
    for (const auto& e : j) {
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

template <class T, class F>
Result<std::vector<T>> collect(Statement& st, F&& map) {
    std::vector<T> out;
    while (TW_TRY(st.step())) out.push_back(TW_TRY(map(st)));
    return out;
}

std::string prefixed(const char* cols, const char* alias) {
    std::string out;
    std::string_view s = cols;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t comma = s.find(',', pos);
        std::string_view c = s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
        if (!out.empty()) out += ", ";
        out += alias;
        out += '.';
        out += c;
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

bool is_identity_type(std::string_view t) { return t == "person" || t == "org"; }

}  // namespace

Result<WikiPage> wiki_page_from_row(const Statement& r) {
    WikiPage p;
    p.slug = TW_TRY(r.text(0));
    p.page_type = TW_TRY(r.text(1));
    p.title = TW_TRY(r.text(2));
    p.aliases = split_aliases(TW_TRY(r.text(3)));
    p.summary = TW_TRY(r.text(4));
    p.body = TW_TRY(r.text(5));
    p.links = json_strings(TW_TRY(r.text(6)));
    p.snapshot_ids = json_strings(TW_TRY(r.text(7)));
    p.mention_count = TW_TRY(r.int64(8));
    p.first_seen = TW_TRY(r.int64(9));
    p.last_seen = TW_TRY(r.int64(10));
    p.is_dirty = TW_TRY(r.int64(11)) != 0;
    p.updated_at = TW_TRY(r.int64(12));
    p.model_used = TW_TRY(r.opt_text(13));
    return p;
}

Result<WikiFact> wiki_fact_from_row(const Statement& r) {
    WikiFact f;
    f.fact_id = TW_TRY(r.int64(0));
    f.slug = TW_TRY(r.text(1));
    f.fact = TW_TRY(r.text(2));
    f.as_of = TW_TRY(r.opt_text(3));
    f.source_snapshot_id = TW_TRY(r.opt_text(4));
    f.created_at = TW_TRY(r.int64(5));
    f.last_confirmed_at = TW_TRY(r.int64(6));
    f.invalid_at = TW_TRY(r.opt_int64(7));
    f.importance = TW_TRY(r.opt_real(8));
    return f;
}

Result<std::optional<WikiPage>> wiki_page_by_slug(Connection& c, std::string_view slug) {
    auto st = TW_TRY(c.cached(std::string("SELECT ") + WIKI_PAGE_COLUMNS + " FROM wiki_pages WHERE slug = ?1"));
    TW_TRY(st.bind(1, slug));
    if (!TW_TRY(st.step())) return std::optional<WikiPage>();
    return std::optional<WikiPage>(TW_TRY(wiki_page_from_row(st)));
}

Result<std::vector<WikiPage>> search_wiki_pages(Connection& c, std::string_view text, std::int64_t limit) {
    std::string q = fts5_quote(text);
    if (q.empty()) return std::vector<WikiPage>();
    return wiki_pages_for_listing(c, q, limit);
}

Result<std::vector<WikiPage>> wiki_pages_for_listing(Connection& c, std::string_view match_text, std::int64_t limit) {
    auto st = TW_TRY(c.prepare("SELECT " + prefixed(WIKI_PAGE_COLUMNS, "w") +
                               " FROM wiki_fts f JOIN wiki_pages w ON w.rowid = f.rowid WHERE wiki_fts MATCH ?1 "
                               "ORDER BY rank LIMIT ?2"));
    TW_TRY(st.bind_all(match_text, limit));
    return collect<WikiPage>(st, wiki_page_from_row);
}

namespace {
Result<std::vector<WikiFact>> facts_matching(Connection& c, std::string_view match, std::int64_t limit) {
    auto st = TW_TRY(c.cached("SELECT " + prefixed(WIKI_FACT_COLUMNS, "w") +
                              " FROM wiki_facts_fts f JOIN wiki_facts w ON w.fact_id = f.rowid WHERE wiki_facts_fts "
                              "MATCH ?1 AND w.invalid_at IS NULL ORDER BY f.rank LIMIT ?2"));
    TW_TRY(st.bind_all(match, limit));
    return collect<WikiFact>(st, wiki_fact_from_row);
}
}  // namespace

Result<std::vector<WikiFact>> search_wiki_facts(Connection& c, std::string_view text, std::int64_t limit) {
    std::string q = fts5_quote(text);
    if (q.empty()) return std::vector<WikiFact>();
    return facts_matching(c, q, limit);
}

Result<std::vector<WikiFact>> search_wiki_facts_matching(Connection& c, std::string_view match_text) {
    return facts_matching(c, match_text, 8);
}

Result<std::vector<WikiFact>> wiki_facts_for_slug(Connection& c, std::string_view slug, std::int64_t limit) {
    auto st = TW_TRY(c.cached(std::string("SELECT ") + WIKI_FACT_COLUMNS +
                              " FROM wiki_facts WHERE slug = ?1 AND invalid_at IS NULL ORDER BY last_confirmed_at "
                              "DESC LIMIT ?2"));
    TW_TRY(st.bind_all(slug, limit));
    return collect<WikiFact>(st, wiki_fact_from_row);
}

Result<WikiFactRow> map_wiki_fact_row(const Statement& row) {
    WikiFactRow r;
    r.fact_id = TW_TRY(row.int64(0));
    r.fact = TW_TRY(row.text(1));
    r.source_snapshot_id = TW_TRY(row.opt_text(2));
    return r;
}

Result<std::vector<WikiFactRow>> live_wiki_fact_rows(Connection& c, std::string_view slug) {
    auto st = TW_TRY(c.cached("SELECT fact_id, fact, source_snapshot_id FROM wiki_facts\n"
                              "WHERE slug = ?1 AND invalid_at IS NULL"));
    TW_TRY(st.bind(1, slug));
    return collect<WikiFactRow>(st, map_wiki_fact_row);
}

Result<void> save_regenerated_wiki_page(Connection& c, std::string_view slug, std::string_view summary,
                                        std::string_view body, const std::vector<std::string>& links,
                                        std::string_view model, std::int64_t now) {
    auto st = TW_TRY(c.prepare(
        "UPDATE wiki_pages SET summary = ?2, body = ?3, links = ?4, model_used = ?5, updated_at = ?6, is_dirty = 0, "
        "regen_failures = 0, regen_blocked_until = NULL, regen_block_reason = NULL WHERE slug = ?1 AND NOT EXISTS "
        "(SELECT 1 FROM personalization_wiki e WHERE e.slug = wiki_pages.slug AND e.pinned = 1)"));
    TW_TRY(st.bind_all(slug, summary, body, nlohmann::json(links).dump(), model, now));
    TW_TRY(st.run());
    return {};
}

std::vector<std::string> wiki_pages_for_titles(Connection& c, const std::vector<std::string>& titles) {
    std::vector<std::string> out;
    for (const auto& t : titles) {
        auto page = wiki_page_by_slug(c, wiki::slugify(t));
        std::string_view summary = page && *page ? text::trim_ws((*page)->summary) : std::string_view();
        if (summary.empty()) {
            out.push_back(t);
            continue;
        }
        std::string_view cut = text::truncate_chars(summary, 200);
        std::string entry = t + " \u2014 " + std::string(cut);
        if (cut.size() < summary.size()) entry += "\u2026";
        out.push_back(std::move(entry));
    }
    return out;
}

Result<std::vector<WikiPage>> list_wiki_pages(Connection& c, std::optional<std::string_view> page_type,
                                              std::int64_t limit) {
    if (page_type) {
        auto st = TW_TRY(c.cached(std::string("SELECT ") + WIKI_PAGE_COLUMNS +
                                  " FROM wiki_pages WHERE page_type = ?1 ORDER BY mention_count DESC, last_seen DESC "
                                  "LIMIT ?2"));
        TW_TRY(st.bind_all(*page_type, limit));
        return collect<WikiPage>(st, wiki_page_from_row);
    }
    auto st = TW_TRY(c.cached(std::string("SELECT ") + WIKI_PAGE_COLUMNS +
                              " FROM wiki_pages ORDER BY mention_count DESC, last_seen DESC LIMIT ?1"));
    TW_TRY(st.bind(1, limit));
    return collect<WikiPage>(st, wiki_page_from_row);
}

void sort_name_matches(std::vector<NameMatch>& m) {
    std::stable_sort(m.begin(), m.end(), [](const NameMatch& a, const NameMatch& b) {
        if (a.name_len != b.name_len) return a.name_len > b.name_len;
        return a.last_seen > b.last_seen;
    });
}

Result<std::vector<WikiPage>> wiki_pages_by_slugs(Connection& c, const std::vector<NameMatch>& matches) {
    std::vector<WikiPage> out;
    for (const auto& m : matches) {
        auto p = TW_TRY(wiki_page_by_slug(c, m.slug));
        if (p) out.push_back(std::move(*p));
    }
    return out;
}

const char* wiki_match_kind_name(WikiMatchKind k) {
    switch (k) {
        case WikiMatchKind::slug: return "slug";
        case WikiMatchKind::title: return "title";
        case WikiMatchKind::alias: return "alias";
    }
    return "?";
}

Result<std::optional<std::string>> wiki_slug_by_alias(Connection& c, std::string_view name) {
    std::string form = wiki::alias_form(name);
    if (form.empty()) return std::optional<std::string>();
    std::string escaped;
    for (char ch : form) {
        if (ch == '\\' || ch == '%' || ch == '_') escaped += '\\';
        escaped += ch;
    }
    std::vector<std::string> candidates;
    {
        auto st = TW_TRY(c.cached(
            "SELECT slug FROM wiki_pages WHERE lower(aliases) LIKE '%' || ?1 || '%' ESCAPE '\\' LIMIT 4"));
        TW_TRY(st.bind(1, escaped));
        while (TW_TRY(st.step())) candidates.push_back(TW_TRY(st.text(0)));
    }
    std::optional<std::string> found;
    int matches = 0;
    for (const auto& slug : candidates) {
        auto page = TW_TRY(wiki_page_by_slug(c, slug));
        if (!page) continue;
        bool equal = std::any_of(page->aliases.begin(), page->aliases.end(),
                                 [&](const std::string& a) { return wiki::alias_form(a) == form; });
        if (!equal || !is_identity_type(page->page_type)) continue;
        ++matches;
        found = page->slug;
    }
    if (matches != 1) return std::optional<std::string>();
    return found;
}

Result<std::optional<WikiMatch>> wiki_slug_by_title(Connection& c, std::string_view raw) {
    std::string_view name = text::trim_ws(raw);
    if (text::char_count(name) <= 1) return std::optional<WikiMatch>();
    std::string slug = wiki::slugify(name);
    if (!slug.empty()) {
        auto page = TW_TRY(wiki_page_by_slug(c, slug));
        if (page && is_identity_type(page->page_type))
            return std::optional<WikiMatch>(WikiMatch{page->slug, WikiMatchKind::slug});
    }
    std::vector<std::string> kept;
    {
        auto st = TW_TRY(c.cached("SELECT slug, page_type FROM wiki_pages WHERE lower(title) = ?1 LIMIT 3"));
        TW_TRY(st.bind(1, text::to_lower(name)));
        while (TW_TRY(st.step())) {
            std::string s = TW_TRY(st.text(0));
            std::string t = TW_TRY(st.text(1));
            if (is_identity_type(t)) kept.push_back(std::move(s));
        }
    }
    if (kept.size() == 1) return std::optional<WikiMatch>(WikiMatch{kept[0], WikiMatchKind::title});
    if (kept.size() > 1) return std::optional<WikiMatch>();
    if (!text::has_white_space(name) && text::char_count(name) <= 2) return std::optional<WikiMatch>();
    auto alias = TW_TRY(wiki_slug_by_alias(c, name));
    if (!alias) return std::optional<WikiMatch>();
    return std::optional<WikiMatch>(WikiMatch{*alias, WikiMatchKind::alias});
}

Result<std::vector<ChronicleDoc>> recent_chronicle_docs(Connection& c, std::int64_t since) {
    auto st = TW_TRY(c.cached(
        "SELECT level, period_key, summary_text, generated_at FROM chronicle WHERE generated_at > ?1 AND "
        "length(summary_text) >= 32 AND summary_text NOT LIKE '(%'"));
    TW_TRY(st.bind(1, since));
    std::vector<ChronicleDoc> out;
    static const char* levels[] = {"hour", "day", "week", "month", "year", "decade"};
    while (TW_TRY(st.step())) {
        std::string level = TW_TRY(st.text(0));
        std::string period = TW_TRY(st.text(1));
        std::string summary = TW_TRY(st.text(2));
        if (std::find(std::begin(levels), std::end(levels), level) == std::end(levels)) continue;
        out.push_back({"chronicle:" + level + ":" + period, "[" + level + " " + period + "]\n" + summary});
    }
    return out;
}

}  // namespace tarnwick::db
