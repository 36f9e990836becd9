#include "daemon/search/wiki_memory.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "daemon/db/snapshot.h"
#include "daemon/db/wiki.h"
#include "daemon/db/wiki_mention.h"
#include "daemon/server/reply.h"

namespace tarnwick::wiki_memory {

namespace {

constexpr std::size_t kMaxSources = 12;

nlohmann::json opt(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); }

nlohmann::json page_json(const db::WikiPage& p) {
    return nlohmann::json{{"aliases", p.aliases},   {"body", p.body},
                          {"first_seen", p.first_seen}, {"is_dirty", p.is_dirty},
                          {"last_seen", p.last_seen}, {"links", p.links},
                          {"mention_count", p.mention_count}, {"model_used", opt(p.model_used)},
                          {"page_type", p.page_type}, {"slug", p.slug},
                          {"snapshot_ids", p.snapshot_ids}, {"summary", p.summary},
                          {"title", p.title},         {"updated_at", p.updated_at}};
}

nlohmann::json snapshot_json(const db::Snapshot& s) {
    return nlohmann::json{{"app", s.app},
                          {"body", opt(s.body)},
                          {"body_v", s.body_v},
                          {"captured_at", s.captured_at},
                          {"content", s.content},
                          {"domain", opt(s.domain)},
                          {"duration_s", std::isfinite(s.duration_s) ? nlohmann::json(s.duration_s) : nlohmann::json()},
                          {"focused_name", opt(s.focused_name)},
                          {"focused_path", opt(s.focused_path)},
                          {"focused_role", opt(s.focused_role)},
                          {"last_seen_at", s.last_seen_at},
                          {"schema_v", s.schema_v},
                          {"sighting_count", s.sighting_count},
                          {"snapshot_id", s.snapshot_id},
                          {"url", opt(s.url)},
                          {"window_title", s.window_title}};
}

struct Memory {
    std::int64_t revision = 0;
    bool pinned = false;
    std::string corrections, draft_body;
};

Result<std::optional<Memory>> read_memory(db::Connection& c, std::string_view slug) {
    auto st = TW_TRY(c.cached("SELECT revision, pinned, corrections, draft_body FROM personalization_wiki WHERE slug = ?1"));
    TW_TRY(st.bind(1, slug));
    if (!TW_TRY(st.step())) return std::optional<Memory>();
    return std::optional<Memory>(
        Memory{TW_TRY(st.int64(0)), TW_TRY(st.int64(1)) != 0, TW_TRY(st.text(2)), TW_TRY(st.text(3))});
}

Result<void> add_history(db::Connection& c, std::string_view slug, std::string_view summary, std::string_view body,
                         std::string_view corrections, std::int64_t at) {
    auto st = TW_TRY(c.cached(
        "INSERT INTO personalization_wiki_history(slug, summary, body, corrections, saved_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
    TW_TRY(st.bind_all(slug, summary, body, corrections, at));
    TW_TRY(st.run());
    return {};
}

}  // namespace

Result<nlohmann::json> get_personalization_memory(db::Connection& c, std::string_view slug) {
    auto page = TW_TRY(db::wiki_page_by_slug(c, slug));
    if (!page) return fail(std::string(kNotFound), std::string(server::kNoSuchItemCode));
    const auto stored = TW_TRY(read_memory(c, slug));
    Memory m = stored.value_or(Memory{});
    // Only a pinned memory is the user's text; otherwise the page as it
    // stands is what the user would edit.
    if (!m.pinned) m.draft_body = page->body;
    auto history = nlohmann::json::array();
    {
        auto st = TW_TRY(c.cached(
            "SELECT history_id, summary, body, corrections, saved_at FROM personalization_wiki_history WHERE slug = ?1 "
            "ORDER BY history_id DESC LIMIT 30"));
        TW_TRY(st.bind(1, slug));
        while (TW_TRY(st.step()))
            history.push_back({{"id", TW_TRY(st.int64(0))},
                               {"summary", TW_TRY(st.text(1))},
                               {"body", TW_TRY(st.text(2))},
                               {"corrections", TW_TRY(st.text(3))},
                               {"saved_at", TW_TRY(st.int64(4))}});
    }
    auto sources = nlohmann::json::array();
    // The most recently added sources only.
    const auto& ids = page->snapshot_ids;
    const std::vector<std::string> recent(ids.size() > kMaxSources ? ids.end() - kMaxSources : ids.begin(), ids.end());
    for (const auto& s : TW_TRY(db::load_snapshots_by_ids(c, recent))) sources.push_back(snapshot_json(s));
    return nlohmann::json{{"corrections", m.corrections}, {"draft_body", m.draft_body}, {"history", std::move(history)},
                          {"page", page_json(*page)},      {"pinned", m.pinned},         {"revision", m.revision},
                          {"sources", std::move(sources)}};
}

Result<nlohmann::json> save_personalization_memory(db::Connection& c, const WikiSave& s, std::int64_t now) {
    if (s.summary.size() > 2000 || s.body.size() > 50000 || s.corrections.size() > 4000)
        return fail(std::string(kTooLong), std::string(server::kBadRequestCode));
    const std::string summary(text::trim_ws(s.summary));
    const std::string body(text::trim_ws(s.body));
    const std::string corrections(text::trim_ws(s.corrections));
    if (!s.resume && summary.empty() && body.empty() && corrections.empty()) return fail(std::string(kBlank), std::string(server::kBadRequestCode));

    auto tx = TW_TRY(db::Transaction::begin(c));
    auto page = TW_TRY(db::wiki_page_by_slug(c, s.slug));
    if (!page) return fail(std::string(kNotFound), std::string(server::kNoSuchItemCode));
    const auto memory = TW_TRY(read_memory(c, s.slug));
    const std::int64_t current = memory ? memory->revision : 0;
    if (current != s.revision || page->body != s.expected_body || page->summary != s.expected_summary)
        return fail(std::string(kChanged), std::string(server::kStateConflictCode));
    if (current == 0) TW_TRY(add_history(c, s.slug, page->summary, page->body, "", now));
    {
        auto st = TW_TRY(c.cached(
            "INSERT INTO personalization_wiki(slug, revision, pinned, corrections, draft_body) VALUES (?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT(slug) DO UPDATE SET revision = excluded.revision, pinned = excluded.pinned, "
            "corrections = excluded.corrections, draft_body = excluded.draft_body"));
        TW_TRY(st.bind_all(s.slug, current + 1, std::int64_t{s.resume ? 0 : 1},
                           s.resume ? std::string() : corrections, body));
        TW_TRY(st.run());
    }
    // The update time always moves forward, so the page counts as changed
    // for everything keyed on it (the wiki space re-embeds it).
    if (!s.resume) {
        std::string page_body = body;
        if (!corrections.empty()) page_body += "\n\n## Your corrections\n" + corrections;
        auto up = TW_TRY(c.cached(
            "UPDATE wiki_pages SET summary = ?2, body = ?3, body_claims = NULL, model_used = 'user', is_dirty = 0, "
            "updated_at = MAX(updated_at + 1, ?4) WHERE slug = ?1"));
        TW_TRY(up.bind_all(s.slug, summary, page_body, now));
        TW_TRY(up.run());
        auto facts = TW_TRY(c.cached("UPDATE wiki_facts SET invalid_at = ?2 WHERE slug = ?1 AND invalid_at IS NULL"));
        TW_TRY(facts.bind_all(s.slug, now));
        TW_TRY(facts.run());
        TW_TRY(add_history(c, s.slug, summary, body, corrections, now));
    } else {
        auto up = TW_TRY(c.cached("UPDATE wiki_pages SET is_dirty = 1, updated_at = MAX(updated_at + 1, ?2) WHERE slug = ?1"));
        TW_TRY(up.bind_all(s.slug, now));
        TW_TRY(up.run());
    }
    auto del = TW_TRY(c.cached("DELETE FROM wiki_embeddings WHERE slug = ?1"));
    TW_TRY(del.bind(1, s.slug));
    TW_TRY(del.run());
    TW_TRY(tx.commit());
    return get_personalization_memory(c, s.slug);
}

namespace {

std::string fact_key(std::string_view text) { return text::to_lower(text::trim_ws(text)); }

// The page's valid facts against the seeded ones, by their trimmed,
// lower-cased text: a match is confirmed, a stored fact the seed no longer
// names is retired, a seed fact of at least 8 bytes that matches nothing is
// added.
Result<void> sync_seed_facts(db::Connection& c, const std::string& slug, const std::vector<SeedFact>& facts,
                             std::int64_t now) {
    const auto stored = TW_TRY(db::live_wiki_fact_rows(c, slug));
    std::vector<std::string> seed_keys;
    for (const auto& f : facts) seed_keys.push_back(fact_key(f.text));
    std::vector<std::string> stored_keys;
    for (const auto& row : stored) {
        stored_keys.push_back(fact_key(row.fact));
        const bool named = std::find(seed_keys.begin(), seed_keys.end(), stored_keys.back()) != seed_keys.end();
        if (named) {
            auto st = TW_TRY(c.cached(
                "UPDATE wiki_facts SET last_confirmed_at = ?1, importance = COALESCE(?2, importance) WHERE fact_id = ?3"));
            TW_TRY(st.bind_all(now, std::optional<std::int64_t>(), row.fact_id));
            TW_TRY(st.run());
        } else {
            auto st = TW_TRY(c.cached("UPDATE wiki_facts SET invalid_at = ?1 WHERE fact_id = ?2"));
            TW_TRY(st.bind_all(now, row.fact_id));
            TW_TRY(st.run());
        }
    }
    for (std::size_t i = 0; i < facts.size(); ++i) {
        const std::string_view text = text::trim_ws(facts[i].text);
        if (text.size() < 8) continue;
        if (std::find(stored_keys.begin(), stored_keys.end(), seed_keys[i]) != stored_keys.end()) continue;
        auto st = TW_TRY(c.cached(
            "INSERT INTO wiki_facts (slug, fact, as_of, source_snapshot_id, created_at, last_confirmed_at, importance) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)"));
        TW_TRY(st.bind_all(slug, text, facts[i].as_of, std::optional<std::string>(), now, std::optional<std::int64_t>()));
        TW_TRY(st.run());
    }
    return {};
}

}  // namespace

Result<std::vector<std::string>> seed_wiki_pages(db::Connection& c, const std::vector<SeedPage>& pages,
                                                 std::int64_t now) {
    // Page by page, each statement on its own: the pages before a failing
    // one stay seeded.
    std::vector<std::string> slugs;
    for (const auto& p : pages) {
        wiki::WikiMention m;
        m.name = p.title;
        m.page_type = p.page_type;
        m.aliases = p.aliases;
        m.snapshot_ids = {"e2e-seed"};
        const auto slug = TW_TRY(wiki::record_mention(c, m, now));
        if (!slug) continue;
        TW_TRY(db::save_regenerated_wiki_page(c, *slug, p.summary, p.body, {}, "e2e-seed", now));
        TW_TRY(sync_seed_facts(c, *slug, p.facts, now));
        slugs.push_back(*slug);
    }
    return slugs;
}

}  // namespace tarnwick::wiki_memory
