#include "daemon/search/wiki_memory.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "daemon/db/snapshot.h"
#include "daemon/db/wiki.h"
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

// The page a seeded name refers to: by slug, by title ignoring case, then
// by alias.
Result<std::optional<std::string>> find_page(db::Connection& c, std::string_view title, const std::string& slug) {
    if (TW_TRY(db::wiki_page_by_slug(c, slug))) return std::optional<std::string>(slug);
    auto st = TW_TRY(c.cached("SELECT slug FROM wiki_pages WHERE lower(title) = ?1 LIMIT 1"));
    TW_TRY(st.bind(1, text::to_lower(text::trim_ws(title))));
    if (TW_TRY(st.step())) return std::optional<std::string>(TW_TRY(st.text(0)));
    return db::wiki_slug_by_alias(c, title);
}

}  // namespace

Result<std::vector<std::string>> seed_wiki_pages(db::Connection& c, const std::vector<SeedPage>& pages,
                                                 std::int64_t now) {
    auto tx = TW_TRY(db::Transaction::begin(c));
    std::vector<std::string> slugs;
    for (const auto& p : pages) {
        const std::string fresh = wiki::slugify(p.title);
        if (fresh.empty()) return fail("a seeded page title gives no slug: \"" + p.title + "\"");
        auto found = TW_TRY(find_page(c, p.title, fresh));
        std::string slug = found.value_or(fresh);
        if (found) {
            auto page = TW_TRY(db::wiki_page_by_slug(c, slug));
            std::vector<std::string> aliases = page ? page->aliases : std::vector<std::string>{};
            for (const auto& a : p.aliases)
                if (!text::trim_ws(a).empty() && std::find(aliases.begin(), aliases.end(), a) == aliases.end())
                    aliases.push_back(a);
            std::string joined;
            for (const auto& a : aliases) joined += (joined.empty() ? "" : ",") + a;
            auto up = TW_TRY(c.cached(
                "UPDATE wiki_pages SET aliases = ?2, mention_count = mention_count + 1, last_seen = ?3, "
                "updated_at = ?3, is_dirty = 1 WHERE slug = ?1"));
            TW_TRY(up.bind_all(slug, joined, now));
            TW_TRY(up.run());
        } else {
            std::string joined;
            for (const auto& a : p.aliases)
                if (!text::trim_ws(a).empty()) joined += (joined.empty() ? "" : ",") + a;
            auto ins = TW_TRY(c.cached(
                "INSERT INTO wiki_pages(slug, page_type, title, aliases, summary, body, mention_count, first_seen, "
                "last_seen, is_dirty, updated_at) VALUES (?1, ?2, ?3, ?4, '', '', 1, ?5, ?5, 1, ?5)"));
            TW_TRY(ins.bind_all(slug, p.page_type, text::trim_ws(p.title), joined, now));
            TW_TRY(ins.run());
        }
        // Saved as a regenerated page, unless the user pinned their own version.
        auto save = TW_TRY(c.cached(
            "UPDATE wiki_pages SET summary = ?2, body = ?3, model_used = 'e2e-seed', is_dirty = 0, updated_at = ?4, "
            "regen_failures = 0, regen_blocked_until = NULL, regen_block_reason = NULL WHERE slug = ?1 AND NOT EXISTS "
            "(SELECT 1 FROM personalization_wiki w WHERE w.slug = ?1 AND w.pinned = 1)"));
        TW_TRY(save.bind_all(slug, p.summary, p.body, now));
        TW_TRY(save.run());
        // A fact the page already holds live is confirmed, not stored twice
        // (seeding the same page again must not double its memory).
        auto live = TW_TRY(db::live_wiki_fact_rows(c, slug));
        for (const auto& f : p.facts) {
            const auto same = std::find_if(live.begin(), live.end(), [&](const db::WikiFactRow& row) {
                return text::trim_ws(row.fact) == text::trim_ws(f.text);
            });
            if (same != live.end()) {
                auto confirm = TW_TRY(c.cached(
                    "UPDATE wiki_facts SET last_confirmed_at = MAX(last_confirmed_at, ?2) WHERE fact_id = ?1"));
                TW_TRY(confirm.bind_all(same->fact_id, now));
                TW_TRY(confirm.run());
                continue;
            }
            auto fact = TW_TRY(c.cached(
                "INSERT INTO wiki_facts(slug, fact, as_of, source_snapshot_id, created_at, last_confirmed_at) "
                "VALUES (?1, ?2, ?3, 'e2e-seed', ?4, ?4)"));
            TW_TRY(fact.bind_all(slug, f.text, f.as_of, now));
            TW_TRY(fact.run());
            live.push_back({c.last_insert_rowid(), f.text, std::string("e2e-seed")});
        }
        slugs.push_back(std::move(slug));
    }
    TW_TRY(tx.commit());
    return slugs;
}

}  // namespace tarnwick::wiki_memory
