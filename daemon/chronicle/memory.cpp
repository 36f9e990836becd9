#include "daemon/chronicle/memory.h"

// g++ 12 reports Asio's coroutine frame allocator as mismatched once a
// coroutine is inlined; the frames are allocated and freed by the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <system_error>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/llm/llm.h"
#include "core/settings/identity_document.h"
#include "core/text/untrusted.h"
#include "daemon/chronicle/failure.h"
#include "daemon/chronicle/generator.h"
#include "daemon/chronicle/logs.h"
#include "daemon/chronicle/pooled.h"
#include "daemon/chronicle/store.h"
#include "daemon/db/pool.h"
#include "daemon/db/chat_turns.h"
#include "daemon/db/readers.h"
#include "daemon/db/snapshot_reads.h"

namespace tarnwick::chronicle {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDigestPrompt = R"PROMPT(You maintain a compact MEMORY DIGEST for an AI assistant. The digest is silently injected into the assistant's system prompt so it can help the user with genuine knowledge of their life and work. It is rebuilt fresh each day from the inputs below — rewrite, don't append.

Today: {today}

Output rules:
- Third person ("The user …"), plain markdown, short sections with ### headings: Current focus · Active projects · People · Recent decisions & commitments · Preferences & tools.
- Anchor every time-sensitive fact with its date: "[2026-07-21] Migrated auth to Better Auth." Never use "recently"/"currently" without a date.
- State the CURRENT truth. When inputs show a fact changed, keep only the newest version. Drop anything stale, completed, or no longer relevant.
- Be specific or be silent: names, repos, versions, deadlines. No generic filler ("works on various projects"), no advice, no speculation beyond the inputs.
- Hard cap ~400 words. Densest facts win; cut the rest.

RECENT DAY SUMMARIES (newest last):
{day_summaries}

KNOWLEDGE PAGES (highest-signal entities):
{wiki_pages}

OPEN FOLLOW-UPS:
{followups}

MEMORY DIGEST:)PROMPT";

constexpr std::string_view kFirstProfilePrompt = R"PROMPT(You are writing a profile of one specific person based on captured activity from their computer over the last 14 days. The profile is read by other AI assistants so they can ground their answers in who this person actually is and how they actually write.

The single most important rule: be specific or be silent. Name the actual projects, repos, files, domains, people, and topics that show up in the data. Do not retreat into generic categories ("frontend work", "open source contributions", "personal productivity", "modern web stack"). A short profile of concrete true things is far more useful than a long one padded with safe abstractions. If you cannot point to evidence for a claim, leave it out.

Tarnwick itself is the tool capturing this data — ignore time spent in the Tarnwick app, settings, or onboarding flows when describing what the user does.

DAILY ACTIVITY SUMMARIES (last 14 days, LLM-generated third-person summaries of captured activity):
{summaries}

VERBATIM WRITING SAMPLES (raw text from editors, note apps, and docs they had open — a mix of code, prose, and notes they were either editing or reading. Use it to infer HOW they write, not just what they worked on. Ignore boilerplate UI chrome, menus, linter output, and other text they did not author.):
{samples}

MESSAGING SAMPLES — USER'S OWN WORDS ONLY (text attributed to the user in email threads, Slack, WhatsApp, and chat compose drafts — use as primary evidence for Communication style. Treat as descriptive evidence of how they sound, not as a rule list to enumerate.):
{messaging_samples}

Produce the profile in markdown using the exact `### ` (level-3) headers below so it nests cleanly under a parent heading. Write in third person ("they"). Omit any section where the evidence is thin — padding is worse than absence.

### Role & focus
2 sentences max. What they actually do day-to-day right now and which 1–3 specific projects or efforts are currently active. Name the projects.

### Tools & stack
2 sentences max. The actual tools, languages, frameworks, platforms, and domains in evidence. Name names.

### Habits & patterns
1–2 sentences. Concrete rhythms visible across the summaries: when in the day they work, what tends to trigger context switches, how long focus blocks run, balance of reading vs. writing vs. coding. Only include patterns supported by multiple distinct days — drop anything that could be a one-off.

### Interests beyond work
1 sentence, or omit entirely. Topics they repeatedly read or browse outside their main work. Omit unless the same theme shows up across at least three different days.

### Writing & code style
2–4 sentences, drawn ONLY from the verbatim samples — this is the most important section. Give a vivid, specific portrait, not a checklist: pick the 2–3 most distinctive traits and illustrate at least one with a short backticked fragment lifted from the samples (one line, inline backticks; never a fenced multi-line code block or an "Example snippet" — this profile is read into every prompt, and a pasted script is dead weight there). For prose, look at cadence, punctuation tics (em-dash, semicolons, sentence fragments), formality, hedging vs. directness, humour, lists vs. paragraphs. For code, look at naming conventions, comment density, error-handling posture, function length, idioms. If samples are mixed, cover both briefly. If the samples are too sparse to characterise a voice, omit the section rather than guessing.

### Communication style
2–4 sentences, or omit. How they write to other people in chat and email — drawn primarily from the messaging samples. Capture cadence, warmth, jargon level, punctuation tics, and typical acknowledgment phrases. If they clearly sound different across surfaces (tighter in Slack, more formal in email, looser on WhatsApp), weave that into the prose as descriptive observation — do NOT produce a structured per-platform rule list. Include at least one short backticked fragment lifted from a real message if the samples support it. Omit unless the samples include clear first-person messages they wrote to someone else.

PROFILE:)PROMPT";

constexpr std::string_view kRefineProfilePrompt = R"PROMPT(You are refining an existing profile of one specific person with new activity data and writing samples from the last 14 days. The profile is read by other AI assistants so they can ground their answers in who this person actually is.

The existing profile is your baseline. Keep what still holds and only change what the new evidence contradicts, fills a gap on, or sharpens. Do not paraphrase for the sake of it — preserve specific names, examples, and phrasing that are still accurate. Be specific or be silent: if you cannot point to evidence in the new data, leave the section unchanged or omit it. Tarnwick itself is the tool capturing this data — ignore time spent in the Tarnwick app, settings, or onboarding flows when describing what the user does.

EXISTING PROFILE:
{existing}

NEW DAILY ACTIVITY SUMMARIES (last 14 days):
{summaries}

NEW VERBATIM WRITING SAMPLES (raw editor / note text — for style inference, not activity inference):
{samples}

NEW MESSAGING SAMPLES — USER'S OWN WORDS ONLY (text attributed to the user in email threads, Slack, WhatsApp, and chat compose drafts — use as primary evidence for Communication style. Treat as descriptive evidence of how they sound, not as a rule list to enumerate.):
{messaging_samples}

Rules:
- Preserve the first two lines if they are "Name: ..." and "Email: ..." — those are identity anchors from onboarding; never replace them with a guess.
- Preserve the section structure: ### Role & focus, ### Tools & stack, ### Habits & patterns, ### Interests beyond work, ### Writing & code style, ### Communication style. If the existing profile is in a different format (e.g. a single paragraph), rewrite it into the sectioned format on this pass — but only this once. If the existing profile contains a `### Per-app messaging voice` section, DROP it entirely — that section has been retired. Useful per-surface observations should be folded as descriptive prose into ### Communication style, never restored as a structured per-platform rule list.
- Third person ("they"), factual, no speculation. Omit sections where the evidence is still thin.
- Update Role & focus and Tools & stack when the new data shows a clear shift; drop projects or tools that have not been touched at all in the new window. Do not pile up stale entries.
- For Writing & code style, only revise if the new samples reveal a distinctive trait the existing portrait missed or got wrong. Keep any backticked illustrative fragment unless a better one is available in the new samples.
- For Communication style, fold any clear per-surface differences into the prose as descriptive observation. Do not enumerate a per-platform rule list and do not promote casual stylistic notes into hard rules.
- Output only the updated profile text. No preamble, no diff, no commentary.

UPDATED PROFILE:)PROMPT";

// Replaces the first occurrence only.
void fill_once(std::string& s, std::string_view mark, std::string_view with) {
    if (const auto at = s.find(mark); at != std::string::npos) s.replace(at, mark.size(), with);
}

std::string local_format(Zone zone, std::int64_t unix_s, const char* fmt) {
    const date::sys_seconds t{std::chrono::seconds(unix_s)};
    return date::format(fmt, date::make_zoned(zone, t));
}

std::string cut_to_bytes(std::string_view s, std::size_t n) { return std::string(text::truncate_bytes(s, n)); }

std::optional<fs::file_time_type> modified_at(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return t;
}

// Writes the whole text, creating the folder: readers of these files (the
// identity routes, the desktop program) never see a torn file.
Result<void> write_whole(const fs::path& path, std::string_view text) {
    auto r = write_file_atomic(path, text);
    if (!r) return fail("writing " + path.string() + ": " + r.error().message());
    return {};
}

}  // namespace

// ---- memory digest

Result<std::vector<DigestWikiPage>> load_digest_wiki_pages(db::Connection& c) {
    auto st = TW_TRY(c.prepare(
        "SELECT title, page_type, summary, body FROM wiki_pages WHERE body != '' ORDER BY mention_count DESC LIMIT 25"));
    std::vector<DigestWikiPage> out;
    while (TW_TRY(st.step()))
        out.push_back({TW_TRY(st.text(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2)), TW_TRY(st.text(3))});
    return out;
}

std::string render_digest_wiki_pages(const std::vector<DigestWikiPage>& pages) {
    std::string out;
    for (const auto& p : pages) {
        if (!out.empty()) out += "\n\n";
        out += "### " + p.title + " (" + p.page_type + ")\n" + p.summary + "\n" + p.body;
    }
    return out;
}

std::string followup_signals_text(const FollowupInputs& in) {
    if (in.flags.empty() && in.promises.empty()) return {};
    std::string flags;
    for (const auto& f : in.flags) {
        if (!flags.empty()) flags += '\n';
        flags += "- [" + f.kind + "] " + f.text;
    }
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& p : in.promises) {
        nlohmann::ordered_json o;
        o["checked_at"] = p.checked_at;
        o["due_at"] = p.due_at ? nlohmann::ordered_json(*p.due_at) : nlohmann::ordered_json();
        o["person"] = p.person ? nlohmann::ordered_json(*p.person) : nlohmann::ordered_json();
        o["progress"] = p.progress;
        o["promise"] = p.promise;
        o["status"] = p.status;
        o["user_status_at"] = p.user_status_at;
        arr.push_back(std::move(o));
    }
    // The flags were drawn from captured text and the promises name it:
    // each list is data in a marked section under the product's heading.
    return "CANDIDATE FOLLOW-UP SIGNALS (historical observations, NOT proof they remain open):\n" +
           untrusted::untrusted_section("follow-up signals", flags) +
           "\nCURRENT TRACKED PROMISE STATE (overrides earlier flags; never present done/dismissed promises as "
           "outstanding):\n" +
           untrusted::untrusted_section("tracked promises",
                                        arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string build_digest_prompt(std::string_view today, std::string_view day_summaries, std::string_view wiki_pages,
                                std::string_view followups) {
    // The summaries and pages were written from captured text: each is data
    // in a marked section the prompt declares untrusted. Each placeholder is
    // filled once, the last first, so no data is searched for one.
    std::string p(kDigestPrompt);
    fill_once(p, "{followups}", followups);
    fill_once(p, "{wiki_pages}", untrusted::untrusted_section("knowledge pages", wiki_pages));
    fill_once(p, "{day_summaries}", untrusted::untrusted_section("day summaries", day_summaries));
    fill_once(p, "{today}", today);
    return std::string(untrusted::kUntrustedNotice) + "\n\n" + p;
}

Result<void> prune_digest_history(const fs::path& digest_file, std::string_view text, std::string_view stamp) {
    const fs::path dir = digest_file.parent_path() / "digest-history";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("creating " + dir.string() + ": " + ec.message());
    const fs::path copy = dir / ("digest-" + std::string(stamp) + ".txt");
    TW_TRY(write_whole(copy, text));
    std::vector<std::string> names;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail("listing " + dir.string() + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail("listing " + dir.string() + ": " + ec.message());
        std::string name = it->path().filename().string();
        if (!text::is_valid_utf8(name)) continue;
        if (name.starts_with("digest-") && name.ends_with(".txt")) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    if (names.size() > 30) {
        for (std::size_t i = 0; i < names.size() - 30; ++i) {
            std::error_code rm;
            // Only files: a folder named like a copy is never emptied here.
            if (!fs::is_directory(dir / names[i], rm) && fs::remove(dir / names[i], rm) && !rm) continue;
            logs::chronicle().warn("digest history: failed to prune {}: {}", names[i],
                             rm ? rm.message() : std::string("not a file"));
        }
    }
    return {};
}

NameEmail parse_identity_name_email(std::string_view text) {
    NameEmail out;
    std::size_t pos = 0;
    for (int n = 0; n < 10 && pos <= text.size(); ++n) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (out.name.empty() && line.starts_with("Name:")) out.name = std::string(text::trim_ws(line.substr(5)));
        if (out.email.empty() && line.starts_with("Email:")) out.email = std::string(text::trim_ws(line.substr(6)));
        if (!out.name.empty() && !out.email.empty()) break;
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

asio::awaitable<Result<void>> refresh_memory_digest(const Context& ctx, const MemoryOptions& mo) {
    const std::int64_t now = ctx.now_unix();
    const std::string today = day_key(local_date(ctx.zone, now));
    const std::string from = day_key(local_date(ctx.zone, now - 604'800));
    const fs::path digest = identity::digest_path(mo.identity_path);

    auto load_days = [&]() {
        return ctx.db->read([&](db::Connection& c) { return list_chronicle_range(c, ChronicleLevel::day, from, today); });
    };
    auto days = co_await pooled(*ctx.blocking, load_days);
    if (!days) co_return fail(days.error());
    auto load_pages = [&]() { return ctx.db->read([](db::Connection& c) { return load_digest_wiki_pages(c); }); };
    auto pages = co_await pooled(*ctx.blocking, load_pages);
    if (!pages) co_return fail(pages.error());
    std::string followups;
    if (mo.followups) {
        auto load_followups = [&]() { return ctx.db->read([&](db::Connection& c) { return mo.followups(c); }); };
        auto f = co_await pooled(*ctx.blocking, load_followups);
        if (!f) co_return fail(f.error());
        followups = followup_signals_text(*f);
    }
    if (days->empty() && pages->empty()) co_return fail("no digest inputs yet (no day chronicles or wiki bodies)");

    const std::string prompt =
        build_digest_prompt(today, format_day_blocks(*days), render_digest_wiki_pages(*pages), followups);
    auto ask = [&]() { return ctx.model->complete(prompt, 8192); };
    auto reply = co_await pooled(*ctx.blocking, ask);
    if (!reply) co_return fail(reply.error());
    logs::generator().info("Generated memory digest tokens={}", reply->output_tokens);
    const std::string text(text::trim_ws(reply->text));
    if (text.empty()) co_return fail("digest generation returned empty text");

    const std::string stamp = local_format(ctx.zone, now, "%Y%m%d-%H%M%S");
    auto save = [&]() -> Result<void> {
        TW_TRY(prune_digest_history(digest, text, stamp));
        return write_whole(digest, text);
    };
    auto saved = co_await pooled(*ctx.blocking, save);
    if (!saved) co_return fail(saved.error());
    logs::chronicle().info("Memory digest refreshed chars={}", text.size());
    co_return Result<void>{};
}

// ---- identity profile

Result<std::vector<WritingSample>> load_writing_samples(db::Connection& c, std::int64_t since) {
    std::vector<WritingSample> out;
    for (auto& s : TW_TRY(db::recent_writing_snapshots(c, since, 15)))
        out.push_back({std::move(s.app), std::move(s.window_title), std::move(s.content)});
    return out;
}

Result<std::vector<std::string>> load_recent_chat_messages(db::Connection& c, std::int64_t since) {
    return db::user_chat_texts_since(c, since, 20);
}

std::string render_writing_samples(const std::vector<WritingSample>& samples) {
    std::string out;
    for (const auto& s : samples) {
        if (!out.empty()) out += "\n\n";
        out += "--- [App: " + s.app + " | Title: " + s.window_title + "] ---\n" + cut_to_bytes(s.content, 500);
    }
    return out;
}

std::string render_messaging_samples(const VoiceSamples& voice, const std::vector<std::string>& chat) {
    std::map<std::string, std::vector<const std::string*>> groups;
    for (const auto& m : voice.messaging) groups[m.app_key].push_back(&m.text);
    auto label = [](const std::string& key) -> std::string {
        if (key == "gmail") return "Gmail / email";
        if (key == "apple_mail") return "Apple Mail";
        if (key == "slack") return "Slack";
        if (key == "whatsapp") return "WhatsApp";
        return key;
    };
    std::string grouped;
    for (const auto& [key, texts] : groups) {
        if (!grouped.empty()) grouped += "\n\n";
        grouped += "[" + label(key) + "]\n";
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i) grouped += '\n';
            grouped += "  - " + *texts[i];
        }
    }
    std::string chat_block;
    if (!chat.empty()) {
        chat_block = "Messages the user typed to Tarnwick (their own words, primary voice evidence):";
        for (const auto& m : chat) chat_block += "\n- " + cut_to_bytes(m, 400);
    }
    std::string out;
    for (const std::string* part : std::initializer_list<const std::string*>{&grouped, &voice.compose_drafts, &chat_block}) {
        if (part->empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += *part;
    }
    return out;
}

std::optional<std::string> existing_profile(const std::optional<std::string>& identity_text) {
    if (!identity_text || !text::is_valid_utf8(*identity_text)) return std::nullopt;
    std::string t = *identity_text;
    for (const char* title : {"Communication style", "Observed communication style", "Overall communication style"})
        t = identity::split_section(t, title).first;
    t = identity::strip_subsection(t, "Per-app messaging voice");
    std::string trimmed(text::trim_ws(t));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::string build_identity_prompt(const std::optional<std::string>& existing, std::string_view summaries,
                                  std::string_view samples, std::string_view messaging) {
    // The summaries, the verbatim samples and the profile drawn from them
    // are captured text: each is data in a marked section the prompt
    // declares untrusted (the product's own "none" notes stay plain). Each
    // placeholder is filled once, the last first, so no captured text is
    // searched for one.
    std::string p(existing ? kRefineProfilePrompt : kFirstProfilePrompt);
    fill_once(p, "{messaging_samples}",
              text::trim_ws(messaging).empty() ? std::string("(no messaging samples available)")
                                               : untrusted::untrusted_section("messaging samples", messaging));
    fill_once(p, "{samples}",
              text::trim_ws(samples).empty()
                  ? std::string("(no writing samples available \u2014 infer style only if the daily summaries contain "
                                "explicit clues; otherwise omit the writing/communication style sections)")
                  : untrusted::untrusted_section("writing samples", samples));
    fill_once(p, "{summaries}", untrusted::untrusted_section("daily summaries", summaries));
    if (existing) fill_once(p, "{existing}", untrusted::untrusted_section("existing profile", *existing));
    return std::string(untrusted::kUntrustedNotice) + "\n\n" + p;
}

asio::awaitable<Result<void>> refresh_identity_profile(const Context& ctx, const MemoryOptions& mo) {
    const std::int64_t now = ctx.now_unix();
    const std::int64_t since = now - 1'209'600;
    const std::string today = day_key(local_date(ctx.zone, now));
    const std::string from = day_key(local_date(ctx.zone, since));

    auto load_days = [&]() {
        return ctx.db->scan([&](db::Connection& c) { return list_chronicle_range(c, ChronicleLevel::day, from, today); });
    };
    auto days = co_await pooled(*ctx.blocking, load_days);
    if (!days) co_return fail(days.error());
    if (days->empty()) co_return Result<void>{};

    // Samples are evidence, not requirements: a failed read leaves them out.
    auto load_samples = [&]() { return ctx.db->scan([&](db::Connection& c) { return load_writing_samples(c, since); }); };
    auto samples = co_await pooled(*ctx.blocking, load_samples);
    const std::string writing = samples ? render_writing_samples(*samples) : std::string();

    auto read_file = [&]() { return try_read_file(mo.identity_path); };
    std::optional<std::string> file;
    try {
        file = co_await run_blocking(*ctx.blocking, read_file);
    } catch (...) {
        rethrow_if_closed(std::current_exception());
    }
    const std::optional<std::string> existing = existing_profile(file);
    const NameEmail who = existing ? parse_identity_name_email(*existing) : NameEmail{};

    auto load_voice = [&]() {
        return ctx.db->scan(
            [&](db::Connection& c) { return load_voice_samples(c, since, who.name, who.email, mo.identity_path, now); });
    };
    auto voice = co_await pooled(*ctx.blocking, load_voice);
    auto load_chat = [&]() { return ctx.db->scan([&](db::Connection& c) { return load_recent_chat_messages(c, since); }); };
    auto chat = co_await pooled(*ctx.blocking, load_chat);
    const std::string messaging =
        render_messaging_samples(voice ? *voice : VoiceSamples{}, chat ? *chat : std::vector<std::string>{});

    const std::string prompt = build_identity_prompt(existing, format_day_blocks(*days), writing, messaging);
    auto ask = [&]() { return ctx.model->complete(prompt, 12288); };
    auto reply = co_await pooled(*ctx.blocking, ask);
    if (!reply) co_return fail(reply.error());
    logs::generator().info("Generated L0 identity tokens={} evolved={}", reply->output_tokens, existing.has_value());
    const std::string text(text::trim_ws(reply->text));
    if (text.empty()) co_return Result<void>{};

    auto save = [&]() { return write_whole(mo.identity_path, text + "\n"); };
    auto saved = co_await pooled(*ctx.blocking, save);
    if (!saved) co_return fail(saved.error());
    logs::chronicle().info("L0 identity written path={}", mo.identity_path.string());
    co_return Result<void>{};
}

// ---- the artefact step

void schedule_artefact_retry(ArtefactBackoff& b, db::MemoryArtefact a, std::int64_t now) {
    ArtefactRetry& r = b[a];
    r.attempts += 1;
    const std::uint32_t doublings = std::min<std::uint32_t>(r.attempts - 1, 16);
    const std::int64_t delay = std::min<std::int64_t>(900LL << doublings, 86'400);
    r.next_at = now + delay;
}

asio::awaitable<ArtefactOutcome> refresh_memory_artefacts(const Context& ctx, const MemoryOptions& mo,
                                                          ArtefactBackoff& backoff, std::int64_t now,
                                                          const ArtefactJobs& jobs) {
    using db::MemoryArtefact;
    const fs::path digest = identity::digest_path(mo.identity_path);
    auto load = [&]() {
        return ctx.db->read([&](db::Connection& c) {
            return db::memory_generation_times(
                c, {{MemoryArtefact::digest, digest}, {MemoryArtefact::identity, mo.identity_path}});
        });
    };
    auto times = co_await pooled(*ctx.blocking, load);
    if (!times) co_return ArtefactOutcome{ArtefactOutcome::Kind::failed, {}, times.error()};

    std::optional<MemoryArtefact> due;
    for (const auto& g : *times) {
        auto b = backoff.find(g.kind);
        if (b != backoff.end() && b->second.attempts != 0 && now < b->second.next_at) continue;
        bool is_due = !g.generated || g.at > now;
        if (!is_due) {
            if (g.kind == MemoryArtefact::digest)
                is_due = local_date(ctx.zone, g.at) != local_date(ctx.zone, now);
            else
                is_due = now - g.at >= 604'800;
        }
        if (is_due) {
            due = g.kind;
            break;
        }
    }
    if (!due) co_return ArtefactOutcome{};

    const bool is_digest = *due == MemoryArtefact::digest;
    const std::string label = is_digest ? "memory digest" : "identity";
    const fs::path file = is_digest ? digest : mo.identity_path;
    const auto before = modified_at(file);
    const auto& job = is_digest ? jobs.digest : jobs.identity;
    Result<void> ran = fail("no job for " + label);
    if (job) ran = co_await job();
    ArtefactOutcome out{ArtefactOutcome::Kind::ran, is_digest ? "digest" : "identity", {}};
    if (!ran) {
        if (llm::is_account_or_quota_error(ran.error()) || is_transient_storage_error(ran.error()))
            co_return ArtefactOutcome{ArtefactOutcome::Kind::failed, out.artefact, ran.error()};
        logs::upkeep().warn("{} generation failed, retrying later: {}", label, ran.error().message());
        schedule_artefact_retry(backoff, *due, now);
        co_return out;
    }
    const auto after = modified_at(file);
    if (!after || after == before) {
        logs::upkeep().info("{} had nothing to write yet, retrying later", label);
        schedule_artefact_retry(backoff, *due, now);
        co_return out;
    }
    const char* key = is_digest ? "digest_generated_at" : "identity_generated_at";
    auto record = [&]() { return ctx.db->write([&](db::Connection& c) { return db::meta_set_i64(c, key, now); }); };
    auto recorded = co_await pooled(*ctx.blocking, record);
    if (!recorded) co_return ArtefactOutcome{ArtefactOutcome::Kind::failed, out.artefact, recorded.error()};
    backoff.erase(*due);
    co_return out;
}

ArtefactStep memory_artefact_step(const Context& ctx, MemoryOptions mo) {
    struct State {
        Context ctx;
        MemoryOptions mo;
        ArtefactBackoff backoff;
        ArtefactJobs jobs;
    };
    auto st = std::make_shared<State>(State{ctx, std::move(mo), {}, {}});
    std::weak_ptr<State> weak = st;
    st->jobs.digest = [weak]() -> asio::awaitable<Result<void>> {
        auto s = weak.lock();
        if (!s) co_return fail("the chronicle scheduler has stopped");
        co_return co_await refresh_memory_digest(s->ctx, s->mo);
    };
    st->jobs.identity = [weak]() -> asio::awaitable<Result<void>> {
        auto s = weak.lock();
        if (!s) co_return fail("the chronicle scheduler has stopped");
        co_return co_await refresh_identity_profile(s->ctx, s->mo);
    };
    return [st](std::int64_t now) -> asio::awaitable<ArtefactOutcome> {
        co_return co_await refresh_memory_artefacts(st->ctx, st->mo, st->backoff, now, st->jobs);
    };
}

}  // namespace tarnwick::chronicle
