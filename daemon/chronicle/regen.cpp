#include "daemon/chronicle/regen.h"

// g++ 12 reports Asio's coroutine frame allocator as mismatched once a
// coroutine is inlined; the frames are allocated and freed by the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <set>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "core/llm/llm.h"
#include "daemon/chronicle/generator.h"
#include "daemon/chronicle/logs.h"
#include "daemon/chronicle/pooled.h"
#include "daemon/db/pool.h"
#include "daemon/db/snapshot.h"
#include "daemon/db/wiki.h"

namespace tarnwick::chronicle {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRegenPrompt =
    "You maintain a personal knowledge wiki about the user's life. (Re)write the page for this entity as a list of atomic CLAIMS, integrating the numbered new evidence with the existing page. An AI assistant grounds its answers in this page, so every claim must be true, attributable, and worth remembering.\n"
    "\n"
    "ENTITY: {title}  (type: {page_type})\n"
    "ALIASES: {aliases}\n"
    "\n"
    "EXISTING PAGE (may say \"(new page)\" — keep what still holds; newer evidence supersedes stale claims):\n"
    "{existing_body}\n"
    "\n"
    "NEW EVIDENCE (verbatim excerpts from the user's screen, numbered; each dated [YYYY-MM-DD · app · window], oldest first):\n"
    "{evidence}\n"
    "\n"
    "Each claim carries four tags — be strict about them:\n"
    "- subject: whose claim is this REALLY?\n"
    "  \"user\" = about the user's own life/actions. \"world\" = about this entity/product/org itself. \"third_party\" = about some OTHER person (their message, their status, their plans). Someone appearing in the user's Slack does NOT make claims about them \"user\" claims.\n"
    "- basis: how do we know?\n"
    "  \"observed_action\" = the user demonstrably DID something (typed, sent, built, booked). \"on_screen_content\" = it was on screen (an article, a download page, someone's profile) — READING about a tool is not USING it; seeing a version on a download page is not HAVING it installed. \"user_stated\" = the user themselves wrote/said it. \"inferred\" = a reasonable guess — phrase it as one (\"likely …\").\n"
    "- worth: \"core\" = a future reader needs this. \"detail\" = useful color. \"noise\" = site chrome, generic feature lists, transaction boilerplate, accessibility/gift-card/careers-page trivia — it will be DROPPED, so mark honestly.\n"
    "- evidence: the #numbers of the evidence excerpts that support the claim (may cite the existing page with 0 only when keeping a claim VERBATIM; its original source IDs will be retained). A claim you cannot cite does not belong on the page.\n"
    "\n"
    "Other rules:\n"
    "{weakness_rules}- Never inflate roles: \"active contributor\", \"collaborator\", \"maintains\" ONLY when evidence shows that person actually doing the work — chatting in a Slack channel makes someone an engaged USER, nothing more.\n"
    "- Anchor time-sensitive claims with dates (\"as of 2026-06-08, …\"), never \"recently\"/\"currently\".\n"
    "- Link related entities inline with [[Name]] wiki-links inside claim text.\n"
    "- 4–10 claims. Thin evidence → few claims. Never invent.\n"
    "\n"
    "Respond with ONLY a JSON object, no prose:\n"
    "{\"summary\":\"one factual line, <= 140 chars\",\"claims\":[{\"text\":\"claim with [[links]] and dates\",\"subject\":\"user|world|third_party\",\"basis\":\"observed_action|on_screen_content|user_stated|inferred\",\"worth\":\"core|detail|noise\",\"evidence\":[1,3]}]}"
;

constexpr const char* kPageColumns =
    "slug, page_type, title, aliases, summary, body, links, snapshot_ids, mention_count, first_seen, last_seen, "
    "is_dirty, updated_at, model_used";

std::string regen_replace_all(std::string s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Site chrome and boilerplate that a page read on screen is full of.
bool is_screen_noise(std::string_view lowered) {
    static const char* const transaction[] = {"local pickup",   "cashier's check", "money order",  "wiring service",
                                              "western union",  "shipping scam",   "promo code",   "discount code",
                                              "free shipping",  "payment by cash", "cash or venmo"};
    static const char* const accessibility[] = {"wheelchair", "accessibility accommodation", "companion seat",
                                                "assistive listening", "closed captioning device"};
    static const char* const site[] = {"newsroom",    "careers",        "investor relations", "investors",
                                       "press releases", "gift card",   "help center",        "sitemap",
                                       "cookie",      "newsletter",     "privacy policy",     "terms of service",
                                       "faq"};
    for (const char* w : transaction)
        if (contains(lowered, w)) return true;
    for (const char* w : accessibility)
        if (contains(lowered, w)) return true;
    int hits = 0;
    for (const char* w : site) hits += contains(lowered, w) ? 1 : 0;
    return hits >= 2 || (hits == 1 && contains(lowered, "section"));
}

}  // namespace

// ---- store

Result<std::vector<db::WikiPage>> list_wiki_pages_due_for_regen(db::Connection& c, std::int64_t now) {
    auto st = TW_TRY(c.prepare(std::string("SELECT ") + kPageColumns +
                               " FROM wiki_pages WHERE is_dirty = 1 AND mention_count >= ?2 AND (regen_blocked_until "
                               "IS NULL OR regen_blocked_until <= ?3) AND NOT EXISTS (SELECT 1 FROM personalization_wiki "
                               "e WHERE e.slug = wiki_pages.slug AND e.pinned = 1) ORDER BY last_seen DESC LIMIT ?1"));
    TW_TRY(st.bind_all(std::int64_t{8}, std::int64_t{2}, now));
    std::vector<db::WikiPage> out;
    while (TW_TRY(st.step())) out.push_back(TW_TRY(db::wiki_page_from_row(st)));
    return out;
}

Result<void> mark_wiki_page_clean(db::Connection& c, std::string_view slug) {
    auto st = TW_TRY(c.prepare("UPDATE wiki_pages SET is_dirty = 0 WHERE slug = ?1"));
    TW_TRY(st.bind_all(slug));
    TW_TRY(st.run());
    return {};
}

Result<std::optional<std::string>> load_wiki_page_claims(db::Connection& c, std::string_view slug) {
    auto st = TW_TRY(c.prepare("SELECT body_claims FROM wiki_pages WHERE slug = ?1"));
    TW_TRY(st.bind_all(slug));
    if (!TW_TRY(st.step())) return std::optional<std::string>();
    return st.opt_text(0);
}

Result<void> finish_wiki_page_regen(db::Connection& c, std::string_view slug, std::string_view summary,
                                    std::string_view body, const std::vector<std::string>& links,
                                    std::string_view model, std::string_view claims, std::int64_t now) {
    TW_TRY(db::save_regenerated_wiki_page(c, slug, text::trim_ws(summary), text::trim_ws(body), links, model, now));
    {
        auto st = TW_TRY(c.prepare("UPDATE wiki_pages SET regen_blocked_until = ?1 WHERE slug = ?2"));
        TW_TRY(st.bind_all(now + 21600, slug));
        TW_TRY(st.run());
    }
    auto st = TW_TRY(c.prepare(
        "UPDATE wiki_pages SET body_claims = ?2 WHERE slug = ?1 AND NOT EXISTS (SELECT 1 FROM personalization_wiki e "
        "WHERE e.slug = wiki_pages.slug AND e.pinned = 1)"));
    TW_TRY(st.bind_all(slug, claims));
    TW_TRY(st.run());
    return {};
}

std::string mention_excerpt(std::string_view text, const std::vector<std::string>& terms) {
    const std::u32string t = text::to_u32(text);
    const std::size_t len = t.size();
    std::optional<std::pair<std::size_t, std::size_t>> best;  // position, length
    for (const auto& term : terms) {
        const std::u32string m = text::to_u32(text::trim_ws(term));
        if (m.size() < 2 || m.size() > len) continue;
        const std::size_t p = t.rfind(m);
        if (p == std::u32string::npos) continue;
        if (!best || p > best->first) best = std::pair(p, m.size());
    }
    if (!best) return truncate_head_tail(text, 250, 350);
    const auto [p, m] = *best;
    const std::size_t start = p > 250 ? p - 250 : 0;
    const std::size_t end = std::min(len, p + m + 350);
    std::string out = start > 0 ? "\u2026" : "";
    out += text::from_u32(std::u32string_view(t).substr(start, end - start));
    if (p + m + 350 < len) out += "\u2026";
    return out;
}

RegenEvidence regen_evidence(db::Connection& c, const std::vector<std::string>& snapshot_ids, std::string_view title,
                             const std::vector<std::string>& aliases, Zone zone) {
    RegenEvidence ev;
    auto snaps = db::load_snapshots_by_ids(c, snapshot_ids);
    if (!snaps) return ev;
    std::vector<std::string> terms{std::string(title)};
    terms.insert(terms.end(), aliases.begin(), aliases.end());
    std::vector<std::string> blocks;
    for (const auto& s : *snaps) {
        std::string day;
        try {
            day = date::format("%Y-%m-%d", date::make_zoned(zone, date::sys_seconds{std::chrono::seconds(s.captured_at)}));
        } catch (...) {
        }
        blocks.push_back("#" + std::to_string(blocks.size() + 1) + "\n[" + day + " \u00b7 " + s.app + " \u00b7 " +
                         s.window_title + "]\n" + mention_excerpt(s.body ? *s.body : s.content, terms));
        ev.ids.push_back(s.snapshot_id);
    }
    ev.text = join(blocks, "\n---\n");
    return ev;
}

Result<std::optional<std::int64_t>> park_regen_failure(db::Connection& c, std::string_view slug,
                                                       std::string_view reason, bool counts_toward_limit,
                                                       std::int64_t now) {
    std::int64_t failures = 0;
    {
        auto st = TW_TRY(c.prepare("UPDATE wiki_pages SET regen_failures = regen_failures + 1 WHERE slug = ?1\n"
                                   "RETURNING regen_failures"));
        TW_TRY(st.bind_all(slug));
        if (!TW_TRY(st.step())) return fail("no wiki page " + std::string(slug));
        failures = TW_TRY(st.int64(0));
    }
    std::int64_t park = 2'592'000;
    if (counts_toward_limit) {
        if (failures < 3) return std::optional<std::int64_t>();
        park = 86'400;
    }
    const std::int64_t until = now + park;
    auto st = TW_TRY(c.prepare("UPDATE wiki_pages SET regen_blocked_until = ?1, regen_block_reason = ?2\nWHERE slug = ?3"));
    TW_TRY(st.bind_all(until, std::string(text::truncate_chars(reason, 200)), slug));
    TW_TRY(st.run());
    return std::optional<std::int64_t>(until);
}

Result<std::int64_t> prune_stale_wiki_pages(db::Connection& c, std::int64_t now) {
    auto st = TW_TRY(c.prepare(
        "DELETE FROM wiki_pages WHERE mention_count < 2 AND body = '' AND last_seen < ?1 AND slug NOT IN (SELECT slug "
        "FROM personalization_wiki)"));
    TW_TRY(st.bind_all(now - 14 * 86'400));
    TW_TRY(st.run());
    return c.changes();
}

// ---- draft and page

std::string build_regen_prompt(std::string_view title, std::string_view page_type,
                               const std::vector<std::string>& aliases, std::string_view existing_body,
                               std::string_view evidence) {
    std::string p(kRegenPrompt);
    p = regen_replace_all(std::move(p), "{weakness_rules}", "");
    p = regen_replace_all(std::move(p), "{title}", title);
    p = regen_replace_all(std::move(p), "{page_type}", page_type);
    p = regen_replace_all(std::move(p), "{aliases}", join(aliases, ", "));
    p = regen_replace_all(std::move(p), "{existing_body}",
                    text::trim_ws(existing_body).empty() ? std::string_view("(new page)") : existing_body);
    return regen_replace_all(std::move(p), "{evidence}", evidence);
}

RegeneratedPage build_regenerated_page(const WikiClaimsDraft& draft, const std::vector<std::string>& evidence_ids,
                                       const std::optional<std::string>& existing_claims) {
    nlohmann::json existing = nlohmann::json::array();
    if (existing_claims) {
        auto j = nlohmann::json::parse(*existing_claims, nullptr, false);
        if (!j.is_discarded() && j.is_array()) existing = std::move(j);
    }
    std::vector<std::string> lines;
    nlohmann::ordered_json stored = nlohmann::ordered_json::array();
    for (const char* sweep : {"core", "detail"}) {
        for (const auto& claim : draft.claims) {
            if (claim.worth == "noise") continue;
            const std::string worth = claim.worth == "core" ? "core" : "detail";
            if (worth != sweep) continue;
            const std::string text(text::trim_ws(claim.text));
            if (text.size() < 8) continue;
            std::set<std::string> sources;
            bool keeps_existing = false;
            for (std::int64_t n : claim.evidence) {
                if (n == 0) keeps_existing = true;
                if (n >= 1 && static_cast<std::size_t>(n) <= evidence_ids.size()) sources.insert(evidence_ids[n - 1]);
            }
            if (keeps_existing)
                for (const auto& old : existing) {
                    if (!old.is_object()) continue;
                    auto ot = old.find("text");
                    if (ot == old.end() || !ot->is_string() ||
                        !text::iequals_ascii(text::trim_ws(ot->get_ref<const std::string&>()), text))
                        continue;
                    auto oe = old.find("evidence");
                    if (oe == old.end() || !oe->is_array()) continue;
                    for (const auto& id : *oe)
                        if (id.is_string()) sources.insert(id.get<std::string>());
                }
            if (sources.empty()) continue;
            const std::string lowered = text::to_lower(text);
            if (claim.subject == "world" && claim.basis == "on_screen_content" && is_screen_noise(lowered)) continue;
            if (claim.basis == "inferred" && !lowered.starts_with("likely") && !contains(lowered, "probably"))
                lines.push_back("- Likely: " + text);
            else
                lines.push_back("- " + text);
            nlohmann::ordered_json o;
            o["basis"] = claim.basis;
            o["evidence"] = std::vector<std::string>(sources.begin(), sources.end());
            o["subject"] = claim.subject;
            o["text"] = text;
            o["worth"] = worth;
            stored.push_back(std::move(o));
        }
    }
    return {join(lines, "\n"), stored.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

std::vector<std::string> wiki_link_slugs(std::string_view body) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = body.find("[[", pos);
        if (open == std::string_view::npos) break;
        const std::size_t close = body.find("]]", open + 2);
        if (close == std::string_view::npos) break;
        std::string_view name = text::trim_ws(body.substr(open + 2, close - open - 2));
        if (!name.empty()) {
            std::string slug = wiki::slugify(name);
            if (!slug.empty() && std::find(out.begin(), out.end(), slug) == out.end()) out.push_back(std::move(slug));
        }
        pos = close + 2;
    }
    return out;
}

// ---- the pass

asio::awaitable<Result<void>> regenerate_dirty_wiki_pages(const Context& ctx) {
    auto select = [&]() {
        return ctx.db->scan([&](db::Connection& c) { return list_wiki_pages_due_for_regen(c, ctx.now_unix()); });
    };
    auto pages = co_await pooled(*ctx.blocking, select);
    if (!pages) co_return fail(pages.error());

    for (const db::WikiPage& page : *pages) {
        const std::string slug = page.slug;
        auto record = [&](const std::string& reason, bool retryable) -> asio::awaitable<bool> {
            auto park = [&]() {
                return ctx.db->write(
                    [&](db::Connection& c) { return park_regen_failure(c, slug, reason, retryable, ctx.now_unix()); });
            };
            auto parked = co_await pooled(*ctx.blocking, park);
            co_return parked && parked->has_value();
        };

        std::vector<std::string> ids = page.snapshot_ids;
        if (ids.size() > 12) ids.erase(ids.begin(), ids.end() - 12);
        auto gather = [&]() {
            return ctx.db->scan([&](db::Connection& c) -> Result<RegenEvidence> {
                return regen_evidence(c, ids, page.title, page.aliases, ctx.zone);
            });
        };
        auto gathered = co_await pooled(*ctx.blocking, gather);
        RegenEvidence ev = gathered ? std::move(*gathered) : RegenEvidence{};
        if (text::trim_ws(ev.text).empty()) {
            auto clean = [&]() { return ctx.db->write([&](db::Connection& c) { return mark_wiki_page_clean(c, slug); }); };
            (void)co_await pooled(*ctx.blocking, clean);
            continue;
        }

        const std::string prompt = build_regen_prompt(page.title, page.page_type, page.aliases, page.body, ev.text);
        auto ask = [&]() { return ctx.model->complete(prompt, 8192); };
        auto reply = co_await pooled(*ctx.blocking, ask);
        if (!reply) {
            if (llm::is_account_or_quota_error(reply.error())) co_return fail(reply.error());
            const bool parked = co_await record(reply.error().to_string(), !llm::is_content_filter_error(reply.error()));
            logs::chronicle().warn("Wiki page regen failed: {} slug={} parked={}", reply.error().message(), slug, parked);
            continue;
        }
        logs::generator().info("Wrote wiki page (claims) title={} tokens={} weakness=false", page.title, reply->output_tokens);
        auto read = read_model_reply(reply->text, &parse_claims_reply);
        if (!read) logs::generator().warn("Wiki page reply unreadable title={}: {}", page.title, read.error().message());
        const WikiClaimsDraft draft = read ? std::move(*read) : WikiClaimsDraft{};

        auto load_claims = [&]() { return ctx.db->read([&](db::Connection& c) { return load_wiki_page_claims(c, slug); }); };
        auto existing = co_await pooled(*ctx.blocking, load_claims);
        if (!existing) co_return fail(existing.error());

        const RegeneratedPage built = build_regenerated_page(draft, ev.ids, *existing);
        const bool body_empty = text::trim_ws(built.body).empty();
        if (body_empty && text::trim_ws(draft.summary).empty()) {
            const bool parked = co_await record("empty draft", true);
            logs::chronicle().debug("Wiki regen produced an empty draft slug={} parked={}", slug, parked);
            continue;
        }
        if (body_empty && !text::trim_ws(page.body).empty()) {
            const bool parked = co_await record("draft dropped every existing claim", true);
            logs::chronicle().warn(
                "Wiki regen dropped every claim for a page with an existing body; keeping page slug={} parked={}", slug,
                parked);
            continue;
        }
        const auto links = wiki_link_slugs(built.body);
        const std::string model = ctx.model->model;
        const std::int64_t now = ctx.now_unix();
        auto save = [&]() {
            return ctx.db->write([&](db::Connection& c) {
                return finish_wiki_page_regen(c, slug, draft.summary, built.body, links, model, built.claims_json, now);
            });
        };
        (void)co_await pooled(*ctx.blocking, save);
    }
    co_return Result<void>{};
}

}  // namespace tarnwick::chronicle
