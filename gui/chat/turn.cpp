#include "gui/chat/turn.h"

#include <functional>
#include <optional>
#include <stop_token>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/log.h"
#include "base/mutex.h"
#include "base/unicode.h"
#include "core/assistant/tools_catalogue.h"
#include "core/desktop/errors.h"
#include "core/llm/provider.h"
#include "core/settings/config.h"
#include "gui/chat/model_stream.h"
#include "gui/chat/prompt.h"
#include "gui/client/latency.h"
#include "gui/client/records.h"
#include "gui/client/style_notes.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::chat {

using nlohmann::json;

namespace {

const auto& turn_log() {
    static const auto l = log::get("tarnwick_lib::chat");
    return l;
}

constexpr std::uint32_t kRetryLimit = 2;

// Phase marks of one turn; each name at most once.
struct TurnTimer {
    client::PhaseTimer t;
    TurnTimer() { t.marks.reserve(16), t.marks.emplace_back("t0", std::chrono::nanoseconds(0)); }
    void mark(const char* name) {
        for (const auto& m : t.marks)
            if (m.first == name) return;
        t.mark(name);
    }
};

bool blank(std::string_view s) { return text::trim_ws(s).empty(); }

void log_conversation(std::uint32_t step, const std::vector<llm::ChatMessage>& conv) {
    const auto& l = turn_log();
    if (!l.enabled(log::Level::debug)) return;
    std::string out = fmt::format("chat: round {} messages (verbatim, {} total)\n", step, conv.size());
    for (std::size_t i = 0; i < conv.size(); ++i) {
        const auto& m = conv[i];
        out += fmt::format("--- [{}] role={}", i, llm::role_word(m.role));
        if (m.role == llm::Role::Tool && m.tool_call_id) out += fmt::format(" tool_call_id={}", *m.tool_call_id);
        out += '\n';
        out += m.content;
        out += '\n';
        for (const auto& c : m.tool_calls)
            out += fmt::format("[tool_call id={} name={} args={}]\n", c.id, c.name, c.arguments);
    }
    out += "--- end messages ---";
    l.debug("{}", out);
}

// What the page says while the first answer is late.
std::string slow_reply_text(const errors::ModelEndpoint& endpoint) {
    if (endpoint.kind == errors::ModelEndpoint::Kind::Own && !endpoint.base_url.empty())
        return "Still waiting for your model endpoint at " + endpoint.base_url +
               " to answer. A slow or busy endpoint can take a while; Stop ends the wait.";
    return "Still working. Please wait a moment.";
}

std::string system_prompt_for(const config::Config& cfg, const client::McpClient& daemon, const ChatDeps& deps) {
    PromptParts p;
    const date::time_zone* zone = deps.zone ? deps.zone() : nullptr;
    p.date_block = date_block(deps.clock->now(), zone);
    if (auto id = client::fetch_identity(daemon)) p.identity_block = identity_block(*id);
    // The stated rules of every surface, read by the strict style-note reader.
    if (auto notes = client::fetch_style_notes(daemon, "stated", std::nullopt)) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& n : *notes) list.push_back(client::to_json(n));
        p.rules_block = stated_rules_block(list);
    }
    p.route = model_route(cfg);
    if (deps.links) std::tie(p.demo_url, p.about_url) = deps.links();
    return system_prompt(p);
}

// The results of one group of tool calls, filled by the threads that run them.
struct GroupResults {
    explicit GroupResults(std::size_t calls) : done(calls), remaining(calls) {}
    Mutex m;
    std::vector<std::optional<llm::ChatMessage>> done GUARDED_BY(m);
    std::size_t remaining GUARDED_BY(m) = 0;
};

enum class StepEnd { Completed, Cancelled };

// Runs the calls of one step, in groups (a run of read-only calls at once,
// every other call alone), watching the cancel signal throughout.
StepEnd run_tools(const std::vector<llm::ToolCall>& calls, std::uint32_t step, const ToolContext& tctx,
                  CancelWatch& watch, Workers& workers, std::vector<llm::ChatMessage>& out) {
    std::size_t i = 0;
    while (i < calls.size()) {
        std::size_t j = i + 1;
        if (tools::is_parallel_safe_tool(calls[i].name))
            while (j < calls.size() && tools::is_parallel_safe_tool(calls[j].name)) ++j;
        auto results = std::make_shared<GroupResults>(j - i);
        for (std::size_t k = i; k < j; ++k) {
            auto job = [results, call = calls[k], slot = k - i, step, tctx, wake = watch.wakeup()] {
                llm::ChatMessage m = execute_tool_call(call, step, tctx);
                {
                    MutexLock l(results->m);
                    results->done[slot] = std::move(m);
                    --results->remaining;
                }
                wake->wake();
            };
            if (!workers.spawn("chat tool", std::function<void()>(job))) {
                llm::ChatMessage m{llm::Role::Tool, json{{"error", "the program is shutting down"}}.dump(), {},
                                   calls[k].id};
                MutexLock l(results->m);
                results->done[k - i] = std::move(m);
                --results->remaining;
            }
        }
        const auto outcome = watch.wait([&] {
            MutexLock l(results->m);
            return results->remaining == 0;
        });
        if (outcome == CancelWatch::Outcome::Cancelled) return StepEnd::Cancelled;
        MutexLock l(results->m);
        for (auto& m : results->done) out.push_back(std::move(*m));
        i = j;
    }
    return StepEnd::Completed;
}

}  // namespace

std::vector<llm::ToolSpec> chat_tools() {
    std::vector<tools::ToolDefinition> defs = tools::build_tool_catalogue();
    defs.push_back(tools::get_recent_rewrite_tool());
    std::vector<llm::ToolSpec> out;
    out.reserve(defs.size());
    for (auto& d : defs)
        out.push_back({std::move(d.name), std::move(d.description),
                       std::make_shared<const json>(std::move(d.input_schema))});
    return out;
}

std::vector<llm::ChatMessage> conversation(const std::string& system_prompt, const std::vector<UiMessage>& messages) {
    std::vector<llm::ChatMessage> conv;
    conv.reserve(messages.size() + 1);
    conv.push_back({llm::Role::System, system_prompt, {}, std::nullopt});
    for (const auto& m : messages)
        conv.push_back({m.role == "assistant" ? llm::Role::Assistant : llm::Role::User, m.content, {}, std::nullopt});
    return conv;
}

Result<void> run_turn(const TurnRequest& req, Channel& channel, std::shared_ptr<CancelHandle> cancel,
                      HostServices* host, const std::string& window_label, const ChatDeps& deps) {
    TurnTimer timer;
    auto sink = std::make_shared<StreamSink>(&channel);
    // No tool thread writes to the channel once the turn has returned.
    struct CloseSink {
        std::shared_ptr<StreamSink> s;
        ~CloseSink() { s->close(); }
    } close_sink{sink};
    // The program's quitting stops the turn as the stop button does: a call
    // waiting for the user's confirmation, a tool or the model's stream
    // ends now instead of holding the quit until its patience runs out.
    std::optional<std::stop_callback<std::function<void()>>> on_quit;
    if (deps.workers != nullptr && cancel)
        on_quit.emplace(deps.workers->token(), std::function<void()>([cancel] { cancel->cancel(); }));

    auto cfg = deps.clients->settings();
    if (!cfg) return fail(cfg.error().to_string());
    timer.mark("config_loaded");
    if (auto blocked = deps.model_blocked ? deps.model_blocked() : std::nullopt) {
        sink->finish(stream_event::Error{*blocked});
        return {};
    }
    const errors::ModelEndpoint endpoint = errors::model_endpoint(*cfg);
    if (!cfg->llm_api_key) {
        sink->finish(stream_event::Error{errors::byok_unavailable_message(endpoint)});
        return {};
    }
    auto clients = deps.clients->build_chat_client(*cfg, *cfg->llm_api_key);
    if (!clients) return fail(clients.error().to_string());
    timer.mark("mcp_connected");
    const client::McpClient& daemon = clients->daemon;

    // The user's latest message goes into the memory (its `remember` text
    // when it has one) and counts as one chat.
    const auto latest_user = std::find_if(req.messages.rbegin(), req.messages.rend(),
                                          [](const UiMessage& m) { return m.role == "user"; });
    if (latest_user != req.messages.rend()) {
        (void)client::record_chat_exchange(daemon, "user", latest_user->remember.value_or(latest_user->content),
                                           req.thread_id);
        if (deps.count_chat) deps.count_chat();
    }

    std::vector<llm::ChatMessage> conv = conversation(system_prompt_for(*cfg, daemon, deps), req.messages);
    timer.mark("system_prompt_built");
    const auto target = std::find_if(conv.rbegin(), conv.rend(), [](const llm::ChatMessage& m) { return m.role == llm::Role::User; });
    if (target != conv.rend()) target->content += ambient_context(*deps.workers, daemon, target->content, deps.ambient_deadline);
    timer.mark("ambient_prefetch_done");

    const std::vector<llm::ToolSpec> tool_list = chat_tools();
    ToolContext tctx;
    tctx.daemon = daemon;
    tctx.sink = sink;
    tctx.cancel = cancel;
    tctx.generation_id = req.generation_id;
    tctx.thread_id = req.thread_id;
    tctx.host = host;
    tctx.offered = tool_list;
    tctx.window_label = window_label;
    tctx.confirmations = deps.confirmations;
    tctx.local = deps.local;
    if (deps.shortcuts) tctx.shortcuts = deps.shortcuts();
    tctx.confirm_patience = deps.confirm_patience;

    const std::string service_domain = errors::domain_of(config::service_base_url(*cfg));
    std::string reply;
    std::uint32_t output_tokens = 0, retries = 0;
    bool first_item = true;
    bool told_slow = false;
    auto record_reply = [&] {
        if (!blank(reply)) (void)client::record_chat_exchange(daemon, "assistant", reply, req.thread_id);
    };
    auto finish_cancelled = [&] {
        turn_log().debug("chat: generation cancelled by user");
        sink->finish(stream_event::Cancelled{});
        record_reply();
        return Result<void>();
    };

    CancelWatch watch(cancel);
    for (std::uint32_t step = 0; step < kMaxSteps; ++step) {
        if (step == 0) timer.mark("request_built");
        std::string step_text;
        std::vector<llm::ToolCall> calls;
        for (;;) {  // one attempt of the step
            step_text.clear();
            calls.clear();
            bool any_output = false;
            log_conversation(step, conv);
            llm::ChatRequest request;
            request.model = cfg->llm_model;
            request.messages = conv;
            request.tools = tool_list;
            request.thread_id = req.thread_id;
            request.usage_kind = "chat";
            request.reasoning_effort = "medium";
            ModelStream stream(*deps.workers, clients->model, std::move(request), watch.wakeup());
            std::optional<std::string> failure;
            bool ended = false;
            while (!failure && !ended) {
                // A first answer that keeps the user waiting is said once,
                // naming whom the chat waits for, rather than dots alone.
                std::optional<std::chrono::steady_clock::time_point> slow_at;
                if (first_item && !told_slow) slow_at = std::chrono::steady_clock::now() + deps.slow_reply_after;
                const auto waited = watch.wait([&] { return stream.ready(); }, slow_at);
                if (waited == CancelWatch::Outcome::TimedOut) {
                    told_slow = true;
                    turn_log().info("chat: no answer from the model after {} ms; telling the page",
                                    deps.slow_reply_after.count());
                    sink->send(stream_event::Waiting{slow_reply_text(endpoint)});
                    continue;
                }
                if (waited == CancelWatch::Outcome::Cancelled) {
                    reply += step_text;
                    return finish_cancelled();
                }
                ChatModelEvent item = *stream.take();
                if (first_item && step == 0) timer.mark("first_byte");
                first_item = false;
                if (auto* t = std::get_if<model_event::Text>(&item)) {
                    if (step == 0) timer.mark("first_token");
                    any_output = true;
                    step_text += t->text;
                    sink->send(stream_event::Token{std::move(t->text)});
                } else if (auto* c = std::get_if<model_event::ToolCall>(&item)) {
                    any_output = true;
                    sink->send(stream_event::ToolStart{c->call.id, c->call.name, c->call.arguments});
                    calls.push_back(std::move(c->call));
                } else if (auto* u = std::get_if<model_event::Usage>(&item)) {
                    output_tokens += u->output_tokens;
                } else if (auto* e = std::get_if<model_event::Error>(&item)) {
                    failure = std::move(e->message);
                } else {
                    ended = true;
                }
            }
            if (ended) break;
            if (!any_output && retries < kRetryLimit && is_transient_stream_error(*failure)) {
                ++retries;
                turn_log().warn("chat: transient stream error before any output (round {}, retry {}/{}): {}", step,
                                retries, kRetryLimit, *failure);
                if (watch.sleep(std::chrono::milliseconds(250) * retries) == CancelWatch::Outcome::Cancelled)
                    return finish_cancelled();
                continue;
            }
            turn_log().warn("chat request failed after retries: {}", *failure);
            sink->finish(stream_event::Error{errors::user_message(*failure, service_domain, endpoint)});
            reply += step_text;
            record_reply();
            return {};
        }

        reply += step_text;
        llm::ChatMessage assistant{llm::Role::Assistant, step_text, calls, std::nullopt};
        conv.push_back(std::move(assistant));
        if (calls.empty()) {
            timer.mark("last_token");
            client::log_latency_marks(timer.t, "chat");
            sink->finish(stream_event::Done{output_tokens});
            if (!blank(reply)) {
                if (deps.play_reply_sound) deps.play_reply_sound();
                record_reply();
            }
            return {};
        }

        const auto tools_start = std::chrono::steady_clock::now();
        std::vector<llm::ChatMessage> tool_messages;
        if (run_tools(calls, step, tctx, watch, *deps.workers, tool_messages) == StepEnd::Cancelled)
            return finish_cancelled();
        for (auto& m : tool_messages) conv.push_back(std::move(m));
        if (deps.capture)
            deps.capture("chat_tool_round_completed",
                         json{{"round", step},
                              {"tool_count", calls.size()},
                              {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - tools_start)
                                                  .count()}});
        if (step + 1 == kMaxSteps) {
            sink->finish(stream_event::Error{kTooManySteps});
            return {};
        }
    }
    return {};
}

void register_chat_send(CommandTable& table, ChatDeps deps) {
    register_command(table, "chat_send", [deps](const json& a, CommandContext& ctx) -> Result<json> {
        TurnRequest req;
        const json* messages = args::lookup(a, "messages");
        if (!messages) return fail(args::missing_key_error(ctx.command, "messages"));
        auto decoded = decode_ui_messages(*messages);
        if (!decoded)
            return fail(fmt::format("invalid args `messages` for command `{}`: {}", ctx.command,
                                    decoded.error().to_string()));
        req.messages = std::move(*decoded);
        req.thread_id = TW_TRY(args::opt_text(a, ctx, "threadId"));
        req.generation_id = TW_TRY(args::opt_text(a, ctx, "generationId"));
        Channel channel = TW_TRY(args::channel(a, ctx, "channel"));

        auto handle = std::make_shared<CancelHandle>();
        // Released in the reverse order: the generation first, then the
        // live reply.
        LiveReplyGuard live = deps.live ? deps.live->enter(req.thread_id, req.generation_id) : LiveReplyGuard();
        RegistrationGuard registered;
        if (req.generation_id) registered = deps.generations->register_generation(*req.generation_id, handle);
        TW_TRY(run_turn(req, channel, handle, ctx.host, ctx.window_label, deps));
        return json(nullptr);
    });
}

}  // namespace tarnwick::gui::chat
