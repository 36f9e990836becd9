#include "daemon/inline/dossier.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/text/recipient.h"
#include "daemon/db/wiki.h"
#include "daemon/inline/recipient_context.h"

namespace tarnwick::inline_windows {

using json = nlohmann::json;

namespace {

constexpr std::size_t kMaxFacts = 6;

// A bullet line of a page body as a fact, with the date it starts with.
std::optional<DossierFact> body_line_fact(std::string_view line) {
    const std::string_view trimmed = text::trim_ws(line);
    if (!trimmed.starts_with("-") && !trimmed.starts_with("\u2022")) return std::nullopt;
    std::string_view rest = line;
    for (;;) {
        if (rest.starts_with(" ") || rest.starts_with("*") || rest.starts_with("-")) rest.remove_prefix(1);
        else if (rest.starts_with("\u2022")) rest.remove_prefix(3);
        else break;
    }
    while (rest.starts_with("[")) rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '-')) ++n;
    std::optional<std::string> as_of;
    if (n > 6 && rest[4] == '-') {
        std::string_view date = rest.substr(0, n);
        while (date.ends_with("-")) date.remove_suffix(1);
        as_of = std::string(date);
    }
    return DossierFact{std::string(trimmed), std::move(as_of)};
}

void offer_fact(std::vector<std::string>& seen, std::vector<ContextExcerpt>& taken, std::vector<DossierFact>& facts,
                std::string_view text, std::optional<std::string> as_of) {
    const std::size_t before = taken.size();
    clean_screen_context(seen, text, std::move(as_of), taken);
    if (taken.size() > before) facts.push_back({taken.back().text, taken.back().label});
}

}  // namespace

Result<Dossiers> recipient_dossiers(db::Connection& c, const std::vector<std::string>& names,
                                    const std::vector<std::string>& emails, std::string_view partner,
                                    std::string_view identity_text, std::optional<std::int64_t> before,
                                    const OpenLoopsReader& open_loops) {
    Dossiers out;
    const auto own = db::identity_pages(c, identity_text);
    out.resolved = TW_TRY(db::wiki_pages_for_emails(c, names, emails, own));
    const std::int64_t cutoff = before.value_or(std::numeric_limits<std::int64_t>::max());
    for (const auto& m : out.resolved) {
        auto page = TW_TRY(db::wiki_page_by_slug(c, m.slug));
        if (!page || page->first_seen > cutoff) continue;
        RecipientDossier d;
        d.name = std::string(text::trim_ws(page->title));
        d.slug = page->slug;
        d.page_type = page->page_type;
        d.matched_by = m.matched_by;
        d.matched_query = m.query;
        std::vector<std::string> seen;
        std::vector<ContextExcerpt> taken;
        for (const auto& f : TW_TRY(db::wiki_facts_for_slug(c, page->slug, 24))) {
            if (d.facts.size() >= kMaxFacts) break;
            if (f.created_at > cutoff) continue;
            offer_fact(seen, taken, d.facts, f.fact, f.as_of);
        }
        const bool current = page->updated_at <= cutoff;
        if (current && d.facts.size() < kMaxFacts) {
            std::string_view body = page->body;
            while (!body.empty() && d.facts.size() < kMaxFacts) {
                const auto nl = body.find('\n');
                std::string_view line = body.substr(0, nl);
                body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
                if (line.ends_with('\r')) line.remove_suffix(1);
                if (auto fact = body_line_fact(line)) offer_fact(seen, taken, d.facts, fact->text, fact->as_of);
            }
        }
        if (current) d.summary = std::string(text::trim_ws(page->summary));
        if (open_loops) {
            const std::string lname = text::to_lower(d.name);
            for (const auto& loop : TW_TRY(open_loops(c, 200))) {
                if (d.open_loops.size() >= 3) break;
                if (loop.first_seen_at > cutoff) continue;
                const bool by_person = loop.person && text::iequals_ascii(text::trim_ws(*loop.person), d.name);
                if (!by_person && text::to_lower(loop.summary).find(lname) == std::string::npos) continue;
                const std::string_view s = text::trim_ws(loop.summary);
                if (!s.empty()) d.open_loops.emplace_back(s);
            }
        }
        for (auto& msg : TW_TRY(db::recent_outputs_for_partner(c, page->slug, partner, before))) {
            if (d.last_sends.size() >= 2) break;
            d.last_sends.push_back({msg.time, std::move(msg.text), std::move(msg.grade), std::move(msg.app)});
        }
        AliasCursor cursor{&page->aliases, 0, d.name, 3};
        while (auto a = next_alias_full_name(cursor)) d.aliases.push_back(std::move(*a));
        if (!d.facts.empty() || !d.open_loops.empty() || !d.last_sends.empty() || !d.summary.empty())
            out.dossiers.push_back(std::move(d));
    }
    return out;
}

std::optional<std::string> dossier_block(const std::vector<RecipientDossier>& dossiers, std::int64_t at) {
    std::vector<recipient::RecipientDossier> people;
    for (const auto& d : dossiers) {
        recipient::RecipientDossier p;
        p.name = d.name;
        p.summary = d.summary;
        for (const auto& f : d.facts) p.facts.push_back({f.text, f.as_of});
        p.open_with = d.open_loops;
        for (const auto& s : d.last_sends)
            // A send whose grade was inferred from the texts reads "edit".
            p.recent_sends.push_back({s.text, s.grade == "edit" ? "edited" : s.grade, "", s.at});
        people.push_back(std::move(p));
    }
    return recipient::render_dossier(people, at);
}

api::DossierReply dossier_reply(const RecipientDossier& d) {
    api::DossierReply out{.aliases = d.aliases,
                          .matched_by = d.matched_by,
                          .matched_query = d.matched_query,
                          .name = d.name,
                          .open_loops = d.open_loops,
                          .page_type = d.page_type,
                          .slug = d.slug,
                          .summary = d.summary};
    for (const auto& f : d.facts) out.facts.push_back({.as_of = f.as_of, .text = f.text});
    for (const auto& s : d.last_sends) out.last_sends.push_back({.app = s.app, .at = s.at, .grade = s.grade, .text = s.text});
    return out;
}

api::ResolvedRecipientReply resolved_reply(const db::RecipientPageMatch& m) {
    return {.matched_by = m.matched_by, .query = m.query, .slug = m.slug};
}

json to_json(const RecipientDossier& d) { return api::record_to_json(dossier_reply(d)); }

json to_json(const db::RecipientPageMatch& m) { return api::record_to_json(resolved_reply(m)); }

}  // namespace tarnwick::inline_windows
