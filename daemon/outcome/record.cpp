#include "daemon/outcome/record.h"

#include <chrono>
#include <ctime>

#include <algorithm>

#include "base/log.h"
#include "base/unicode.h"
#include "core/text/small_parsers.h"
#include "daemon/db/recipients.h"
#include "daemon/db/wiki.h"
#include "daemon/db/wiki_mention.h"
#include "daemon/db/pool.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/template_feedback.h"

namespace tarnwick::outcome {

using namespace ::tarnwick::text;

namespace {

std::optional<std::string> trimmed_or_null(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    auto t = trim_ws(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string local_day(std::int64_t now) {
    std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

Result<std::optional<std::int64_t>> find_output(db::Connection& c, std::string_view app, std::string_view output,
                                                std::int64_t created_at) {
    auto st = TW_TRY(c.cached("SELECT output_id FROM inline_outputs WHERE app = ?1 AND output = ?2 AND created_at = ?3"));
    TW_TRY(st.bind_all(app, output, created_at));
    if (!TW_TRY(st.step())) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(TW_TRY(st.int64(0)));
}

const log::Logger& partner_log() {
    static const log::Logger l = log::get("tarnwick_d::mcp::server");
    return l;
}

bool listed(const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// The partner's page: the first page found by address or name, else the
// page of the one name that reads as a person's full name (found or made).
// Lookup failures leave the output without a page.
Result<void> link_partner_page(db::Connection& c, const OutputRecord& r, std::int64_t id) {
    if (r.partner_slug || (r.partner_names.empty() && r.partner_emails.empty())) return {};
    const auto own = db::identity_pages(c, r.identity_text);
    auto matches = db::wiki_pages_for_emails(c, r.partner_names, r.partner_emails, own);
    if (!matches) {
        partner_log().debug("partner page: {}", matches.error().to_string());
        return {};
    }
    std::string slug;
    if (!matches->empty()) {
        slug = matches->front().slug;
    } else {
        std::vector<std::string> full;
        for (const auto& n : r.partner_names)
            if (recipient_name_tokens(n)) full.push_back(n);
        if (full.size() != 1 || listed(own, wiki::slugify(full.front()))) return {};
        wiki::WikiMention m;
        m.name = full.front();
        m.page_type = "person";
        if (r.partner_emails.size() == 1) m.aliases = {r.partner_emails.front()};
        auto page = wiki::record_mention(c, m, r.created_at);
        if (!page) {
            partner_log().debug("partner page: {}", page.error().to_string());
            return {};
        }
        if (!*page || listed(own, **page)) return {};
        slug = **page;
    }
    auto st = TW_TRY(c.cached("UPDATE inline_outputs SET partner_slug = ?1 WHERE output_id = ?2"));
    TW_TRY(st.bind_all(slug, id));
    TW_TRY(st.run());
    return {};
}

}  // namespace

std::int64_t output_created_at(std::optional<std::int64_t> delivered_at, std::int64_t now) {
    if (delivered_at && *delivered_at >= now - kDeliveryWindow && *delivered_at < now) return *delivered_at;
    return now;
}

std::string surface_key(std::string_view s) {
    std::string k = to_lower(trim_ws(s));
    if (k.starts_with("www.")) k.erase(0, 4);
    return k;
}

Result<std::optional<std::int64_t>> record_inline_output(db::Connection& c, const OutputRecord& r,
                                                         PendingRepresses* pending) {
    const std::string app = to_lower(strip_bidi_marks(r.app));
    const std::string output(trim_ws(r.output));
    if (char_count(output) < kMinRecordedChars) return std::optional<std::int64_t>();
    // One transaction: a failure part way leaves nothing behind, so that the
    // same output posted again is recorded whole rather than found half done.
    auto tx = TW_TRY(db::Transaction::begin(c, "BEGIN IMMEDIATE"));
    if (!TW_TRY(find_output(c, app, output, r.created_at))) {
        {
            auto ins = TW_TRY(c.prepare(
                "INSERT INTO inline_outputs (app, domain, instruction, output, arm, mode, latency_total_ms, "
                "latency_context_ms, latency_llm_ms, succession_key, length_hint_shown, created_at, partner, "
                "partner_slug) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"));
            std::optional<std::string> partner;
            if (auto p = trimmed_or_null(r.partner)) partner = to_lower(*p);
            TW_TRY(ins.bind_all(app, r.domain ? to_lower(trim_ws(*r.domain)) : std::string(),
                                std::string(trim_ws(r.instruction)), output, trimmed_or_null(r.arm),
                                trimmed_or_null(r.mode), r.latency_total_ms, r.latency_context_ms, r.latency_llm_ms,
                                trimmed_or_null(r.succession_key),
                                r.length_hint_shown ? std::optional<std::int64_t>(*r.length_hint_shown ? 1 : 0)
                                                    : std::optional<std::int64_t>(),
                                r.created_at, partner, trimmed_or_null(r.partner_slug)));
            TW_TRY(ins.run());
        }
        const std::int64_t id = c.last_insert_rowid();
        for (auto note : r.rendered_note_ids) {
            auto imp = TW_TRY(c.cached(
                "INSERT OR IGNORE INTO inline_impressions (output_id, note_id, rendered_at) VALUES (?1, ?2, ?3)"));
            TW_TRY(imp.bind_all(id, note, r.created_at));
            if (TW_TRY(imp.run()) == 0) continue;
            auto up = TW_TRY(c.cached("UPDATE style_notes SET impressions = impressions + 1 WHERE note_id = ?1"));
            TW_TRY(up.bind_all(note));
            TW_TRY(up.run());
        }
        if (auto key = trimmed_or_null(r.succession_key)) {
            std::vector<std::int64_t> earlier;
            {
                auto st = TW_TRY(c.cached(
                    "SELECT output_id FROM inline_outputs WHERE succession_key = ?1 AND output_id != ?2 "
                    "AND superseded_at IS NULL"));
                TW_TRY(st.bind_all(*key, id));
                while (TW_TRY(st.step())) earlier.push_back(TW_TRY(st.int64(0)));
            }
            const bool repress = !(r.mode && trim_ws(*r.mode) == "edit");
            for (auto e : earlier) {
                TW_TRY(db::count_rejection_for_output(c, e));
                if (!repress) continue;
                auto row = TW_TRY(db::insert_repress_feedback(c, e, r.created_at));
                if (!row) continue;
                if (pending) pending->push_back(std::move(*row));
                else TW_TRY(db::mark_repress_rejected(c, TW_TRY(db::matching_repress_rows(c, *row))));
            }
            auto sup = TW_TRY(c.prepare(
                "UPDATE inline_outputs SET superseded_at = ?3 WHERE succession_key = ?1 AND output_id != ?2 "
                "AND superseded_at IS NULL"));
            TW_TRY(sup.bind_all(*key, id, r.created_at));
            TW_TRY(sup.run());
        }
        auto prune = TW_TRY(c.prepare(
            "DELETE FROM inline_outputs WHERE output_id NOT IN (SELECT output_id FROM inline_outputs "
            "ORDER BY created_at DESC, output_id DESC LIMIT ?1)"));
        TW_TRY(prune.bind_all(kOutputsKept));
        TW_TRY(prune.run());
    }
    const auto id = TW_TRY(find_output(c, app, output, r.created_at));
    TW_TRY(tx.commit());
    if (id) TW_TRY(link_partner_page(c, r, *id));
    return id;
}

Result<void> settle_represses(db::Db& db, const PendingRepresses& rows) {
    for (const auto& row : rows) {
        // A walk over up to 200 messages: on the scan lane, which never takes
        // the last free reader.
        const auto ids = TW_TRY(db.scan([&](db::Connection& c) { return db::matching_repress_rows(c, row); }));
        if (ids.empty()) continue;
        TW_TRY(db.write([&](db::Connection& c) { return db::mark_repress_rejected(c, ids); }));
    }
    return {};
}

Result<std::optional<std::int64_t>> record_output(db::Db& db, const OutputRecord& r) {
    PendingRepresses pending;
    const auto id = TW_TRY(db.write([&](db::Connection& c) { return record_inline_output(c, r, &pending); }));
    TW_TRY(settle_represses(db, pending));
    return id;
}

Result<void> record_rewrite_use(db::Connection& c, std::string_view app, const std::optional<std::string>& domain,
                                bool edit, std::int64_t now) {
    {
        auto st = TW_TRY(c.cached(
            "INSERT INTO inline_rewrite_uses (app, domain, first_used_at, last_used_at, use_count) "
            "VALUES (?1, ?2, ?3, ?3, 1) ON CONFLICT(app, domain) DO UPDATE SET last_used_at = excluded.last_used_at, "
            "use_count = use_count + 1"));
        TW_TRY(st.bind_all(to_lower(trim_ws(app)), domain ? to_lower(trim_ws(*domain)) : std::string(), now));
        TW_TRY(st.run());
    }
    return bump_usage_counter(c, edit ? "edit" : "rewrite", now);
}

Result<void> bump_usage_counter(db::Connection& c, std::string_view kind, std::int64_t now) {
    auto bump = TW_TRY(c.cached(
        "INSERT INTO usage_counters (day, kind, n) VALUES (?1, ?2, 1) ON CONFLICT(day, kind) DO UPDATE SET n = n + 1"));
    TW_TRY(bump.bind_all(local_day(now), kind));
    TW_TRY(bump.run());
    return {};
}

Result<void> record_template_feedback(db::Connection& c, std::string_view app, std::string_view domain,
                                      std::string_view original_message, std::string_view instruction,
                                      std::int64_t now) {
    const std::string surface = surface_key(trim_ws(domain).empty() ? app : domain);
    const std::string_view msg = trim_ws(original_message);
    const std::string_view ins = trim_ws(instruction);
    if (surface.empty() || msg.empty() || ins.size() <= 2) return {};
    auto st = TW_TRY(c.cached(
        "INSERT OR IGNORE INTO inline_template_feedback (surface, original_message, instruction, source, created_at) "
        "VALUES (?1, ?2, ?3, 'edit', ?4)"));
    TW_TRY(st.bind_all(surface, std::string(truncate_chars(msg, 4000)), std::string(truncate_chars(ins, 2000)), now));
    TW_TRY(st.run());
    return {};
}

Result<std::int64_t> forget_template_feedback(db::Connection& c, const std::vector<std::string>& contains) {
    std::int64_t total = 0;
    for (const auto& text : contains) {
        if (trim_ws(text).size() < 8) continue;
        auto st = TW_TRY(c.cached("DELETE FROM inline_template_feedback WHERE instr(original_message, ?1) > 0"));
        TW_TRY(st.bind_all(text));
        TW_TRY(st.run());
        total += c.changes();
    }
    return total;
}

}  // namespace tarnwick::outcome
