#include "daemon/db/recipients.h"

#include <algorithm>

#include "base/unicode.h"
#include "core/text/send_diff.h"
#include "core/text/send_text.h"
#include "daemon/db/wiki.h"

namespace tarnwick::db {

std::vector<std::string> identity_pages(Connection& c, std::string_view identity_text) {
    std::optional<std::string> name, email;
    std::string_view rest = identity_text;
    for (int i = 0; i < 10 && !rest.empty(); ++i) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("Name:")) {
            const auto v = text::trim_ws(line.substr(5));
            name = v.empty() ? std::nullopt : std::optional<std::string>(v);
        } else if (line.starts_with("Email:")) {
            const auto v = text::to_lower(text::trim_ws(line.substr(6)));
            email = v.empty() ? std::nullopt : std::optional<std::string>(v);
        }
    }
    std::vector<std::string> out;
    if (name && !text::iequals_ascii(*name, "unknown")) {
        std::string slug = wiki::slugify(*name);
        if (!slug.empty()) out.push_back(slug);
        if (auto m = wiki_slug_by_title(c, *name); m && *m && !(*m)->slug.empty() && (*m)->slug != slug)
            out.push_back((*m)->slug);
    }
    if (email)
        if (auto s = wiki_slug_by_alias(c, *email); s && *s && !(*s)->empty() &&
                                                    std::find(out.begin(), out.end(), **s) == out.end())
            out.push_back(**s);
    return out;
}

void push_recipient_match(std::vector<RecipientPageMatch>& out, RecipientPageMatch m,
                          const std::vector<std::string>& excluded) {
    if (std::find(excluded.begin(), excluded.end(), m.slug) != excluded.end()) return;
    if (std::any_of(out.begin(), out.end(), [&](const RecipientPageMatch& x) { return x.slug == m.slug; })) return;
    out.push_back(std::move(m));
}

Result<std::vector<RecipientPageMatch>> wiki_pages_for_emails(Connection& c, const std::vector<std::string>& names,
                                                             const std::vector<std::string>& emails,
                                                             const std::vector<std::string>& excluded) {
    std::vector<RecipientPageMatch> out;
    for (const auto& e : emails)
        if (auto slug = TW_TRY(wiki_slug_by_alias(c, e))) push_recipient_match(out, {*slug, e, "email"}, excluded);
    for (const auto& n : names) {
        if (out.size() >= 2) break;
        if (auto m = TW_TRY(wiki_slug_by_title(c, n)))
            push_recipient_match(out, {m->slug, n, wiki_match_kind_name(m->kind)}, excluded);
    }
    if (out.size() > 2) out.resize(2);
    return out;
}

Result<std::vector<PartnerMessage>> recent_outputs_for_partner(Connection& c, std::string_view partner_slug,
                                                               std::string_view partner_name,
                                                               std::optional<std::int64_t> before) {
    const std::string slug(text::trim_ws(partner_slug));
    const std::string name = text::to_lower(text::trim_ws(partner_name));
    std::vector<PartnerMessage> out;
    if (slug.empty() && name.empty()) return out;
    auto st = c.cached(
        "SELECT app, output, CASE WHEN ?3 IS NULL OR sent_at < ?3 THEN sent_text END,\n"
        "       CASE WHEN ?3 IS NULL OR sent_at < ?3 THEN send_grade END,\n"
        "       CASE WHEN ?3 IS NULL OR sent_at < ?3 THEN sent_at END, created_at,\n"
        "       CASE WHEN ?3 IS NULL OR checked_at < ?3 THEN verdict END\n"
        "  FROM inline_outputs\n"
        " WHERE (superseded_at IS NULL OR (?3 IS NOT NULL AND superseded_at >= ?3))\n"
        "   AND (?3 IS NULL OR created_at < ?3)\n"
        "   AND (?3 IS NULL OR sent_at < ?3 OR (verdict = 'kept' AND checked_at < ?3))\n"
        "   AND ((?1 <> '' AND partner_slug = ?1) OR (?2 <> '' AND partner = ?2))\n"
        " ORDER BY created_at DESC LIMIT 24");
    if (!st) {
        // A database from before the partner columns has no partner history.
        if (st.error().message().find("no such column") != std::string::npos) return out;
        return std::unexpected(st.error());
    }
    TW_TRY(st->bind_all(slug, name, before));
    while (TW_TRY(st->step())) {
        const std::string app = TW_TRY(st->text(0));
        const std::string output = TW_TRY(st->text(1));
        const auto sent = TW_TRY(st->opt_text(2));
        const auto grade = TW_TRY(st->opt_text(3));
        const auto sent_at = TW_TRY(st->opt_int64(4));
        const std::int64_t created = TW_TRY(st->int64(5));
        const auto verdict = TW_TRY(st->opt_text(6));
        const std::string_view out_trim = text::trim_ws(output);
        const std::string_view sent_trim = sent ? text::trim_ws(*sent) : std::string_view{};
        PartnerMessage m;
        m.app = app;
        if (!sent_trim.empty() && !send_text::is_not_send_of_output(output, sent_trim)) {
            m.text = std::string(sent_trim);
            const std::string_view g = grade ? text::trim_ws(*grade) : std::string_view{};
            m.grade = !g.empty() ? std::string(g) : (out_trim == sent_trim ? "verbatim" : "edit");
            m.time = sent_at.value_or(created);
        } else if (verdict == std::optional<std::string>("kept") && !out_trim.empty()) {
            m.text = std::string(out_trim);
            m.time = created;
        } else {
            continue;
        }
        if (std::any_of(out.begin(), out.end(), [&](const PartnerMessage& x) { return x.text == m.text; })) continue;
        out.push_back(std::move(m));
    }
    return out;
}

Result<bool> load_send_events_at(Connection& c, std::string_view app, std::int64_t ts, std::string_view sent) {
    auto st = c.cached(
        "SELECT delta_head, added_chars, send_text FROM events\n"
        "               WHERE LOWER(app)=LOWER(?1) AND ts=?2\n"
        "                 AND kind IN ('send_commit','send_probable') LIMIT 16");
    if (!st && st.error().message().find("no such column") != std::string::npos)
        st = c.cached(
            "SELECT delta_head, added_chars, NULL FROM events WHERE LOWER(app)=LOWER(?1) AND ts=?2\n"
            "             AND kind IN ('send_commit','send_probable') LIMIT 16");
    if (!st) return std::unexpected(st.error());
    TW_TRY(st->bind_all(app, ts));
    const std::string norm = send_diff::normalize(sent);
    while (TW_TRY(st->step())) {
        const auto head = TW_TRY(st->opt_text(0)).value_or("");
        const auto added = TW_TRY(st->opt_int64(1)).value_or(0);
        const auto send_text = TW_TRY(st->opt_text(2));
        if (send_text) {
            if (send_text->empty() || send_diff::normalize(*send_text) != norm) return true;
            continue;
        }
        if (!norm.empty() && send_text::is_capture_truncated(head, added) &&
            send_diff::normalize(send_text::split_head(head).text).find(norm) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace tarnwick::db
