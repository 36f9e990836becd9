#include "gui/bug_report/report.h"

#include <cmath>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "base/unicode.h"
#include "base/uuid.h"
#include "core/api/work_replies.h"
#include "core/desktop/withheld.h"

namespace tarnwick::gui::bug_report {

namespace {

constexpr std::size_t kSharedPromptMinChars = 512;
constexpr std::size_t kFullTextBudget = 6;
constexpr std::string_view kSharedPrefix = "[shared system prompt S";
constexpr std::string_view kElidedPrefix = "[elided ";
constexpr const char* kWithheldNote =
    "Withheld in this copy: system prompts appear as fingerprint markers. The report that is sent carries them in "
    "full.";

// The array a trace-list pointer leads to, or null.
json* trace_list(json& report, const char* pointer) {
    const json::json_pointer p(pointer);
    if (!report.is_object() || !report.contains(p)) return nullptr;
    json& v = report[p];
    return v.is_array() ? &v : nullptr;
}

bool text_member_is(const json& obj, const char* key, std::string_view value) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

bool is_instruction_message(const json& m) {
    if (!m.is_object()) return false;
    if (text_member_is(m, "role", "system")) return true;
    auto it = m.find("instructions");
    return it != m.end() && it->is_boolean() && it->get<bool>();
}

std::string elided_placeholder(const std::string& replaced) {
    return fmt::format("[elided {} chars]", text::char_count(replaced));
}

// A failed or unfinished call keeps its texts whatever its age.
bool keeps_texts(const json& trace) {
    if (!trace.is_object()) return false;
    if (auto e = trace.find("error"); e != trace.end() && !e->is_null()) return true;
    auto c = trace.find("completed");
    return c != trace.end() && c->is_boolean() && !c->get<bool>();
}

// The value at a path of object members, or null.
const json* member_path(const json& doc, std::initializer_list<const char*> path) {
    const json* at = &doc;
    for (const char* key : path) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

json copied(const json& doc, std::initializer_list<const char*> path) {
    const json* v = member_path(doc, path);
    return v ? *v : json(nullptr);
}

std::size_t array_size(const json* v) { return v && v->is_array() ? v->size() : 0; }

bool is_error_entry(const json& e) { return e.is_object() && text_member_is(e, "level", "ERROR"); }

std::size_t count_errors(const json* list) {
    std::size_t n = 0;
    if (list && list->is_array())
        for (const auto& e : *list) n += is_error_entry(e) ? 1 : 0;
    return n;
}

bool is_failed_trace(const json& t) {
    if (!t.is_object()) return false;
    if (auto e = t.find("error"); e != t.end() && !e->is_null()) return true;
    auto c = t.find("completed");
    return c != t.end() && c->is_boolean() && !c->get<bool>();
}

std::size_t count_failed(const json* list) {
    std::size_t n = 0;
    if (list && list->is_array())
        for (const auto& t : *list) n += is_failed_trace(t) ? 1 : 0;
    return n;
}

const json* newest_error(const json* list) {
    if (!list || !list->is_array()) return nullptr;
    for (auto it = list->rbegin(); it != list->rend(); ++it)
        if (is_error_entry(*it)) return &*it;
    return nullptr;
}

std::int64_t ts_of(const json& e) {
    auto it = e.find("ts_ms");
    if (it == e.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
    }
    return it->get<std::int64_t>();
}

// White-space runs become single spaces, then the text is cut to 160
// characters.
std::string one_line_error(const std::string& error) {
    std::string out;
    std::size_t pos = 0;
    bool pending_space = false;
    while (pos < error.size()) {
        const std::size_t start = pos;
        const char32_t c = text::next_code_point(error, pos);
        if (text::is_white_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.append(error, start, pos - start);
    }
    if (text::char_count(out) > 160) return std::string(text::truncate_chars(out, 160)) + "…";
    return out;
}

json round_of(const json& t) {
    json r{{"id", nullptr},        {"started_at_ms", nullptr}, {"duration_ms", nullptr}, {"model", nullptr},
           {"reasoning_effort", nullptr}, {"output_tokens", nullptr}, {"status", "ok"},     {"tool_calls", json::array()}};
    if (!t.is_object()) return r;
    for (const char* k : {"id", "started_at_ms", "duration_ms", "model", "reasoning_effort", "output_tokens"})
        r[k] = copied(t, {k});
    if (auto e = t.find("error"); e != t.end() && e->is_string())
        r["status"] = "error: " + one_line_error(e->get<std::string>());
    else if (auto c = t.find("completed"); c != t.end() && c->is_boolean() && !c->get<bool>())
        r["status"] = "incomplete";
    if (auto calls = t.find("tool_calls"); calls != t.end() && calls->is_array())
        for (const auto& call : *calls)
            if (call.is_object())
                if (auto n = call.find("name"); n != call.end() && n->is_string()) r["tool_calls"].push_back(*n);
    return r;
}

}  // namespace

std::string clip_text(std::string_view input, std::size_t max_chars) {
    const std::string_view t = text::trim_ws(input);
    if (text::char_count(t) > max_chars) return std::string(text::truncate_chars(t, max_chars)) + "…";
    return std::string(t);
}

Result<std::string> new_report_id() { return new_uuid_v4(); }

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t frac = ns % 1'000'000'000;
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (frac != 0) {
        if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
        else if (frac % 1000 == 0) out += fmt::format(".{:06}", frac / 1000);
        else out += fmt::format(".{:09}", frac);
    }
    return out + "+00:00";
}

json traces_json(const std::vector<diag::LlmTrace>& records) {
    json out = json::array();
    for (const auto& r : records) {
        json j = diag::trace_to_json(r);
        // The recorded 32-bit value, widened as it is.
        if (r.temperature && std::isfinite(*r.temperature)) j["temperature"] = static_cast<double>(*r.temperature);
        out.push_back(std::move(j));
    }
    return out;
}

void share_and_elide(json& report) {
    // Pass 1: count the long system prompts across the three lists.
    std::map<std::string, std::size_t> counts;
    std::vector<std::string> first_counted;
    for (const char* pointer : kTraceLists) {
        json* list = trace_list(report, pointer);
        if (!list) continue;
        for (const auto& trace : *list) {
            if (!trace.is_object()) continue;
            auto msgs = trace.find("messages");
            if (msgs == trace.end() || !msgs->is_array()) continue;
            for (const auto& m : *msgs) {
                if (!m.is_object() || !text_member_is(m, "role", "system")) continue;
                auto c = m.find("content");
                if (c == m.end() || !c->is_string()) continue;
                const auto& text = c->get_ref<const std::string&>();
                if (text::char_count(text) < kSharedPromptMinChars) continue;
                if (counts[text]++ == 0) first_counted.push_back(text);
            }
        }
    }
    std::vector<std::pair<std::string, std::size_t>> shared;
    std::map<std::string, std::size_t> number_of;
    for (const auto& text : first_counted)
        if (counts[text] >= 2) {
            shared.emplace_back(text, counts[text]);
            number_of[text] = shared.size();
        }

    // Pass 2: placeholders for shared prompts, lengths for old texts.
    const json* inline_list = trace_list(report, kTraceLists[1]);
    const std::size_t first_budget =
        inline_list ? (inline_list->size() >= kFullTextBudget ? 0 : kFullTextBudget - inline_list->size())
                    : kFullTextBudget;
    for (std::size_t li = 0; li < std::size(kTraceLists); ++li) {
        json* list = trace_list(report, kTraceLists[li]);
        if (!list) continue;
        const std::size_t budget = li == 0 ? first_budget : kFullTextBudget;
        const std::size_t candidates = list->size() > budget ? list->size() - budget : 0;
        for (std::size_t i = 0; i < list->size(); ++i) {
            json& trace = (*list)[i];
            const bool elide = i < candidates && !keeps_texts(trace);
            bool any_elided = false;
            if (trace.is_object())
                if (auto msgs = trace.find("messages"); msgs != trace.end() && msgs->is_array())
                    for (auto& m : *msgs) {
                        if (!m.is_object()) continue;
                        auto c = m.find("content");
                        if (c == m.end() || !c->is_string()) continue;
                        if (!shared.empty() && text_member_is(m, "role", "system"))
                            if (auto n = number_of.find(c->get<std::string>()); n != number_of.end()) {
                                *c = fmt::format("[shared system prompt S{} — full text in shared_system_prompts]",
                                                 n->second);
                                continue;
                            }
                        if (elide) {
                            *c = elided_placeholder(c->get<std::string>());
                            any_elided = true;
                        }
                    }
            if (!elide) continue;
            auto resp = trace.find("response");
            if (resp != trace.end() && resp->is_string() && !resp->get_ref<const std::string&>().empty()) {
                *resp = elided_placeholder(resp->get<std::string>());
                trace["elided"] = true;
            } else if (any_elided) {
                trace["elided"] = true;
            }
        }
    }
    if (shared.empty()) return;
    json list = json::array();
    for (std::size_t i = 0; i < shared.size(); ++i)
        list.push_back({{"id", fmt::format("S{}", i + 1)},
                        {"uses", shared[i].second},
                        {"chars", text::char_count(shared[i].first)},
                        {"content", shared[i].first}});
    report["shared_system_prompts"] = std::move(list);
}

json withheld_copy(const json& report) {
    json copy = report;
    if (!copy.is_object()) return copy;
    for (const char* pointer : kTraceLists) {
        json* list = trace_list(copy, pointer);
        if (!list) continue;
        for (auto& trace : *list) {
            if (!trace.is_object()) continue;
            auto msgs = trace.find("messages");
            if (msgs == trace.end() || !msgs->is_array()) continue;
            for (auto& m : *msgs) {
                if (!is_instruction_message(m)) continue;
                auto c = m.find("content");
                if (c == m.end() || !c->is_string()) continue;
                const auto& text = c->get_ref<const std::string&>();
                if (withheld::withheld_marker_fingerprint(text) || text.starts_with(kSharedPrefix) || text.starts_with(kElidedPrefix))
                    continue;
                *c = withheld::withheld_instructions_marker(text);
            }
        }
    }
    if (auto shared = copy.find("shared_system_prompts"); shared != copy.end() && shared->is_array())
        for (auto& entry : *shared) {
            if (!entry.is_object()) continue;
            auto c = entry.find("content");
            if (c == entry.end() || !c->is_string() || withheld::withheld_marker_fingerprint(c->get_ref<const std::string&>()))
                continue;
            *c = withheld::withheld_instructions_marker(c->get_ref<const std::string&>());
        }
    copy["tarnwick_instructions"] = kWithheldNote;
    return copy;
}

std::vector<std::string> withheld_fingerprints(const json& traces) {
    std::vector<std::string> out;
    if (!traces.is_array()) return out;
    for (const auto& trace : traces) {
        if (!trace.is_object()) continue;
        auto msgs = trace.find("messages");
        if (msgs == trace.end() || !msgs->is_array()) continue;
        for (const auto& m : *msgs) {
            if (!m.is_object()) continue;
            auto c = m.find("content");
            if (c == m.end() || !c->is_string()) continue;
            if (auto fp = withheld::withheld_marker_fingerprint(c->get_ref<const std::string&>())) out.emplace_back(*fp);
        }
    }
    return out;
}

void fill_in_prompts(json& bundle, const json& prompts_reply) {
    if (!bundle.is_object()) return;
    auto traces = bundle.find("llm_traces");
    if (traces == bundle.end() || !traces->is_array()) return;
    // The prompts that are texts; an odd reply gives none.
    const std::map<std::string, std::string> table =
        api::record_from_reply<api::SystemPromptsReply>(prompts_reply).prompts;
    if (table.empty()) return;
    for (auto& trace : *traces) {
        if (!trace.is_object()) continue;
        auto msgs = trace.find("messages");
        if (msgs == trace.end() || !msgs->is_array()) continue;
        for (auto& m : *msgs) {
            if (!m.is_object()) continue;
            auto c = m.find("content");
            if (c == m.end() || !c->is_string()) continue;
            const auto fp = withheld::withheld_marker_fingerprint(c->get_ref<const std::string&>());
            if (!fp) continue;
            if (auto known = table.find(std::string(*fp)); known != table.end()) *c = known->second;
        }
    }
}

json summarize_report(const json& doc) {
    const json* app_logs = member_path(doc, {"app", "recent_logs"});
    const json* daemon_logs = member_path(doc, {"daemon", "bundle", "recent_logs"});
    const json* app_traces = member_path(doc, {"app", "llm_traces"});
    const json* inline_traces = member_path(doc, {"inline_rewrites", "traces"});
    const json* daemon_traces = member_path(doc, {"daemon", "bundle", "llm_traces"});

    json s = json::object();
    s["source"] = copied(doc, {"source"});
    s["description"] = copied(doc, {"description"});
    s["app_version"] = copied(doc, {"app", "version"});
    s["os"] = copied(doc, {"app", "os"});
    s["build"] = copied(doc, {"app", "build"});
    s["signed_in"] = copied(doc, {"reporter", "signed_in"});
    s["health_state"] = copied(doc, {"health", "state"});
    s["health_exhausted"] = copied(doc, {"health", "exhausted"});
    s["daemon_reachable"] = copied(doc, {"daemon", "reachable"});
    s["daemon_error"] = copied(doc, {"daemon", "error"});
    s["daemon_version"] = copied(doc, {"daemon", "bundle", "process", "version"});
    s["daemon_uptime_s"] = copied(doc, {"daemon", "bundle", "process", "uptime_s"});
    s["capture_paused_until"] = copied(doc, {"daemon", "bundle", "capture", "paused_until"});
    s["snapshots"] = copied(doc, {"daemon", "bundle", "database", "counts", "snapshots"});
    s["accessibility_trusted"] = copied(doc, {"permissions", "accessibility", "trusted"});
    s["accessibility_working"] = copied(doc, {"permissions", "accessibility", "working"});
    s["microphone"] = copied(doc, {"permissions", "microphone"});
    s["app_errors"] = count_errors(app_logs);
    s["daemon_errors"] = count_errors(daemon_logs);
    s["app_llm_traces"] = array_size(app_traces) + array_size(inline_traces);
    s["daemon_llm_traces"] = array_size(daemon_traces);
    s["failed_llm_traces"] = count_failed(app_traces) + count_failed(inline_traces) + count_failed(daemon_traces);
    s["inline_rewrite_traces"] = array_size(inline_traces);

    json rounds = json::array();
    if (inline_traces && inline_traces->is_array())
        for (auto it = inline_traces->rbegin(); it != inline_traces->rend(); ++it) rounds.push_back(round_of(*it));
    s["inline_rewrite_rounds"] = std::move(rounds);

    const json* app_err = newest_error(app_logs);
    const json* daemon_err = newest_error(daemon_logs);
    const json* last = app_err && daemon_err ? (ts_of(*daemon_err) < ts_of(*app_err) ? app_err : daemon_err)
                                             : (app_err ? app_err : daemon_err);
    if (last) {
        auto target = last->find("target");
        auto message = last->find("message");
        s["last_error"] = (target != last->end() && target->is_string() ? target->get<std::string>() : "?") + ": " +
                          (message != last->end() && message->is_string() ? message->get<std::string>() : "");
    } else {
        s["last_error"] = nullptr;
    }
    return s;
}

json flags_section(const std::vector<flags::FlagEntry>& flag_list, const std::vector<flags::SettingEntry>& settings) {
    json enabled = json::object();
    for (const auto& f : flag_list)
        if (f.value) enabled[f.name] = std::string(flags::source_name(f.source));
    json changed = json::object();
    for (const auto& s : settings) {
        if (!s.stored || *s.stored == s.default_value) continue;
        changed[s.name] = s.choices.empty() ? std::string("(set)") : *s.stored;
    }
    return {{"enabled", std::move(enabled)}, {"settings", std::move(changed)}, {"build_info", ""}};
}

}  // namespace tarnwick::gui::bug_report
