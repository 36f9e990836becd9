#include "daemon/chronicle/generator.h"
#include "core/text/untrusted.h"

#include <date/tz.h>

#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "daemon/chronicle/logs.h"

namespace tarnwick::chronicle {

namespace {

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    std::size_t at = 0;
    while ((at = s.find(what, at)) != std::string::npos) {
        s.replace(at, what.size(), with);
        at += with.size();
    }
}

constexpr const char* kHourPrompt =
    "Summarize one hour of the user's computer activity from the snapshots below.\n"
    "\n"
    "Output rules:\n"
    "- 4\u20136 dense bullets, no preamble, no closing line.\n"
    "- Hard cap: ~80 words / ~500 characters. Brevity over completeness.\n"
    "- One bullet per theme; combine related transitions.\n"
    "- Cover: dominant apps/domains, what they worked on, notable URLs/titles, any clear focus or distraction "
    "signal. Skip categories with no signal \u2014 do not pad.\n"
    "\n"
    "SNAPSHOTS:\n"
    "{snapshots}\n"
    "\n"
    "SUMMARY:";

constexpr const char* kDayPrompt =
    "Summarize the user's day from the hourly summaries below.\n"
    "\n"
    "Output rules:\n"
    "- Lead with 4\u20137 dense bullets covering: main projects, apps/domains where time concentrated, key "
    "documents/URLs, communication patterns, focus blocks vs. interruptions.\n"
    "- Hard cap: ~180 words / ~1100 characters. Compression matters more than completeness \u2014 this output is "
    "consumed by other tools.\n"
    "- No preamble, no closing line, no per-hour breakdown \u2014 distill across hours.\n"
    "- Skip categories with no signal.\n"
    "\n"
    "Then, only if there is clear evidence in the summaries, add one final section:\n"
    "\n"
    "**Commitments & future things** (omit entirely if nothing is found):\n"
    "- Promises made to others (\"I'll send\", \"I'll get back to you\", \"I'll have X by\", \"let me check on "
    "that\")\n"
    "- Deadlines, meeting preps, or future events mentioned\n"
    "- Tasks clearly started but not finished during the day\n"
    "One line per item. Max 4 items. Only extract what is explicitly visible \u2014 never invent.\n"
    "\n"
    "HOURLY SUMMARIES:\n"
    "{summaries}\n"
    "\n"
    "DAILY SUMMARY:";

constexpr const char* kWeekPrompt =
    "Summarize the user's computer activity for the week from daily summaries.\n"
    "Focus on: main projects worked on, how time was distributed across domains, key accomplishments, and any "
    "notable context switches.\n"
    "\n"
    "DAILY SUMMARIES:\n"
    "{summaries}\n"
    "\n"
    "WEEKLY SUMMARY:";

constexpr const char* kMonthPrompt =
    "Summarize the user's computer activity for the month {month} from the summaries and highlights below.\n"
    "\n"
    "The summaries are listed oldest first and mix two kinds. A weekly summary covers one ISO week, Monday to "
    "Sunday, so its first or last days can fall in a neighbouring month. A daily summary covers one day that no "
    "weekly summary below covers. Not every day or week was summarized: a gap is missing data, not a day off.\n"
    "\n"
    "The highlights come from the month's own records: tracked foreground time per project or category, and dated "
    "moments (decisions, pivots and artifacts the user produced). Use them to judge what mattered and to name "
    "concrete outcomes. Do not list them back one by one.\n"
    "\n"
    "Focus on: recurring themes, major projects, time distribution across domains, notable one-off events. "
    "Describe this month only.\n"
    "\n"
    "SUMMARIES:\n"
    "{summaries}\n"
    "\n"
    "HIGHLIGHTS:\n"
    "{highlights}\n"
    "\n"
    "MONTHLY SUMMARY:";

constexpr const char* kYearPrompt =
    "Summarize the user's year of computer activity from monthly summaries.\n"
    "Focus on: major projects completed, skill areas developed, significant events, trends.\n"
    "\n"
    "MONTHLY SUMMARIES:\n"
    "{summaries}\n"
    "\n"
    "YEARLY SUMMARY:";

}  // namespace

Result<std::string> new_chronicle_id() { return new_uuid_v4(); }

Result<ChronicleEntry> entry_from_summary(ChronicleLevel level, std::string key, std::string summary,
                                          std::vector<std::string> snapshot_ids, std::vector<std::string> child_ids,
                                          std::int64_t token_count, std::string model, std::int64_t now) {
    ChronicleEntry e;
    e.chronicle_id = TW_TRY(new_chronicle_id());
    e.level = level;
    e.period_key = std::move(key);
    e.summary_text = std::move(summary);
    e.snapshot_ids = std::move(snapshot_ids);
    e.child_ids = std::move(child_ids);
    e.token_count = token_count;
    e.generated_at = now;
    e.model_used = std::move(model);
    return e;
}

Result<ChronicleEntry> entry_moderation_skipped(ChronicleLevel level, std::string key,
                                                std::vector<std::string> snapshot_ids, std::int64_t now) {
    ChronicleEntry e;
    e.chronicle_id = TW_TRY(new_chronicle_id());
    e.level = level;
    e.period_key = std::move(key);
    e.summary_text = kModerationPlaceholder;
    e.snapshot_ids = std::move(snapshot_ids);
    e.token_count = 0;
    e.generated_at = now;
    return e;
}

std::string truncate_head_tail(std::string_view s, std::size_t head, std::size_t tail) {
    const std::size_t n = text::char_count(s);
    if (n <= head + tail) return std::string(s);
    const std::string_view first = text::truncate_chars(s, head);
    // Skip to the start of the last `tail` characters.
    std::size_t pos = 0, seen = 0;
    while (seen < n - tail) {
        text::next_code_point(s, pos);
        ++seen;
    }
    return std::string(first) + "\n\u2026\n" + std::string(s.substr(pos));
}

bool is_nudge_page(const db::Snapshot& s) {
    return s.url && s.url->size() >= 17 && s.url->compare(0, 17, "tarnwick://nudge/") == 0;
}

std::string build_hour_prompt(Zone zone, const std::vector<db::Snapshot>& snapshots) {
    std::string joined;
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const db::Snapshot& s = snapshots[i];
        if (i) joined += "\n---\n";
        joined += "[" + local_hh_mm(zone, s.captured_at) + "] " + s.app + " \u00b7 " + s.window_title + "\n";
        joined += truncate_head_tail(s.body ? *s.body : s.content, 100, 300);
    }
    // The captured text goes in a marked data section the prompt declares
    // untrusted; the hour's summary is written from it as data only.
    std::string prompt = kHourPrompt;
    if (const auto at = prompt.find("{snapshots}"); at != std::string::npos)
        prompt.replace(at, std::string_view("{snapshots}").size(), untrusted::untrusted_section("captured snapshots", joined));
    return std::string(untrusted::kUntrustedNotice) + "\n\n" + prompt;
}

std::string format_day_blocks(const std::vector<ChronicleEntry>& rows) {
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += "\n\n";
        out += "[" + rows[i].period_key + "]\n" + rows[i].summary_text;
    }
    return out;
}

std::string build_period_prompt(const Period& p, const RollupInput& in) {
    // The summaries below were written by a model from captured text, and
    // the highlights name captured titles: each goes in a marked data
    // section the prompt declares untrusted. A placeholder is filled once,
    // the data last, so no captured text is searched for one.
    const auto fill = [](std::string& prompt, std::string_view mark, const std::string& with) {
        if (const auto at = prompt.find(mark); at != std::string::npos) prompt.replace(at, mark.size(), with);
    };
    std::string prompt;
    switch (p.kind) {
        case Period::Kind::day:
            prompt = kDayPrompt;
            fill(prompt, "{summaries}", untrusted::untrusted_section("hourly summaries", format_day_blocks(in.children)));
            break;
        case Period::Kind::week:
            prompt = kWeekPrompt;
            fill(prompt, "{summaries}", untrusted::untrusted_section("daily summaries", format_day_blocks(in.children)));
            break;
        case Period::Kind::year:
            prompt = kYearPrompt;
            fill(prompt, "{summaries}", untrusted::untrusted_section("monthly summaries", format_day_blocks(in.children)));
            break;
        case Period::Kind::month: {
            std::string summaries;
            for (std::size_t i = 0; i < in.children.size(); ++i) {
                const ChronicleEntry& c = in.children[i];
                std::string label = "day " + c.period_key;
                if (c.level == ChronicleLevel::week)
                    if (auto w = parse_period_key(ChronicleLevel::week, c.period_key))
                        label = "week " + c.period_key + " \u00b7 " + day_key(w->date) + " to " +
                                day_key(w->date + date::days{6});
                if (i) summaries += "\n\n";
                summaries += "[" + label + "]\n" + c.summary_text;
            }
            if (in.children.empty()) summaries = "(none)";
            prompt = kMonthPrompt;
            replace_all(prompt, "{month}", format_period_key(p));
            fill(prompt, "{highlights}",
                 untrusted::untrusted_section("the month's highlights", in.highlights.empty() ? std::string("(none)") : in.highlights));
            fill(prompt, "{summaries}", untrusted::untrusted_section("summaries", summaries));
            break;
        }
    }
    return std::string(untrusted::kUntrustedNotice) + "\n\n" + prompt;
}

Result<ChronicleEntry> generate_hour(const ChronicleModel& m, Zone zone, const std::string& key,
                                     const std::vector<std::string>& ids, const std::vector<db::Snapshot>& snapshots,
                                     std::int64_t now) {
    const std::string prompt = build_hour_prompt(zone, snapshots);
    auto reply = TW_TRY(m.complete(prompt, kMaxReplyTokens));
    logs::generator().info("Generated hour chronicle period_key={} tokens={}", key, reply.output_tokens);
    return entry_from_summary(ChronicleLevel::hour, key, std::move(reply.text), ids, {}, reply.output_tokens, m.model,
                              now);
}

Result<ChronicleEntry> generate_period(const ChronicleModel& m, const Period& p, const RollupInput& in,
                                       std::int64_t now) {
    const std::string prompt = build_period_prompt(p, in);
    auto reply = TW_TRY(m.complete(prompt, kMaxReplyTokens));
    const std::string key = format_period_key(p);
    static const char* kLines[] = {"Generated day chronicle", "Generated week chronicle", "Generated month chronicle",
                                   "Generated year chronicle"};
    logs::generator().info("{} period_key={} tokens={}", kLines[static_cast<int>(p.kind)], key, reply.output_tokens);
    std::vector<std::string> snapshot_ids, child_ids;
    for (const auto& c : in.children) {
        snapshot_ids.insert(snapshot_ids.end(), c.snapshot_ids.begin(), c.snapshot_ids.end());
        child_ids.push_back(c.chronicle_id);
    }
    return entry_from_summary(period_level(p), key, std::move(reply.text), std::move(snapshot_ids),
                              std::move(child_ids), reply.output_tokens, m.model, now);
}

}  // namespace tarnwick::chronicle
