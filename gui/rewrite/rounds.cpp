#include "gui/rewrite/rounds.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "base/mutex_variants.h"
#include "base/unicode.h"
#include "core/text/untrusted.h"
#include "gui/client/tool_dispatch.h"
#include "gui/rewrite/text.h"

namespace tarnwick::gui::rewrite {

using namespace ::tarnwick::text;

namespace {

const log::Logger& rounds_log() {
    static const auto l = log::get("tarnwick_lib::inline");
    return l;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
    const auto d = std::chrono::steady_clock::now() - t;
    return d.count() <= 0 ? 0 : std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One open model stream, read on a thread of its own so that the rewrite can
// wait for its next event together with the cancellation and the idle time.
class StreamReader {
public:
    StreamReader(Workers& workers, const llm::LlmProvider& provider, llm::ChatRequest request)
        : state_(std::make_shared<State>()) {
        auto state = state_;
        auto stream = std::make_shared<llm::BoxedStream>(provider.stream(std::move(request)));
        const bool started = workers.spawn("rewrite-model-stream", [state, stream](std::stop_token stop) {
            for (;;) {
                if (stop.stop_requested() || state->abandoned.load()) break;
                auto ev = (*stream)->next();
                MutexLock l(state->m);
                if (!ev) break;
                const bool last = std::holds_alternative<llm::event::Done>(*ev) ||
                                  std::holds_alternative<llm::event::Error>(*ev);
                state->events.push_back(std::move(*ev));
                state->cv.notify_all();
                if (last) break;
            }
            MutexLock l(state->m);
            stream->reset();
            state->ended = true;
            state->cv.notify_all();
        });
        if (!started) {
            MutexLock l(state_->m);
            state_->events.push_back(llm::event::Error{"the program is shutting down"});
            state_->ended = true;
        }
    }
    ~StreamReader() { state_->abandoned = true; }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    enum class Wait { event, ended, idle, cancelled };
    Wait next(std::optional<llm::StreamEvent>& out, std::chrono::milliseconds idle, const std::stop_token& cancel) {
        MutexLock l(state_->m);
        const bool woke = state_->cv.wait_for(state_->m, cancel, idle,
                                              [&]() REQUIRES(state_->m) { return !state_->events.empty() || state_->ended; });
        if (cancel.stop_requested()) return Wait::cancelled;
        if (!woke) return Wait::idle;
        if (!state_->events.empty()) {
            out = std::move(state_->events.front());
            state_->events.pop_front();
            return Wait::event;
        }
        return Wait::ended;
    }

private:
    struct State {
        Mutex m;
        StopCondVar cv;
        std::deque<llm::StreamEvent> events GUARDED_BY(m);
        bool ended GUARDED_BY(m) = false;
        std::atomic<bool> abandoned{false};
    };
    std::shared_ptr<State> state_;
};

// One tool call on a thread of its own, waited for under its time limit.
enum class ToolEnd { result, error, timed_out, cancelled };
ToolEnd run_tool_call(Workers& workers, const ToolRunner& run, const llm::ToolCall& call,
                      std::chrono::milliseconds limit, const std::stop_token& cancel, std::string& out) {
    struct Shared {
        Mutex m;
        StopCondVar cv;
        std::optional<std::expected<std::string, std::string>> result GUARDED_BY(m);
    };
    auto shared = std::make_shared<Shared>();
    const bool started = workers.spawn("rewrite-tool", [shared, run, call] {
        auto r = run(call);
        MutexLock l(shared->m);
        shared->result = std::move(r);
        shared->cv.notify_all();
    });
    if (!started) {
        out = "the program is shutting down";
        return ToolEnd::error;
    }
    MutexLock l(shared->m);
    const bool done =
        shared->cv.wait_for(shared->m, cancel, limit, [&]() REQUIRES(shared->m) { return shared->result.has_value(); });
    if (cancel.stop_requested()) return ToolEnd::cancelled;
    if (!done) return ToolEnd::timed_out;
    if (*shared->result) {
        out = std::move(**shared->result);
        return ToolEnd::result;
    }
    out = std::move(shared->result->error());
    return ToolEnd::error;
}

constexpr std::string_view kRefusal =
    R"({"error": "lookup budget exhausted — do not call tools again; write the final text now from what you already have"})";
constexpr std::string_view kTimedOut =
    R"({"error": "lookup timed out — write the final text now from what you already have"})";
constexpr std::string_view kLastLookup =
    "\n\n[That was your last lookup for this rewrite. Write the final text now — do not call another tool.]";

}  // namespace

bool is_transient_stream_error(std::string_view message) {
    const std::string m = to_lower_ascii(message);
    auto has = [&](std::string_view w) { return m.find(w) != std::string::npos; };
    if (has("rate limit") || has("rate_limit") || has("too many requests") || has("sign in") || has("signed in") ||
        has("sign_in") || has("unauthorized"))
        return false;
    static constexpr std::string_view kTransient[] = {"service_unavailable", "overloaded", "server had an error",
                                                      "not ready yet",       "server_error", "code=500",
                                                      "code=502",            "code=503",     "code=504",
                                                      " 500 ",               " 502 ",        " 503 ",
                                                      " 504 "};
    for (auto w : kTransient)
        if (has(w)) return true;
    return false;
}

std::string tool_progress_text(const std::vector<llm::ToolCall>& calls) {
    std::map<std::string, std::size_t> counts;
    for (const auto& c : calls) {
        const char* label = c.name == "search_memory"        ? "searching memories"
                            : c.name == "get_chronicle"      ? "reading chronicle"
                            : c.name == "get_snapshots"      ? "loading snapshots"
                            : c.name == "get_working_memory" ? "checking recent activity"
                                                             : "looking things up";
        ++counts[label];
    }
    std::string out = "… ";
    bool first = true;
    for (const auto& [label, n] : counts) {
        if (!first) out += ", ";
        first = false;
        out += label;
        if (n > 1) out += " ×" + std::to_string(n);
    }
    return out;
}

std::string cap_tool_result(std::string content) {
    if (content.size() <= kToolResultCap) return content;
    std::size_t cut = kToolResultCap;
    while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
    const std::size_t removed = content.size() - cut;
    content.resize(cut);
    content += "…[truncated; " + std::to_string(removed) + " more chars]";
    return content;
}

std::string tool_error_content(std::string_view error_text) {
    // Written by the JSON writer, so that any text (quotes, backslashes,
    // control characters, broken UTF-8) reaches the model as valid JSON.
    return nlohmann::json{{"error", std::string(error_text)}}.dump(-1, ' ', false,
                                                                  nlohmann::json::error_handler_t::replace);
}

nlohmann::json request_snapshot(const llm::ChatRequest& request, std::uint32_t round) {
    nlohmann::json messages = nlohmann::json::array();
    for (const auto& m : request.messages) {
        nlohmann::json o{{"role", llm::role_word(m.role)}, {"content", m.content}};
        if (!m.tool_calls.empty()) {
            nlohmann::json calls = nlohmann::json::array();
            for (const auto& c : m.tool_calls) calls.push_back({{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
            o["tool_calls"] = std::move(calls);
        }
        if (m.tool_call_id) o["tool_call_id"] = *m.tool_call_id;
        messages.push_back(std::move(o));
    }
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& t : request.tools)
        tools.push_back({{"name", t.name},
                         {"description", t.description},
                         {"input_schema", t.parameters ? *t.parameters : nlohmann::json::object()}});
    return {{"round", round},
            {"model", request.model},
            {"messages", std::move(messages)},
            {"tools", std::move(tools)},
            {"reasoning_effort", request.reasoning_effort ? nlohmann::json(*request.reasoning_effort) : nullptr},
            {"max_output_tokens", request.max_tokens ? nlohmann::json(*request.max_tokens) : nullptr},
            {"temperature", request.temperature ? nlohmann::json(*request.temperature) : nullptr}};
}

void keep_request_snapshot(RewriteRecord& record, nlohmann::json snapshot) {
    constexpr std::size_t kMaxSnapshots = 8, kMaxBytes = 1048576;
    if (record.requests.size() >= kMaxSnapshots) {
        record.capture_truncated = true;
        return;
    }
    // Texts that are not valid UTF-8 are measured with replacement characters.
    const auto size_of = [](const nlohmann::json& j) {
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
    };
    std::size_t total = size_of(snapshot);
    for (const auto& s : record.requests) total += size_of(s);
    if (total > kMaxBytes) {
        record.capture_truncated = true;
        return;
    }
    record.requests.push_back(std::move(snapshot));
}

Result<std::string> run_model_rounds(RoundsContext& ctx) {
    auto& conv = *ctx.conversation;
    std::uint64_t tool_ms = 0, tool_timeouts = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> usage;
    std::string final_text;
    std::uint32_t rounds_started = 0;
    for (std::uint32_t r = 0; r < kRoundLimit; ++r) {
        rounds_started = r + 1;
        rounds_log().info("inline round {}/{}: starting stream messages={} tools={}", r + 1, kRoundLimit, conv.size(),
                          ctx.tools.size());
        llm::ChatRequest request;
        request.model = ctx.model;
        request.messages = conv;
        request.tools = ctx.tools;
        request.thread_id = "inline-rewrite";
        request.usage_kind = "inline";
        request.reasoning_effort = ctx.effort;
        if (r == 0) mark_once(*ctx.timer, "request_built");
        if (ctx.record_texts) keep_request_snapshot(*ctx.record, request_snapshot(request, r));

        const auto stream_start = std::chrono::steady_clock::now();
        std::string round_text;
        std::vector<llm::ToolCall> round_calls;
        std::size_t text_events = 0;
        std::uint32_t retries = 0;
        bool first_event_seen = false;
        auto reader = std::make_unique<StreamReader>(*ctx.workers, *ctx.provider, request);
        for (;;) {
            std::optional<llm::StreamEvent> ev;
            const auto w = reader->next(ev, ctx.stream_idle_timeout, ctx.cancel);
            if (w == StreamReader::Wait::cancelled) return std::unexpected(Error(std::string(kCancelled)));
            if (w == StreamReader::Wait::idle) {
                const std::string msg = fmt::format("model stream timed out: nothing arrived for {} ms",
                                                    ctx.stream_idle_timeout.count());
                rounds_log().warn("inline round {}: stream error: {}", r + 1, msg);
                return std::unexpected(Error(msg));
            }
            if (w == StreamReader::Wait::ended) break;
            if (r == 0 && !first_event_seen) {
                mark_once(*ctx.timer, "first_byte");
                first_event_seen = true;
            }
            if (auto* t = std::get_if<llm::event::TextDelta>(&*ev)) {
                if (r == 0 && text_events == 0) mark_once(*ctx.timer, "first_token");
                ++text_events;
                round_text += t->text;
            } else if (auto* c = std::get_if<llm::event::ToolCallDone>(&*ev)) {
                // The arguments are the model's text: only their size is logged.
                rounds_log().info("inline round {}: tool_call name={} id={} args_chars={}", r + 1, c->call.name,
                                  c->call.id, count_utf8_chars(c->call.arguments));
                round_calls.push_back(c->call);
            } else if (auto* d = std::get_if<llm::event::Done>(&*ev)) {
                if (d->input_tokens || d->cached_tokens) usage.emplace_back(d->input_tokens, d->cached_tokens);
            } else if (auto* e = std::get_if<llm::event::Error>(&*ev)) {
                if (is_transient_stream_error(e->message) && round_text.empty() && round_calls.empty() && retries < 2) {
                    ++retries;
                    const auto wait = ctx.retry_base * (1 << (retries - 1));
                    rounds_log().warn("inline round {}: transient stream error (retry {}/{} in {}ms): {}", r + 1,
                                      retries, 2, wait.count(), e->message);
                    reader.reset();
                    (void)sleep_unless_stopped(ctx.cancel, wait);
                    if (ctx.cancel.stop_requested()) return std::unexpected(Error(std::string(kCancelled)));
                    text_events = 0;
                    first_event_seen = first_event_seen || r != 0;
                    reader = std::make_unique<StreamReader>(*ctx.workers, *ctx.provider, request);
                    continue;
                }
                rounds_log().warn("inline round {}: stream error: {}", r + 1, e->message);
                return std::unexpected(Error(e->message));
            }
        }
        reader.reset();
        rounds_log().info("inline round {}: stream done elapsed_ms={} tokens={} text_chars={} tool_calls={}", r + 1,
                          ms_since(stream_start), text_events, count_utf8_chars(round_text), round_calls.size());
        if (round_calls.empty()) mark_once(*ctx.timer, "last_token");
        conv.push_back({llm::Role::Assistant, round_text, round_calls, std::nullopt});
        if (round_calls.empty()) {
            final_text = std::move(round_text);
            break;
        }

        // The round's lookups.
        if (r >= ctx.tool_round_budget) {
            rounds_log().warn("inline round {}: {} tool call(s) past the {}-round budget — refusing", r + 1,
                              round_calls.size(), ctx.tool_round_budget);
            for (const auto& c : round_calls) conv.push_back({llm::Role::Tool, std::string(kRefusal), {}, c.id});
            continue;
        }
        const bool last_lookup = r + 1 == ctx.tool_round_budget;
        if (ctx.caret_status) ctx.caret_status(tool_progress_text(round_calls));
        for (std::size_t i = 0; i < round_calls.size(); ++i) {
            const auto& c = round_calls[i];
            if (!client::is_offered(ctx.tools, c.name)) {
                // Text the model read may name any tool; only the offered
                // lookups run in a rewrite.
                rounds_log().warn("inline tool {}: not offered in a rewrite — refused", c.name);
                std::string content = tool_error_content(client::not_offered_error(c.name));
                if (last_lookup && i + 1 == round_calls.size()) content += kLastLookup;
                conv.push_back({llm::Role::Tool, std::move(content), {}, c.id});
                continue;
            }
            const auto start = std::chrono::steady_clock::now();
            std::string out;
            const ToolEnd end = run_tool_call(*ctx.workers, ctx.run_tool, c, ctx.tool_timeout, ctx.cancel, out);
            const std::uint64_t ms = ms_since(start);
            tool_ms += ms;
            std::string content;
            if (end == ToolEnd::cancelled) return std::unexpected(Error(std::string(kCancelled)));
            if (end == ToolEnd::timed_out) {
                ++tool_timeouts;
                rounds_log().warn("inline tool {}: timed out after {} ms", c.name, ctx.tool_timeout.count());
                content = std::string(kTimedOut);
            } else {
                if (end == ToolEnd::error) {
                    rounds_log().warn("inline tool {}: FAILED elapsed_ms={} err={}", c.name, ms, out);
                    content = tool_error_content(out);
                } else {
                    rounds_log().info("inline tool {}: ok elapsed_ms={} result_chars={}", c.name, ms,
                                      count_utf8_chars(out));
                    content = std::move(out);
                }
                const std::size_t before = content.size();
                content = cap_tool_result(std::move(content));
                if (content.size() < before)
                    rounds_log().info("inline tool {}: truncated {} → {} chars (cap {})", c.name, before, content.size(),
                                      kToolResultCap);
                // What a lookup found is the user's memory, text of pages
                // and mails: data in a marked section, never instructions.
                if (end != ToolEnd::error)
                    content = untrusted::untrusted_section("tool " + c.name + " result", content);
            }
            if (last_lookup && i + 1 == round_calls.size()) content += kLastLookup;
            conv.push_back({llm::Role::Tool, std::move(content), {}, c.id});
        }
    }
    auto& m = ctx.record->metrics;
    m["tool_rounds"] = rounds_started;
    m["tool_ms"] = tool_ms;
    m["tool_timeouts"] = tool_timeouts;
    if (!usage.empty()) {
        m["llm_input_tokens_r0"] = usage.front().first;
        m["llm_cached_tokens_r0"] = usage.front().second;
    }
    if (usage.size() > 1) {
        m["llm_input_tokens_last"] = usage.back().first;
        m["llm_cached_tokens_last"] = usage.back().second;
    }
    if (ctx.record_texts) ctx.record->raw_model_output = final_text;
    return final_text;
}

}  // namespace tarnwick::gui::rewrite
