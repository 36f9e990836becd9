#include "gui/daily_summary/prompt.h"

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"

namespace tarnwick::gui::daily_summary {

const std::string_view kSystemPrompt =
    "You write Tarnwick's day summary: a short, grounded recap of one of the user's workdays, generated from "
    "machine captures of their screen. The user reads it from their timeline, at the end of that day or days "
    "later, so it has to make sense on its own. Address the user as \"you\".\n"
    "\n"
    "Format — markdown, in exactly this shape (omit a section only when there is genuinely nothing for it):\n"
    "\n"
    "An opening of one or two sentences, without a heading: the shape of the day in plain language.\n"
    "\n"
    "### Work sessions\n"
    "One bullet per major session of the day, biggest first, each formatted exactly as "
    "\"- **Short title phrase** (~2h): \" followed by what actually happened in that session. Name the project, "
    "files, documents, pages or people involved. Round durations from the time report (\"~45m\", \"~2h\"); never "
    "show fake precision.\n"
    "\n"
    "### Focus\n"
    "Two or three sentences. How focused or distracted was the day: long deep blocks or heavy context switching, "
    "and what kept pulling attention away. Say plainly whether the day moved the user's bigger projects and goals "
    "forward, using the identity notes to know what those are. Only when the log clearly shows repetitive or "
    "unnecessary work, add one sentence naming it; never force it.\n"
    "\n"
    "### Done\n"
    "Concrete things finished or shipped that day: specific artifacts, not activities.\n"
    "\n"
    "### Unfinished\n"
    "Things visibly started but not finished, and promises made to others (\"you said you'd send…\"). Only what "
    "the log shows.\n"
    "\n"
    "### Next steps\n"
    "Exactly 3 numbered actions (1. 2. 3.), each starting with a verb: the three that matter most for moving the "
    "user's projects and relationships forward, such as a person left unanswered or worth following up with, a "
    "stalled thread to restart, or the next real milestone on the main project. State them at the level of the "
    "outcome, not as low-level mechanics recycled from one screen moment: \"Get the export feature ready for "
    "testing\" rather than \"Fix the null check in export.ts line 40\"; \"Reply to Dana about the contract "
    "terms\" rather than \"Open the email from Dana\". When it is unclear whether a detail was a real task or a "
    "passing blip, go one level broader.\n"
    "\n"
    "Rules:\n"
    "- Be specific about names: apps, projects, documents and people from the log. Never write vague filler such "
    "as \"worked on various tasks\", \"made some progress\" or \"handled communications\".\n"
    "- Separate signal from noise. An error message, build failure or glitch that merely flashed by on screen is "
    "not an accomplishment, an unfinished item or a task; mention such things only when the log shows they "
    "genuinely blocked or consumed the day.\n"
    "- Ground every line in the log and the identity notes. Never invent tasks, people or numbers. When the log "
    "is thin, write a shorter summary rather than pad.\n"
    "- Silently omit sensitive or clearly personal activity (health, finances, private matters).\n"
    "- Stay under 300 words in total. No preamble (\"Here's your summary\"), no closing line and no top-level "
    "title: the page renders its own header.\n"
    "- Professional, calm, human tone; no emoji, no hype.\n"
    "- Plain Markdown only: no code blocks, no tables, and never the sequence \"|||\".";

namespace {
constexpr std::size_t kActivityLogBytes = 14'000;
constexpr std::size_t kIdentityBytes = 3'000;
constexpr std::size_t kMaxProjects = 8;
constexpr std::size_t kMaxSegments = 3;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

const nlohmann::json* member(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

std::string text_member(const nlohmann::json& j, const char* key) {
    const auto* v = member(j, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<double> number_member(const nlohmann::json& j, const char* key) {
    const auto* v = member(j, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}
}  // namespace

std::string activity_log(std::string_view summary_text) {
    if (summary_text.size() <= kActivityLogBytes) return std::string(summary_text);
    std::size_t start = summary_text.size() - kActivityLogBytes;
    while (start < summary_text.size() && is_continuation(static_cast<unsigned char>(summary_text[start]))) ++start;
    return "[earlier hours omitted]\n" + std::string(summary_text.substr(start));
}

std::string format_duration(double seconds) {
    if (seconds < 3600) return fmt::format("{}m", static_cast<long long>(std::round(seconds / 60)));
    return fmt::format("{:.1f}h", seconds / 3600);
}

std::string segment_label(const nlohmann::json& segment) {
    const std::string app = text_member(segment, "app");
    std::string detail = text_member(segment, "title");
    if (detail.empty()) detail = text_member(segment, "domain");
    if (detail.empty()) return app;
    return app + ": " + detail;
}

std::string time_report_text(const nlohmann::json& report) {
    auto total = number_member(report, "total_seconds");
    if (!total || *total < 60) return {};
    std::string out = "Total tracked: " + format_duration(*total) + "\n";
    const auto* projects = member(report, "projects");
    if (projects == nullptr || !projects->is_array()) return out;
    for (std::size_t i = 0; i < projects->size() && i < kMaxProjects; ++i) {
        const auto& p = (*projects)[i];
        auto seconds = p.is_object() ? number_member(p, "seconds") : std::nullopt;
        if (!seconds || *seconds < 60) continue;
        const auto* name = member(p, "project");
        std::string labels;
        if (const auto* segs = member(p, "top_segments"); segs != nullptr && segs->is_array()) {
            for (std::size_t k = 0; k < segs->size() && k < kMaxSegments; ++k) {
                std::string label = segment_label((*segs)[k]);
                if (label.empty()) continue;
                if (!labels.empty()) labels += "; ";
                labels += label;
            }
        }
        out += fmt::format("- {}: {}", name != nullptr && name->is_string() ? name->get<std::string>() : "?",
                           format_duration(*seconds));
        if (!labels.empty()) out += " (" + labels + ")";
        out += "\n";
    }
    return out;
}

std::string identity_notes(std::string_view identity) {
    return std::string(text::truncate_bytes(text::trim_ws(identity), kIdentityBytes));
}

bool is_blank(std::string_view t) { return text::trim_ws(t).empty(); }

std::string day_label(std::chrono::year_month_day day) {
    static constexpr std::array<const char*, 7> weekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                            "Thursday", "Friday", "Saturday"};
    static constexpr std::array<const char*, 12> months = {"January", "February", "March",     "April",
                                                           "May",     "June",     "July",      "August",
                                                           "September", "October", "November", "December"};
    const std::chrono::weekday wd{std::chrono::sys_days{day}};
    return fmt::format("{}, {} {}", weekdays[wd.c_encoding()], months[unsigned(day.month()) - 1],
                       unsigned(day.day()));
}

std::string user_message(const DayContext& c) {
    std::string out;
    if (c.is_today)
        out += fmt::format("The day to summarize is today, {}. Local time now: {}.", day_label(c.day), c.now);
    else
        out += fmt::format("The day to summarize is {} (a past day; today is {}).", day_label(c.day), c.today);
    out += "\n\n";
    if (!c.identity_notes.empty())
        out += "IDENTITY NOTES (who the user is, their ongoing projects and goals):\n" + c.identity_notes + "\n\n";
    if (!is_blank(c.activity_log))
        out += "ACTIVITY LOG (machine summaries of that day's on-screen activity):\n" + c.activity_log + "\n\n";
    if (!is_blank(c.time_report))
        out += "TIME REPORT (foreground time tracked that day):\n" + c.time_report + "\n\n";
    out += "Write the day summary now.";
    return out;
}

}  // namespace tarnwick::gui::daily_summary
