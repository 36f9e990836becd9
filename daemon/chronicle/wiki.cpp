#include "daemon/chronicle/wiki.h"

// g++ 12 reports Asio's coroutine frame allocator as mismatched once a
// coroutine is inlined; the frames are allocated and freed by the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <set>

#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/text/untrusted.h"
#include "daemon/chronicle/logs.h"
#include "daemon/chronicle/passes.h"
#include "daemon/db/attention_items.h"
#include "daemon/db/pool.h"
#include "daemon/db/wiki.h"

namespace tarnwick::chronicle {

namespace {

using nlohmann::json;

constexpr const char* kWikiPrompt =
    "You maintain a personal knowledge wiki from someone's computer activity. From one hour of snapshots below, "
    "extract the REAL entities the user actually engaged with, plus any actionable moments.\n"
    "\n"
    "An entity is a specific, nameable thing: a person, a project/repo/product, a topic/subject, a tool/app, or an "
    "organization.\n"
    "\n"
    "STRICT rules \u2014 this is the most important part:\n"
    "- Only real, specific entities. Reject UI chrome, generic words, code keywords, terminal noise, and sentence "
    "fragments. Tokens like \"The\", \"This\", \"Running\", \"Settings\", \"New Tab\", \"Open\", \"Search\", "
    "\"Reply\" are NEVER entities.\n"
    "- Resolve duplicates and fragments to ONE canonical entity. If you see \"Ottilie Sandqvist\", \"Ottilie San\", "
    "\"ottilie.sandqvis\", that is ONE person \u2014 pick the fullest correct name and list the rest as aliases.\n"
    "- Prefer entities the user clearly acted on (typed about, messaged, worked in) over things merely visible in "
    "passing.\n"
    "- When unsure whether something is a real entity, leave it out. A short clean list beats a long noisy one. "
    "Skip the Tarnwick app itself.\n"
    "\n"
    "{untrusted_notice}\n"
    "\n"
    "CANDIDATE HINTS (regex-extracted, NOISY \u2014 hints only; reject the junk):\n"
    "{candidates}\n"
    "\n"
    "ALREADY-KNOWN PAGES (reuse these EXACT names when the entity matches, so pages don't fragment):\n"
    "{known_pages}\n"
    "\n"
    "Also extract a few ACTIONABLE MOMENTS only if clearly present (omit if none). Each cites the snapshot index "
    "(#N):\n"
    "- COMMITMENT: an explicit accepted promise the user authored (\"I'll send X by Friday\"). Incoming requests, "
    "other people's promises, quoted history and unsent drafts do not establish the user's commitment. If "
    "authorship is unclear, omit.\n"
    "- BLOCKER: something blocking them\n"
    "- DECISION: a decision made (\"going with Postgres\")\n"
    "- ARTIFACT: a concrete thing they produced (a PR, doc, message, issue)\n"
    "- PIVOT: a clear change of plan/direction\n"
    "- QUESTION: an explicit open question\n"
    "\n"
    "SNAPSHOTS:\n"
    "{snapshots}\n"
    "\n"
    "MESSAGES THE USER SENT TARNWICK (their own words \u2014 high-signal about what they care about and their open "
    "questions; for any flag derived from these, set \"source\": null since they have no snapshot index):\n"
    "{messages}\n"
    "\n"
    "Respond with ONLY a JSON object, no prose, exactly this shape:\n"
    "{\"entities\":[{\"name\":\"Arvid Hovberg\",\"type\":\"person\",\"aliases\":[\"Arvid\"],\"related\":[\"Tarnwick\"]}],"
    "\"flags\":[{\"kind\":\"COMMITMENT\",\"text\":\"send the launch deck to Ebba by Friday\",\"source\":3}]}\n"
    "\"type\" must be one of: person, project, topic, tool, org.";

void wiki_replace_all(std::string& s, std::string_view what, std::string_view with) {
    std::size_t at = 0;
    while ((at = s.find(what, at)) != std::string::npos) {
        s.replace(at, what.size(), with);
        at += with.size();
    }
}

bool wiki_is_own_app(std::string_view app) { return text::iequals_ascii(app, "tarnwick"); }

}  // namespace

std::string build_wiki_prompt(Zone zone, const std::vector<db::Snapshot>& snapshots,
                              const std::vector<std::string>& candidates, const std::vector<std::string>& known_pages,
                              const std::vector<std::string>& messages) {
    auto joined = [](const std::vector<std::string>& v, std::string_view sep, std::string_view none) {
        if (v.empty()) return std::string(none);
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
        return out;
    };
    std::vector<std::string> msg_lines, blocks;
    for (const auto& m : messages) msg_lines.push_back("- " + std::string(text::truncate_bytes(m, 600)));
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const auto& s = snapshots[i];
        blocks.push_back("#" + std::to_string(i) + " [" + local_hh_mm(zone, s.captured_at) + "] " + s.app + " \u00b7 " +
                         s.window_title + "\n" + truncate_head_tail(s.body ? *s.body : s.content, 100, 300));
    }
    std::string prompt = kWikiPrompt;
    // Captured text (and the hints and page names drawn from it) goes in
    // marked data sections; the placeholders are filled last to first, so
    // no captured text is searched for a placeholder.
    wiki_replace_all(prompt, "{untrusted_notice}", untrusted::kUntrustedNotice);
    const std::string snaps = untrusted::untrusted_section("captured snapshots", joined(blocks, "\n---\n", "(none)"));
    const std::string msgs = untrusted::untrusted_section("the user's messages to Tarnwick", joined(msg_lines, "\n", "(none)"));
    const std::string pages = untrusted::untrusted_section("known wiki pages", joined(known_pages, "; ", "(none yet)"));
    const std::string hints = untrusted::untrusted_section("candidate hints", joined(candidates, ", ", "(none)"));
    const auto fill = [&](std::string_view mark, const std::string& with) {
        const auto at = prompt.find(mark);
        if (at != std::string::npos) prompt.replace(at, mark.size(), with);
    };
    fill("{messages}", msgs);
    fill("{snapshots}", snaps);
    fill("{known_pages}", pages);
    fill("{candidates}", hints);
    return prompt;
}

Result<WikiExtraction> extract_wiki(const ChronicleModel& m, Zone zone, const std::vector<db::Snapshot>& snapshots,
                                    const std::vector<std::string>& candidates,
                                    const std::vector<std::string>& known_pages,
                                    const std::vector<std::string>& messages) {
    if (snapshots.empty() && messages.empty()) return WikiExtraction{};
    auto reply = TW_TRY(m.complete(build_wiki_prompt(zone, snapshots, candidates, known_pages, messages),
                                   kMaxReplyTokens));
    auto read = read_model_reply(reply.text, &parse_extraction_reply);
    if (!read) logs::generator().warn("Wiki extraction reply unreadable: {}", read.error().message());
    WikiExtraction x = read ? std::move(*read) : WikiExtraction{};
    logs::generator()
        .info("Extracted wiki facts for hour tokens={} entities={} flags={}", reply.output_tokens, x.entities.size(),
              x.flags.size());
    return x;
}

std::string normalize_entity_kind(std::string_view type) {
    const std::string t = text::to_lower(text::trim_ws(type));
    if (t == "app" || t == "application" || t == "tool") return "tool";
    if (t == "org" || t == "organization" || t == "organisation" || t == "company") return "org";
    if (t == "person" || t == "people") return "person";
    if (t == "project" || t == "product" || t == "repo") return "project";
    return "topic";
}

std::optional<wiki::WikiMention> normalize_extracted_entity(const ExtractedEntity& e) {
    std::string name(text::trim_ws(e.name));
    if (name.empty()) return std::nullopt;
    return wiki::WikiMention{std::move(name), normalize_entity_kind(e.type), e.aliases, e.related, {}};
}

std::optional<ResolvedFlag> normalize_extracted_flag(const ExtractedFlag& f) {
    std::string kind = text::to_upper(text::trim_ws(f.kind));
    std::string t(text::trim_ws(f.text));
    if (kind.empty() || t.empty()) return std::nullopt;
    return ResolvedFlag{std::move(kind), std::move(t), std::nullopt};
}

void resolve_hour_extraction(const WikiExtraction& x, const std::vector<db::Snapshot>& snapshots,
                             const std::vector<std::string>& hour_ids, std::vector<wiki::WikiMention>& mentions,
                             std::vector<ResolvedFlag>& flags) {
    std::vector<std::string> lowered;
    for (const auto& e : x.entities) {
        auto m = normalize_extracted_entity(e);
        if (!m) continue;
        if (lowered.empty())
            for (const auto& s : snapshots) lowered.push_back(text::to_lower(s.content));
        std::vector<std::string> terms;
        for (std::string_view t : {std::string_view(m->name)}) terms.push_back(text::to_lower(t));
        for (const auto& a : m->aliases) terms.push_back(text::to_lower(text::trim_ws(a)));
        std::erase_if(terms, [](const std::string& t) { return text::char_count(t) < 2; });
        for (std::size_t i = 0; i < snapshots.size() && m->snapshot_ids.size() < 20; ++i)
            for (const auto& t : terms)
                if (lowered[i].find(t) != std::string::npos) {
                    m->snapshot_ids.push_back(snapshots[i].snapshot_id);
                    break;
                }
        if (m->snapshot_ids.empty())
            m->snapshot_ids.assign(hour_ids.begin(), hour_ids.begin() + std::min<std::size_t>(5, hour_ids.size()));
        mentions.push_back(std::move(*m));
    }
    for (const auto& f : x.flags) {
        auto r = normalize_extracted_flag(f);
        if (!r) continue;
        if (f.source && *f.source < snapshots.size()) r->snapshot_id = snapshots[*f.source].snapshot_id;
        flags.push_back(std::move(*r));
    }
}

void apply_wiki_extraction(db::Connection& c, const std::vector<wiki::WikiMention>& mentions,
                           const std::vector<ResolvedFlag>& flags, std::string_view period_key, std::int64_t now) {
    for (const auto& m : mentions)
        if (auto r = wiki::record_mention(c, m, now); !r)
            logs::chronicle().warn("wiki record_mention failed: {}", r.error().message());
    for (const auto& f : flags) {
        std::optional<std::string_view> snap;
        if (f.snapshot_id) snap = *f.snapshot_id;
        (void)db::record_commitment_flag(c, f.kind, f.text, snap, period_key, now);
    }
}

boost::asio::awaitable<void> extract_hour_wiki(const Context& ctx, std::string hour_key,
                                               std::vector<db::Snapshot> snapshots, std::vector<std::string> hour_ids) {
    std::erase_if(snapshots, [](const db::Snapshot& s) { return wiki_is_own_app(s.app); });
    if (snapshots.empty()) co_return;
    std::vector<std::string> candidates;
    if (ctx.hour_graph) {
        auto graph = [&]() { return ctx.hour_graph(snapshots); };
        try {
            candidates = co_await run_blocking(*ctx.blocking, graph);
        } catch (...) {
            rethrow_if_closed(std::current_exception());
        }
    }
    std::vector<std::string> known;
    {
        auto titles = [&]() {
            return ctx.db->scan([](db::Connection& c) { return db::list_wiki_pages(c, std::nullopt, 200); });
        };
        try {
            if (auto pages = co_await run_blocking(*ctx.blocking, titles))
                for (const auto& p : *pages) known.push_back(p.title);
        } catch (...) {
            rethrow_if_closed(std::current_exception());
        }
    }
    auto ask = [&]() { return extract_wiki(*ctx.model, ctx.zone, snapshots, candidates, known, {}); };
    Result<WikiExtraction> x;
    try {
        x = co_await run_blocking(*ctx.blocking, ask);
    } catch (const std::exception& e) {
        x = fail(std::string("blocking task failed: ") + e.what());
    }
    if (!x) {
        logs::chronicle().warn("Wiki extraction failed: {} hour={}", x.error().message(), hour_key);
        co_return;
    }
    if (x->entities.empty() && x->flags.empty()) co_return;
    std::vector<wiki::WikiMention> mentions;
    std::vector<ResolvedFlag> flags;
    resolve_hour_extraction(*x, snapshots, hour_ids, mentions, flags);
    const std::int64_t now = ctx.now_unix();
    auto store = [&]() {
        ctx.db->write([&](db::Connection& c) {
            apply_wiki_extraction(c, mentions, flags, hour_key, now);
            return 0;
        });
    };
    try {
        co_await run_blocking(*ctx.blocking, store);
    } catch (...) {
        rethrow_if_closed(std::current_exception());
    }
}

}  // namespace tarnwick::chronicle
