#include "daemon/chronicle/timerules.h"

// g++ 12 reports Asio's coroutine frame allocator as mismatched once a
// coroutine is inlined; the frames are allocated and freed by the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "core/text/untrusted.h"
#include "daemon/chronicle/logs.h"
#include "daemon/chronicle/pooled.h"
#include "daemon/db/meta.h"
#include "daemon/db/pool.h"

namespace tarnwick::chronicle {

namespace asio = boost::asio;
using timetrack::LedgerRow;
using timetrack::TimeRule;

namespace {

constexpr std::string_view kSuggestPrompt = R"PROMPT(You maintain automatic time-tracking rules that file someone's computer activity under their PROJECTS — the things they work on: a product, a codebase, a client, a course they're taking, a piece they're writing. Like Toggl, but nobody starts a timer.

Below is this hour's activity that no rule and no built-in category matched. Email, chat, social media, video, news, shopping, search and AI assistants are already categorised automatically and never need a rule.

A rule = one project name + one or more matchers, AND-ed: "app" (exact app name), "domain" (website host, suffix-matched so "github.com" also covers subdomains), "title_contains" (case-insensitive substring of the window title).

Rules of the game:
- A project is something the user works ON, never a tool they work WITH. Terminals, editors, browsers, AI assistants, Slack, Notion and design tools are tools: name the project from the repo, document, client, product or branch visible in the title instead.
- Reuse a KNOWN PROJECT name exactly when the activity belongs to it — including its parts. A module, service, branch, repo, sub-document or deployment of a known project belongs to that project, not to a new one.
- WIKI CANDIDATES are entities the wiki filed as projects; many are products, films, games or articles the user merely read about. Reuse one only when the activity is plainly work ON it.
- Invent a new project only for deliberate, repeatable work: editing code or a document, designing, writing, administering something with a name. A page someone read, a video they watched, a product they browsed is not a project — propose nothing for it.
- Matchers: "domain" for sites; "title_contains" with a repo/client/product/document name for terminals, editors and design tools. Never an app-only rule for a multi-purpose app. An app-only rule is fine for a genuinely single-purpose app, and then the project is what the app is used FOR, never the app's own name.
- Project names: short (1–3 words), Title Case, stable from hour to hour. Not a sentence, not a window title.
- When unsure, propose nothing. Unclassified time is fine; a wrong rule silently misbills hours.
- At most 6 rules.

KNOWN PROJECTS (reuse these names exactly):
{projects}

WIKI CANDIDATES (reuse only for actual work on them):
{wiki}

UNMATCHED ACTIVITY THIS HOUR (app | domain | window title | minutes):
{segments}

Respond with ONLY a JSON object, no prose, exactly this shape:
{"rules":[{"project":"Tarnwick","app":null,"domain":"github.com","title_contains":"tarnwick"}]})PROMPT";

constexpr std::string_view kCuratePrompt = R"PROMPT(You curate the project list of an automatic time tracker. Its rules were proposed hourly by a model that saw one hour at a time, so the list drifts: parts of one project filed as separate projects, tools filed as projects, and things the user merely read or watched filed as projects.

AUTOMATIC PROJECTS (name | minutes in the last 30 days | rule count | matchers):
{auto}

ESTABLISHED PROJECTS (named by the user, or confirmed by sustained work — the only valid merge targets):
{known}

Decide, for the automatic projects only:
- "merges": an automatic project that is really a part, branch, module, repo, service, deployment or document OF an established project → merge it into that project. Only into names listed under ESTABLISHED PROJECTS, spelled exactly.
- "retire": an automatic project that was never a project — a tool or assistant, a film, game, video, product, article, or a single window title — so its rules are deleted and that time falls back to built-in activity categories.
- Leave alone anything that plausibly is distinct ongoing work. When unsure, do nothing.

Respond with ONLY a JSON object, no prose, exactly this shape:
{"merges":[{"from":"gateway","into":"Tarnwick"}],"retire":["Legally Blonde"]})PROMPT";

std::string timerules_replace_all(std::string s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

// Trimmed, non-empty and not yet present (ASCII case ignored).
void push_nonempty_string(std::vector<std::string>& list, std::string_view name) {
    std::string_view t = text::trim_ws(name);
    if (t.empty()) return;
    for (const auto& s : list)
        if (text::iequals_ascii(s, t)) return;
    list.emplace_back(t);
}

// Minutes without decimals, a half going to the even neighbour.
std::string minutes_text(double seconds) {
    const double m = std::nearbyint(seconds / 60.0);
    return std::to_string(static_cast<long long>(m));
}

bool is_user(const TimeRule& r) { return r.source == "user"; }

std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

}  // namespace

// ---- the hourly suggestion

Result<TimeRuleInputs> load_time_rule_inputs(db::Connection& c, std::int64_t from, std::int64_t to, std::int64_t now) {
    TimeRuleInputs in;
    auto rows = TW_TRY(timetrack::load_ledger_range(c, from, to));
    in.rules = TW_TRY(timetrack::list_time_rules(c));
    for (auto& r : rows) {
        if (timetrack::is_blank_browser_tab(r.app, r.domain, r.title)) continue;
        if (timetrack::match_time_rule(in.rules, r.app, r.domain, r.title)) continue;
        const auto* cat = timetrack::builtin_category(r.app, r.domain);
        if (cat && cat->leisure) continue;
        in.unmatched.push_back(std::move(r));
    }
    in.project_seconds = TW_TRY(timetrack::project_seconds(c, in.rules, now - 7'776'000, now));
    return in;
}

Result<TimeRuleContext> load_time_rule_context(db::Connection& c, const std::vector<std::string>& projects) {
    TimeRuleContext out;
    out.project_pages = TW_TRY(db::list_wiki_pages(c, std::string_view("project"), 40));
    out.annotated_projects = db::wiki_pages_for_titles(c, projects);
    return out;
}

std::size_t store_suggested_time_rules(db::Connection& c, const std::vector<SuggestedTimeRule>& suggestions,
                                       const std::vector<LedgerRow>& shown, std::int64_t now) {
    std::size_t budget = 12, stored = 0;
    auto clean = [](const std::optional<std::string>& v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        std::string t(text::trim_ws(*v));
        if (t.empty()) return std::nullopt;
        return t;
    };
    for (const auto& s : suggestions) {
        if (budget == 0 || stored >= 6) break;
        --budget;
        const std::string project(text::trim_ws(s.project));
        const auto app = clean(s.app), domain = clean(s.domain), title = clean(s.title_contains);
        if (!timetrack::is_acceptable_project_label(project, opt_view(app), opt_view(domain), opt_view(title)))
            continue;
        TimeRule candidate;
        candidate.project = project;
        if (app) candidate.app = text::to_lower(*app);
        if (domain) candidate.domain = text::to_lower(*domain);
        candidate.title_contains = title;
        candidate.source = "llm";
        candidate.created_at = now;
        const std::vector<TimeRule> only{candidate};
        bool evidence = false;
        for (const auto& row : shown) evidence = evidence || timetrack::match_time_rule(only, row.app, row.domain, row.title);
        if (!evidence) continue;
        auto duplicate = [&]() -> Result<bool> {
            auto st = TW_TRY(c.prepare(
                "SELECT rule_id FROM time_rules\n"
                "                  WHERE lower(project) = lower(?1)\n"
                "                    AND COALESCE(app, '') = COALESCE(?2, '')\n"
                "                    AND COALESCE(domain, '') = COALESCE(?3, '')\n"
                "                    AND lower(COALESCE(title_contains, '')) = lower(COALESCE(?4, ''))\n"
                "                  LIMIT 1"));
            TW_TRY(st.bind_all(project, candidate.app, candidate.domain, title));
            return st.step();
        };
        auto dup = duplicate();
        if (!dup || *dup) continue;
        if (timetrack::insert_time_rule(c, project, opt_view(app), opt_view(domain), opt_view(title), "llm", now)) ++stored;
    }
    return stored;
}

std::string bulleted_or_none(const std::vector<std::string>& names) {
    if (names.empty()) return "(none yet)";
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += '\n';
        out += "- " + n;
    }
    return out;
}

std::string build_suggest_prompt(const std::vector<std::string>& projects, const std::vector<std::string>& wiki,
                                 std::string_view segments) {
    // Window titles and the names drawn from them are captured text: each
    // goes in a marked data section, filled last to first so that no
    // captured text is searched for a placeholder.
    std::string p(kSuggestPrompt);
    const auto fill = [&](std::string_view mark, const std::string& with) {
        if (const auto at = p.find(mark); at != std::string::npos) p.replace(at, mark.size(), with);
    };
    fill("{segments}", untrusted::untrusted_section("this hour's windows", segments));
    fill("{wiki}", untrusted::untrusted_section("wiki page names", bulleted_or_none(wiki)));
    fill("{projects}", untrusted::untrusted_section("known projects", bulleted_or_none(projects)));
    return std::string(untrusted::kUntrustedNotice) + "\n\n" + p;
}

std::string activity_lines(const std::vector<LedgerRow>& rows) {
    std::string out;
    for (const auto& r : rows) {
        if (!out.empty()) out += '\n';
        out += r.app + " | " + (r.domain.empty() ? std::string("-") : r.domain) + " | " + r.title + " | " +
               minutes_text(r.seconds) + " min";
    }
    return out;
}

asio::awaitable<void> suggest_time_rules_for_hour(const Context& ctx, std::string hour_key, std::int64_t start,
                                                  std::int64_t end) {
    const std::int64_t now = ctx.now_unix();
    auto load = [&]() { return ctx.db->scan([&](db::Connection& c) { return load_time_rule_inputs(c, start, end, now); }); };
    auto inputs = co_await pooled(*ctx.blocking, load);
    if (!inputs) {
        logs::chronicle().warn("Time-rule pass: ledger read failed hour={}", hour_key);
        co_return;
    }
    std::vector<LedgerRow> rows;
    for (auto& r : inputs->unmatched)
        if (r.seconds >= 180) rows.push_back(std::move(r));
    if (rows.empty()) co_return;
    std::stable_sort(rows.begin(), rows.end(), [](const LedgerRow& a, const LedgerRow& b) { return a.seconds > b.seconds; });
    if (rows.size() > 30) rows.resize(30);
    const std::string segments = activity_lines(rows);

    std::vector<std::string> known;
    for (const auto& r : inputs->rules) {
        auto secs = inputs->project_seconds.find(r.project);
        if (is_user(r) || (secs != inputs->project_seconds.end() && secs->second >= 1800)) push_nonempty_string(known, r.project);
    }
    std::vector<std::string> shown_projects = known, wiki;
    auto load_context = [&]() {
        return ctx.db->scan([&](db::Connection& c) { return load_time_rule_context(c, known); });
    };
    if (auto context = co_await pooled(*ctx.blocking, load_context)) {
        shown_projects = context->annotated_projects;
        for (const auto& page : context->project_pages) {
            if (wiki.size() >= 15) break;
            if (timetrack::is_tool_or_category_name(page.title)) continue;
            bool is_known = false;
            for (const auto& k : known) is_known = is_known || text::iequals_ascii(k, page.title);
            if (!is_known) push_nonempty_string(wiki, page.title);
        }
    }

    if (text::trim_ws(segments).empty()) co_return;
    const std::string prompt = build_suggest_prompt(shown_projects, wiki, segments);
    auto ask = [&]() { return ctx.model->complete(prompt, 8192); };
    auto reply = co_await pooled(*ctx.blocking, ask);
    if (!reply) {
        logs::chronicle().warn("Time-rule suggestion failed: {} hour={}", reply.error().message(), hour_key);
        co_return;
    }
    auto read = read_model_reply(reply->text, &parse_time_rule_suggestions);
    if (!read) logs::generator().warn("Time-rule suggestion reply unreadable hour={}: {}", hour_key, read.error().message());
    const std::vector<SuggestedTimeRule> suggestions = read ? std::move(read->rules) : std::vector<SuggestedTimeRule>{};
    logs::generator().info("Suggested time-tracking rules for hour tokens={} rules={}", reply->output_tokens, suggestions.size());
    if (suggestions.empty()) co_return;
    auto store = [&]() {
        return ctx.db->write([&](db::Connection& c) { return store_suggested_time_rules(c, suggestions, rows, now); });
    };
    std::size_t inserted = 0;
    try {
        inserted = co_await run_blocking(*ctx.blocking, store);
    } catch (...) {
        rethrow_if_closed(std::current_exception());
        co_return;
    }
    if (inserted > 0) logs::chronicle().info("Time-tracking rules added from hourly pass hour={} inserted={}", hour_key, inserted);
}

// ---- the hygiene

Result<bool> claim_time_rule_hygiene(db::Connection& c, std::int64_t now) {
    auto tx = TW_TRY(db::Transaction::begin(c));
    auto last = TW_TRY(db::meta_get_i64(c, "time_rules_hygiene_at"));
    if (last && *last <= now && now - *last < 79'200) return false;  // rolls back
    TW_TRY(db::meta_set_i64(c, "time_rules_hygiene_at", now));
    TW_TRY(tx.commit());
    return true;
}

Result<TidyOutcome> tidy_time_rules(db::Connection& c, std::int64_t now) {
    TidyOutcome out;
    auto remove = [&](const TimeRule& r) -> Result<void> {
        auto st = TW_TRY(c.prepare("DELETE FROM time_rules WHERE rule_id = ?1"));
        TW_TRY(st.bind_all(r.rule_id));
        TW_TRY(st.run());
        if (c.changes() > 0) out.retired.push_back(r);
        return {};
    };
    // Labels.
    for (const auto& r : TW_TRY(timetrack::list_time_rules(c))) {
        if (is_user(r)) continue;
        if (!timetrack::is_acceptable_project_label(r.project, opt_view(r.app), opt_view(r.domain),
                                                    opt_view(r.title_contains)))
            TW_TRY(remove(r));
    }
    // One written form per project.
    {
        const auto rules = TW_TRY(timetrack::list_time_rules(c));
        std::map<std::string, std::vector<const TimeRule*>> groups;
        for (const auto& r : rules) groups[timetrack::compact_lower_alnum(r.project)].push_back(&r);
        for (const auto& [key, group] : groups) {
            std::string form;
            const TimeRule* user = nullptr;
            for (const auto* r : group)
                if (!user && is_user(*r)) user = r;
            if (user) {
                form = user->project;
            } else {
                struct Tally {
                    std::size_t count = 0;
                    std::int64_t oldest = INT64_MAX;
                };
                std::map<std::string, Tally> tally;
                for (const auto* r : group) {
                    auto& t = tally[r->project];
                    ++t.count;
                    t.oldest = std::min(t.oldest, r->created_at);
                }
                const std::pair<const std::string, Tally>* best = nullptr;
                for (const auto& e : tally) {
                    if (!best || e.second.count > best->second.count ||
                        (e.second.count == best->second.count &&
                         (e.second.oldest < best->second.oldest ||
                          (e.second.oldest == best->second.oldest && e.first > best->first))))
                        best = &e;
                }
                form = best->first;
            }
            for (const auto* r : group) {
                if (is_user(*r) || r->project == form) continue;
                auto st = TW_TRY(c.prepare("UPDATE time_rules SET project = ?1 WHERE rule_id = ?2"));
                TW_TRY(st.bind_all(form, r->rule_id));
                TW_TRY(st.run());
                out.renamed += static_cast<std::uint64_t>(c.changes());
            }
        }
    }
    // Stale automatic rules.
    {
        const auto rules = TW_TRY(timetrack::list_time_rules(c));
        const auto totals = TW_TRY(timetrack::project_seconds(c, rules, now - 10'368'000, now));
        std::set<std::string> user_projects;
        for (const auto& r : rules)
            if (is_user(r)) user_projects.insert(r.project);
        for (const auto& r : rules) {
            if (is_user(r) || now - r.created_at < 1'209'600 || user_projects.contains(r.project)) continue;
            auto t = totals.find(r.project);
            if (t != totals.end() && t->second >= 1200) continue;
            TW_TRY(remove(r));
        }
    }
    return out;
}

Result<TimeProjectInputs> load_time_project_inputs(db::Connection& c, std::int64_t now) {
    const auto rules = TW_TRY(timetrack::list_time_rules(c));
    const auto totals = TW_TRY(timetrack::project_seconds(c, rules, now - 2'592'000, now));
    std::vector<std::string> user_names;
    struct Auto {
        std::size_t count = 0;
        std::vector<std::string> matchers;
    };
    std::map<std::string, Auto> autos;
    for (const auto& r : rules) {
        if (is_user(r)) {
            push_nonempty_string(user_names, r.project);
            continue;
        }
        Auto& a = autos[r.project];
        ++a.count;
        if (a.matchers.size() < 3) {
            std::vector<std::string> parts;
            if (r.app) parts.push_back("app=" + *r.app);
            if (r.domain) parts.push_back("domain=" + *r.domain);
            if (r.title_contains) parts.push_back("title~\"" + *r.title_contains + "\"");
            std::string m;
            for (const auto& p : parts) m += (m.empty() ? "" : " ") + p;
            a.matchers.push_back(std::move(m));
        }
    }
    std::erase_if(autos, [&](const auto& e) {
        for (const auto& u : user_names)
            if (text::iequals_ascii(u, e.first)) return true;
        return false;
    });
    TimeProjectInputs out;
    out.known = user_names;
    std::vector<std::string> lines;
    for (const auto& [name, a] : autos) {
        auto t = totals.find(name);
        const double secs = t == totals.end() ? 0 : t->second;
        if (secs >= 1800) push_nonempty_string(out.known, name);
        std::string matchers;
        for (const auto& m : a.matchers) matchers += (matchers.empty() ? "" : "; ") + m;
        lines.push_back(name + " | " + minutes_text(secs) + " min | " + std::to_string(a.count) + " rule(s) | " + matchers);
    }
    for (const auto& l : lines) out.auto_listing += (out.auto_listing.empty() ? "" : "\n") + l;
    out.known_annotated = db::wiki_pages_for_titles(c, out.known);
    return out;
}

std::string build_curate_prompt(std::string_view auto_listing, const std::vector<std::string>& known_annotated) {
    std::string known;
    for (const auto& k : known_annotated) known += (known.empty() ? "- " : "\n- ") + k;
    if (known.empty()) known = "(none)";
    std::string p = timerules_replace_all(std::string(kCuratePrompt), "{auto}", auto_listing);
    return timerules_replace_all(std::move(p), "{known}", known);
}

void apply_time_project_verdict(db::Connection& c, const TimeProjectVerdict& v, const std::vector<std::string>& known) {
    auto refuse = [](const std::string& reason, const std::string& from, const std::string& into) {
        logs::chronicle().info("Time-rule hygiene: merge refused: {} from={} into={}", reason, from, into);
    };
    for (std::size_t n = 0; n < v.merges.size() && n < 12; ++n) {
        const std::string from(text::trim_ws(v.merges[n].from)), into(text::trim_ws(v.merges[n].into));
        const std::string* target = nullptr;
        for (const auto& k : known)
            if (!target && text::iequals_ascii(k, into)) target = &k;
        if (!target) continue;
        if (timetrack::compact_lower_alnum(from) == timetrack::compact_lower_alnum(*target)) continue;
        if (timetrack::is_tool_or_category_name(*target) || text::iequals_ascii(text::trim_ws(*target), "unclassified")) {
            refuse("refusing to merge into '" + *target + "'", from, into);
            continue;
        }
        auto rules = timetrack::list_time_rules(c);
        if (!rules) {
            refuse(rules.error().message(), from, into);
            continue;
        }
        const TimeRule* dest = nullptr;
        bool from_has_user = false;
        for (const auto& r : *rules) {
            if (!dest && timetrack::compact_lower_alnum(r.project) == timetrack::compact_lower_alnum(*target)) dest = &r;
            if (is_user(r) && timetrack::compact_lower_alnum(r.project) == timetrack::compact_lower_alnum(from))
                from_has_user = true;
        }
        if (!dest) {
            refuse("'" + *target + "' is not an existing project", from, into);
            continue;
        }
        if (from_has_user) {
            refuse("'" + from + "' has user-made rules", from, into);
            continue;
        }
        auto run = [&]() -> Result<std::int64_t> {
            auto st = TW_TRY(c.prepare("UPDATE time_rules SET project = ?1 WHERE source <> 'user' AND lower(project) = lower(?2)"));
            TW_TRY(st.bind_all(dest->project, from));
            TW_TRY(st.run());
            return c.changes();
        };
        auto changed = run();
        if (!changed) {
            refuse(changed.error().message(), from, into);
            continue;
        }
        if (*changed > 0)
            logs::chronicle().info("Time-rule hygiene: merged project from={} into={} rules={}", from, *target, *changed);
    }
    for (std::size_t n = 0; n < v.retire.size() && n < 12; ++n) {
        const std::string name(text::trim_ws(v.retire[n]));
        if (name.empty()) continue;
        bool established = false;
        for (const auto& k : known) established = established || text::iequals_ascii(k, name);
        if (established) continue;
        auto rules = timetrack::list_time_rules(c);
        if (!rules) continue;
        bool user = false;
        for (const auto& r : *rules)
            user = user || (is_user(r) && timetrack::compact_lower_alnum(r.project) == timetrack::compact_lower_alnum(name));
        if (user) continue;
        auto run = [&]() -> Result<std::int64_t> {
            auto st = TW_TRY(c.prepare("DELETE FROM time_rules WHERE source <> 'user' AND lower(project) = lower(?1)"));
            TW_TRY(st.bind_all(name));
            TW_TRY(st.run());
            return c.changes();
        };
        auto deleted = run();
        if (deleted && *deleted > 0) logs::chronicle().info("Time-rule hygiene: retired project project={} rules={}", name, *deleted);
    }
}

asio::awaitable<void> run_time_rule_hygiene(const Context& ctx) {
    const std::int64_t now = ctx.now_unix();
    auto claim = [&]() { return ctx.db->write([&](db::Connection& c) { return claim_time_rule_hygiene(c, now); }); };
    auto claimed = co_await pooled(*ctx.blocking, claim);
    if (!claimed || !*claimed) co_return;

    auto tidy = [&]() { return ctx.db->write([&](db::Connection& c) { return tidy_time_rules(c, now); }); };
    Result<TidyOutcome> tidied;
    bool task_failed = false;
    try {
        tidied = co_await run_blocking(*ctx.blocking, tidy);
    } catch (const std::exception& e) {
        logs::chronicle().warn("Time-rule hygiene task failed: {}", e.what());
        task_failed = true;
    }
    if (!task_failed) {
        if (!tidied) {
            logs::chronicle().warn("Time-rule hygiene failed: {}", tidied.error().message());
        } else {
            for (const auto& r : tidied->retired)
                logs::chronicle().info("Time-rule hygiene: retired rule project={} rule_id={}", r.project, r.rule_id);
            if (tidied->renamed > 0 || !tidied->retired.empty())
                logs::chronicle().info("Time-rule hygiene: deterministic pass renamed={} retired={}", tidied->renamed,
                                 tidied->retired.size());
        }
    }

    auto load = [&]() { return ctx.db->scan([&](db::Connection& c) { return load_time_project_inputs(c, now); }); };
    auto inputs = co_await pooled(*ctx.blocking, load);
    if (!inputs || inputs->auto_listing.empty() || text::trim_ws(inputs->auto_listing).empty()) co_return;

    const std::string prompt = build_curate_prompt(inputs->auto_listing, inputs->known_annotated);
    auto ask = [&]() { return ctx.model->complete(prompt, 8192); };
    auto reply = co_await pooled(*ctx.blocking, ask);
    if (!reply) {
        logs::chronicle().warn("Time-project curation failed: {}", reply.error().message());
        co_return;
    }
    auto read = read_model_reply(reply->text, &parse_time_project_merges);
    if (!read) logs::generator().warn("Time-project curation reply unreadable: {}", read.error().message());
    const TimeProjectVerdict verdict = read ? std::move(*read) : TimeProjectVerdict{};
    logs::generator().info("Curated time-tracking projects tokens={} merges={} retire={}", reply->output_tokens,
                   verdict.merges.size(), verdict.retire.size());
    if (verdict.merges.empty() && verdict.retire.empty()) co_return;
    auto apply = [&]() {
        ctx.db->write([&](db::Connection& c) {
            apply_time_project_verdict(c, verdict, inputs->known);
            return 0;
        });
    };
    try {
        co_await run_blocking(*ctx.blocking, apply);
    } catch (...) {
        rethrow_if_closed(std::current_exception());
    }
}

}  // namespace tarnwick::chronicle
