#include "daemon/work/work_patterns.h"

#include "core/text/untrusted.h"

#include <charconv>
#include <utility>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <date/date.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/blocking.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/api/work_replies.h"
#include "core/llm/llm.h"
#include "core/settings/config.h"
#include "daemon/db/activity.h"
#include "daemon/db/chronicle_entry.h"
#include "daemon/db/db.h"
#include "daemon/db/sqlite.h"
#include "daemon/runtime/state.h"

namespace tarnwick::work_patterns {

using nlohmann::json;

namespace {

const log::Logger& logger() {
    static const log::Logger l = log::get("tarnwick_d::work_patterns");
    return l;
}
const log::Logger& analyzer_logger() {
    static const log::Logger l = log::get("tarnwick_d::work_patterns::analyzer");
    return l;
}

struct PatternQuery {
    const char* label;
    const char* query;
};
constexpr PatternQuery kPatternQueries[] = {
    {"EMAIL & COMMUNICATION", "email drafting writing composing message send reply"},
    {"REPORTING & PRESENTATIONS", "report summary status update weekly deck presentation slides"},
    {"MEETINGS", "meeting notes action items agenda minutes recap"},
    {"CODE REVIEW", "code review pull request PR diff merge commit branch"},
    {"DATA & ANALYSIS", "data analysis spreadsheet table pivot chart formula numbers"},
    {"RESEARCH", "research reading article document brief background overview"},
    {"SCHEDULING & PLANNING", "scheduling calendar invite planning timeline deadline"},
    {"REVIEW & APPROVAL", "feedback review approve reject comment revision edit"},
};

constexpr const char* kPromptHead =
    "You are analyzing one week of a user's computer activity to identify their most time-consuming recurring "
    "workflows with strong AI-automation potential.\n\nUSER IDENTITY\n";
constexpr const char* kPromptMiddle = "\n\nACTIVITY SIGNAL\n";
constexpr const char* kPromptTail =
    "\n\nTASK\nIdentify 3\u20135 distinct recurring workflows this user performs that:\n"
    "1. Consume significant combined time (at least ~30 min/week across instances)\n"
    "2. Are repetitive or templated in nature \u2014 done the same way repeatedly\n"
    "3. Have clear potential to be partially or fully automated or dramatically accelerated by AI\n\n"
    "For each workflow, produce a rich, actionable package. An AI agent should be able to read this package and "
    "immediately start building an automation.\n\n"
    "OUTPUT FORMAT\n"
    "Return a JSON array. Raw JSON only \u2014 no markdown fences, no preamble, no explanation:\n"
    "[\n"
    "  {\n"
    "    \"name\": \"Drafting weekly status updates\",\n"
    "    \"time_estimate\": \"2\u20133 hours/week\",\n"
    "    \"frequency\": \"every Friday afternoon\",\n"
    "    \"trigger\": \"end-of-week or standup scheduled\",\n"
    "    \"apps_involved\": [\"Notion\", \"Slack\", \"Gmail\"],\n"
    "    \"evidence\": \"Observed 4 instances this week of the user opening Notion project pages, pulling bullet "
    "points, then composing a structured Slack message or email. Content consistently follows a Projects / Blockers "
    "/ Next week structure.\",\n"
    "    \"current_friction\": \"The user must manually gather context from 3\u20134 sources, synthesize it, and "
    "format it consistently each time. Each instance takes 30\u201345 minutes of context-switching and manual "
    "copy-paste.\",\n"
    "    \"ai_automation_angle\": \"An agent could monitor project activity (commits, Notion edits, Slack threads) "
    "throughout the week, auto-draft the update in the user's voice, and stage it for a one-click send \u2014 "
    "reducing 45 min to a 2-min review.\",\n"
    "    \"raw_context\": \"Dense unfiltered observations: user starts ~4pm Fridays in Notion pages labeled 'weekly' "
    "or 'sprint'. Copies bullet points into Gmail or Slack addressed to team@. Message structure is always: 'This "
    "week:' + 3\u20135 project bullets, 'Blockers:' + 1\u20132 items, 'Next week:' + priorities. They paste between "
    "Notion and the message composer 2\u20133 times per instance, often going back to re-check Notion after starting "
    "the draft. Approximate duration per instance: 35\u201350 minutes based on session lengths.\"\n"
    "  }\n"
    "]\n\n"
    "Rules:\n"
    "- name: gerund phrase, 3\u20137 words, specific (bad: \"Using email\"; good: \"Drafting client proposal "
    "decks\")\n"
    "- time_estimate: realistic total including context-switching and prep, not just active typing\n"
    "- evidence: 2\u20133 sentences grounded specifically in observed data \u2014 name the apps, describe the "
    "content patterns, give frequency\n"
    "- raw_context: 3\u20136 sentences of dense detail suitable for an AI agent to act on \u2014 include timing, "
    "content structure, tool-switching sequences, any recurring text or format patterns, session durations if "
    "visible\n"
    "- If fewer than 3 distinct workflows are visible, return what you have (minimum 1)\n"
    "- Return ONLY the JSON array. No other text.";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string cut_bytes(std::string_view s, std::size_t n) { return std::string(text::truncate_bytes(s, n)); }

std::optional<std::int64_t> parse_gate(std::string_view text) {
    std::string_view t = text::trim_ws(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() == '+') return std::nullopt;
    std::int64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

std::string utc_date(std::int64_t unix_s) {
    return date::format("%Y-%m-%d", date::floor<date::days>(date::sys_seconds{std::chrono::seconds{unix_s}}));
}

// The nine members by name (or in order, from an array); strings only, the
// applications an array of strings.
Result<WorkflowPackage> package_from_json(const json& v, std::size_t index) {
    static constexpr const char* kNames[9] = {"name",     "time_estimate",    "frequency",
                                              "trigger",  "apps_involved",    "evidence",
                                              "current_friction", "ai_automation_angle", "raw_context"};
    const json* f[9] = {};
    const std::string where = "package " + std::to_string(index);
    if (v.is_object()) {
        for (int i = 0; i < 9; ++i) {
            auto it = v.find(kNames[i]);
            if (it == v.end()) return fail(where + ": missing field `" + kNames[i] + "`");
            f[i] = &*it;
        }
    } else if (v.is_array()) {
        if (v.size() != 9) return fail(where + ": expected 9 values, found " + std::to_string(v.size()));
        for (int i = 0; i < 9; ++i) f[i] = &v[i];
    } else {
        return fail(where + ": expected an object");
    }
    std::string texts[9];
    for (int i = 0; i < 9; ++i) {
        if (i == 4) continue;
        if (!f[i]->is_string()) return fail(where + ": `" + kNames[i] + "` must be a string");
        texts[i] = f[i]->get<std::string>();
    }
    if (!f[4]->is_array()) return fail(where + ": `apps_involved` must be an array of strings");
    WorkflowPackage p;
    for (const auto& a : *f[4]) {
        if (!a.is_string()) return fail(where + ": `apps_involved` must be an array of strings");
        p.apps_involved.push_back(a.get<std::string>());
    }
    p.name = texts[0];
    p.time_estimate = texts[1];
    p.frequency = texts[2];
    p.trigger = texts[3];
    p.evidence = texts[5];
    p.current_friction = texts[6];
    p.ai_automation_angle = texts[7];
    p.raw_context = texts[8];
    return p;
}

// The JSON reader keeps the last of two equal member names; a repeated
// package member is refused instead, as the reply is then ambiguous.
bool has_duplicate_members(std::string_view text) {
    bool dup = false;
    std::vector<std::vector<std::string>> stack;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
        (void)depth;
        if (ev == json::parse_event_t::object_start) stack.emplace_back();
        if (ev == json::parse_event_t::object_end && !stack.empty()) stack.pop_back();
        if (ev == json::parse_event_t::key && !stack.empty()) {
            const std::string k = parsed.get<std::string>();
            for (const auto& seen : stack.back())
                if (seen == k) dup = true;
            stack.back().push_back(k);
        }
        return true;
    };
    const json ignored = json::parse(text, cb, false);
    (void)ignored;
    return dup;
}

}  // namespace

std::filesystem::path gate_path(const std::string& identity_path) {
    const std::filesystem::path parent = std::filesystem::path(identity_path).parent_path();
    return (parent.empty() ? std::filesystem::path(".") : parent) / "work_patterns_gate_at";
}

std::int64_t read_or_create_gate(const std::string& identity_path, std::int64_t now) {
    const auto path = gate_path(identity_path);
    {
        if (const auto text = try_read_file(path); text && text::is_valid_utf8(*text))
            if (auto v = parse_gate(*text)) return *v;
    }
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out << now;
    logger().info("work_patterns: gate file created gate_ts={}", now);
    return now;
}

Result<std::string> gather_signals(db::Db& db, const Services& services, std::int64_t now) {
    const std::int64_t start = now - kGateSeconds;
    std::vector<std::string> sections;

    std::vector<std::string> days;
    for (int d = 1; d <= 7; ++d) {
        const std::string key = utc_date(now - d * 86400);
        auto entry = db.scan([&](db::Connection& c) { return chronicle::get_chronicle_entry(c, chronicle::ChronicleLevel::day, key); });
        if (!entry || !*entry) continue;  // an unreadable day is left out
        const std::string_view summary = text::trim_ws((*entry)->summary_text);
        if (summary.empty()) continue;
        days.push_back(key + "\n" + cut_bytes(summary, 1500));
    }
    if (!days.empty()) sections.push_back("WEEKLY CHRONICLE (last 7 days)\n" + join(days, "\n\n"));

    const auto apps = TW_TRY(db.scan([&](db::Connection& c) { return db::top_apps_since(c, start); }));
    if (!apps.empty()) {
        std::vector<std::string> lines;
        for (const auto& a : apps) {
            char hours[64];
            std::snprintf(hours, sizeof hours, "%.1f", a.total_s / 3600.0);
            lines.push_back(a.app + ": " + hours + "h");
        }
        sections.push_back("TOP APPS (last 7 days)\n" + join(lines, "\n"));
    }

    if (!services.search) return fail("work_patterns: the capture search is not available");
    std::vector<std::string> blocks;
    for (const auto& q : kPatternQueries) {
        const auto hits = TW_TRY(db.scan([&](db::Connection& c) { return services.search(c, q.query, start, now, 3); }));
        if (hits.empty()) continue;
        std::vector<std::string> shown;
        for (const auto& h : hits)
            shown.push_back("[" + h.app + " \u2013 " + h.window_title + "]\n" + cut_bytes(h.text, 350));
        blocks.push_back(std::string(q.label) + "\n" + join(shown, "\n---\n"));
    }
    if (!blocks.empty())
        sections.push_back("PATTERN SEARCH RESULTS (from last 7 days of screen captures)\n" + join(blocks, "\n\n"));

    if (sections.empty()) return std::string("no signal data available \u2014 no chronicles or snapshots yet");
    return join(sections, "\n\n---\n\n");
}

std::string build_prompt(std::string_view identity, std::string_view signals) {
    // The identity is written from captured activity and the signal is
    // captured text: both go in data sections.
    return std::string(untrusted::kUntrustedNotice) + "\n\n" + kPromptHead +
           untrusted::untrusted_section("user identity", identity) + kPromptMiddle +
           untrusted::untrusted_section("activity signal", signals) + kPromptTail;
}

Result<std::vector<WorkflowPackage>> parse_packages(std::string_view reply) {
    std::string_view body;
    const auto open = reply.find('[');
    const auto close = reply.rfind(']');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open)
        body = reply.substr(open, close - open + 1);
    else
        body = text::trim_ws(reply);
    auto failed = [&](const std::string& why) {
        return fail("work_patterns: failed to parse packages: " + why + "\nraw: " + std::string(reply));
    };
    json v;
    try {
        v = json::parse(body);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
    if (!v.is_array()) return failed("expected an array of packages");
    if (has_duplicate_members(body)) return failed("a member is given twice");
    std::vector<WorkflowPackage> out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto p = package_from_json(v[i], i);
        if (!p) return failed(p.error().message());
        out.push_back(std::move(*p));
    }
    return out;
}

Result<std::vector<WorkflowPackage>> analyze(db::Db& db, const config::Config& cfg, const std::string& api_key,
                                             const std::string& identity, const Services& services, std::int64_t now) {
    const std::string key = api_key;
    const auto provider = TW_TRY(llm::llm_provider_from_config(key, cfg));
    const std::string model = !cfg.llm_model.empty() ? cfg.llm_model : cfg.llm_background_model;
    analyzer_logger().info("work_patterns: gathering signals for analysis");
    const std::string signals = TW_TRY(gather_signals(db, services, now));
    const std::string prompt = build_prompt(identity, signals);
    analyzer_logger().info("work_patterns: calling LLM reasoning_effort=high");
    const auto reply = TW_TRY(llm::complete_streamed(provider, model, prompt, std::string("high"), 8000));
    analyzer_logger().info("work_patterns: LLM response received output_tokens={}", reply.output_tokens);
    return parse_packages(reply.text);
}

std::string render_body(const std::vector<WorkflowPackage>& packages) {
    std::string b =
        "**here's your workflow package** \u2014 after watching how you work this week, here are the routines that eat "
        "the most time and have real automation potential:\n\n";
    for (std::size_t i = 0; i < packages.size(); ++i) {
        const auto& p = packages[i];
        b += "**" + std::to_string(i + 1) + ". " + p.name + "**\n";
        b += "_" + p.time_estimate + " \u00b7 " + p.frequency + "_\n\n";
        b += "**what I observed:** " + p.evidence + "\n\n";
        b += "**why it's slow:** " + p.current_friction + "\n\n";
        b += "**AI angle:** " + p.ai_automation_angle + "\n\n";
        if (i + 1 < packages.size()) b += "---\n\n";
    }
    b += "\nthese packages contain detailed context that any AI agent can use to start building.";
    return b;
}

std::string packages_meta_json(const std::vector<WorkflowPackage>& packages) {
    json arr = json::array();
    for (const auto& p : packages)
        arr.push_back(json{{"name", p.name},
                           {"time_estimate", p.time_estimate},
                           {"frequency", p.frequency},
                           {"trigger", p.trigger},
                           {"apps_involved", p.apps_involved},
                           {"evidence", p.evidence},
                           {"current_friction", p.current_friction},
                           {"ai_automation_angle", p.ai_automation_angle},
                           {"raw_context", p.raw_context}});
    return json{{"packages", std::move(arr)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<bool> analysis_done(db::Connection& c, const Services& services) {
    if (!services.exists_with_dedupe_key) return fail("work_patterns: the nudge store is not available");
    return services.exists_with_dedupe_key(c, kDoneKey);
}

Result<json> status(db::Db& db, const Services& services, const std::string& identity_path, bool running,
                    std::int64_t now) {
    const std::int64_t gate = read_or_create_gate(identity_path, now);
    const std::int64_t elapsed = (now - gate) / 86400;
    const bool done = TW_TRY(db.scan([&](db::Connection& c) { return analysis_done(c, services); }));
    bool seen = false;
    if (done) {
        const auto n = TW_TRY(db.scan([](db::Connection& c) -> Result<std::int64_t> {
            auto st = TW_TRY(c.prepare("SELECT COUNT(*) FROM nudges WHERE kind = ?1 AND seen_at IS NOT NULL"));
            TW_TRY(st.bind(1, kNudgeKind));
            TW_TRY(st.step());
            return st.int64(0);
        }));
        seen = n >= 1;
    }
    return api::record_to_json(api::WorkPatternsStatusReply{.analysis_done = done,
                                                            .analysis_running = running,
                                                            .analysis_seen = seen,
                                                            .days_elapsed = elapsed,
                                                            .days_remaining = done ? 0 : std::max<std::int64_t>(7 - elapsed, 0),
                                                            .gate_ts = gate});
}

Result<bool> run_once(db::Db& db, const config::Config& cfg, const Services& services, state::AppState& state,
                      std::int64_t now) {
    auto done = db.scan([&](db::Connection& c) { return analysis_done(c, services); });
    if (!done) {
        logger().warn("work_patterns: error checking done state: {}", done.error().message());
        return false;
    }
    if (*done) return false;
    const std::string identity_path = cfg.identity_path.string();
    const std::int64_t elapsed = now - read_or_create_gate(identity_path, now);
    if (elapsed < kGateSeconds) return false;
    logger().info("work_patterns: 7-day gate passed \u2014 running analysis days_elapsed={}", elapsed / 86400);
    state.set_work_patterns_running(true);
    std::string identity;
    if (auto text = try_read_file(cfg.identity_path); text && text::is_valid_utf8(*text)) identity = std::move(*text);
    auto stored = [&]() -> Result<std::string> {
        const auto packages = TW_TRY(analyze(db, cfg, cfg.llm_api_key.value_or(""), identity, services, now));
        PackageNudge n;
        n.nudge_id = services.new_id ? services.new_id() : std::string();
        if (n.nudge_id.empty()) return fail("work_patterns: no nudge identifier");
        n.created_at = now;
        n.title = "your workflow package";
        n.body = render_body(packages);
        n.meta_json = packages_meta_json(packages);
        if (!services.store_nudge) return fail("work_patterns: the nudge store is not available");
        TW_TRY(db.write([&](db::Connection& c) { return services.store_nudge(c, n); }));
        return n.nudge_id;
    }();
    state.set_work_patterns_running(false);
    if (!stored) {
        logger().warn("work_patterns: analysis failed: {}", stored.error().message());
        return false;
    }
    logger().info("work_patterns: analysis complete nudge_id={}", *stored);
    return true;
}

boost::asio::awaitable<void> run_scheduler(std::shared_ptr<db::Db> db, std::shared_ptr<const config::Config> cfg,
                                           std::shared_ptr<state::AppState> state, BlockingPool& pool,
                                           Services services) {
    if (!cfg->llm_api_key) {
        logger().warn("work_patterns: no llm_api_key, scheduler disabled");
        co_return;
    }
    auto now_s = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    read_or_create_gate(cfg->identity_path.string(), now_s());
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(300));
    co_await timer.async_wait(boost::asio::use_awaitable);
    logger().info("Work patterns scheduler started");
    // Ticks missed while an analysis ran are delivered at once, one after
    // another.
    auto next = std::chrono::steady_clock::now();
    auto shared = std::make_shared<const Services>(std::move(services));
    while (true) {
        timer.expires_at(next);
        co_await timer.async_wait(boost::asio::use_awaitable);
        next += std::chrono::hours(1);
        const std::int64_t now = now_s();
        auto tick = [db, cfg, state, shared, now] { return run_once(*db, *cfg, *shared, *state, now); };
        try {
            (void)co_await run_blocking(pool, tick);
        } catch (const std::exception& e) {
            state->set_work_patterns_running(false);
            logger().warn("work_patterns: analysis failed: {}", e.what());
        }
    }
}

}  // namespace tarnwick::work_patterns
